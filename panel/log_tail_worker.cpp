#include "panel/log_tail_worker.h"

#include "panel/log_view.h"

#include <QTimer>

namespace panel {

LogTailWorker::LogTailWorker(QString path, const std::atomic_bool& stop_flag)
    : reader_(std::move(path)), stop_flag_(stop_flag)
{
}

void LogTailWorker::begin()
{
    auto* timer = new QTimer(this);
    timer->setInterval(LOG_POLL_INTERVAL_MS);
    connect(timer, &QTimer::timeout, this, &LogTailWorker::poll);
    timer->start();
    poll();
}

void LogTailWorker::restart_at_start()
{
    reader_.restart_at_start();
}

void LogTailWorker::poll()
{
    while (!stop_flag_.load()) {
        std::optional<QString> text = reader_.read_next();
        if (!text)
            return;
        emit text_read(*text);
    }
}

}  // namespace panel
