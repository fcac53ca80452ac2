// LogTailWorker: polls the log file on its own thread and hands new text over by signal.
#pragma once

#include "panel/log_tail_reader.h"

#include <QObject>
#include <QString>

#include <atomic>

namespace panel {

// Polls the log file on its own thread and hands new text over by signal.
class LogTailWorker : public QObject {
    Q_OBJECT
public:
    LogTailWorker(QString path, const std::atomic_bool& stop_flag);

public slots:
    void begin();  // first poll at once, then one every LOG_POLL_INTERVAL_MS
    void poll();
    // Called (queued) by the GUI thread right after it empties the file: a new run
    // may write more than the old offset before the next poll would notice the cut.
    void restart_at_start();

signals:
    void text_read(const QString& text);

private:
    LogTailReader reader_;
    const std::atomic_bool& stop_flag_;
};

}  // namespace panel
