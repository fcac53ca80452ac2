// The live log pane: keyword colouring and the tail of logs/bot.log.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

class QPlainTextEdit;

namespace panel {

inline const QString LOG_FILE = QStringLiteral("logs/bot.log");

// Milliseconds between two polls of the log file.
inline constexpr int LOG_POLL_INTERVAL_MS = 800;

enum class LogTag { None, Success, Danger, Warning, Info };

// First keyword list (in precedence order) with a keyword in the lower-cased line.
LogTag classify_line(const QString& line);

// Splits text into lines that keep their "\n"; a last piece without one is a line too.
QStringList split_keep_ends(const QString& text);

// Appends the text at the end of the view, each line in its tag's colour, in one
// edit block, then scrolls once so the end is visible.
void append_coloured_log(QPlainTextEdit* view, const QString& text);

// Reads what was appended to a file since the last read. Owned by one thread.
class LogTailReader {
public:
    explicit LogTailReader(QString path, qint64 max_chunk_bytes = 1 << 20, qint64 initial_tail_bytes = 4 << 20);

    // The next piece of new text, or nothing when there is none yet. A shorter file
    // than the offset starts over from its beginning; an unfinished UTF-8 character
    // (or a CR that may start a CR LF) at the end waits for the next call.
    std::optional<QString> read_next();

    // The file was emptied for a new run: read it from its first byte, in full.
    void restart_at_start();

    qint64 offset() const { return offset_; }

private:
    QString path_;
    qint64 max_chunk_bytes_;
    qint64 initial_tail_bytes_;
    qint64 offset_ = 0;
    bool first_read_ = true;
    bool skip_to_line_start_ = false;
};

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
