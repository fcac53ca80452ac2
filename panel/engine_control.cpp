#include "panel/engine_control.h"

#include "panel/log_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace panel {

EngineControl::EngineControl(QString engine_dir, QObject* parent) : QObject(parent), engine_dir_(std::move(engine_dir))
{
}

EngineControl::~EngineControl()
{
    kill();
}

QString EngineControl::program_path() const
{
    const QString dir = engine_dir_.isEmpty() ? QCoreApplication::applicationDirPath() : engine_dir_;
    return QDir(dir).filePath(QStringLiteral("krv_core"));
}

void EngineControl::start()
{
    if (process_) {
        emit information(QStringLiteral("Already running"), QStringLiteral("Bot is already running."));
        return;
    }
    if (!QDir().mkpath(QStringLiteral("logs")))
        return;
    QFile log(LOG_FILE);
    // An old log that stays is harmless; the tail then simply reads on.
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate))
        emit log_emptied();
    log.close();

    emit status_changed(QStringLiteral("Starting bot..."));
    emit running_changed(true);
    launch_pending_ = true;
    // Back to the event loop first; QProcess then starts the engine asynchronously.
    QMetaObject::invokeMethod(this, &EngineControl::launch, Qt::QueuedConnection);
}

void EngineControl::launch()
{
    if (!launch_pending_)
        return;  // Stop came first
    launch_pending_ = false;

    const QString path = program_path();
    if (!QFileInfo::exists(path)) {
        emit status_changed(QStringLiteral("ERROR: krv_core not found next to GUI."));
        emit error(QStringLiteral("Core bot missing"), QStringLiteral("krv_core not found in the same folder as the GUI.\n\n"
                                                                      "Place krv_core next to krv_panel."));
        emit running_changed(false);
        return;
    }

    auto* process = new QProcess(this);
    process->setProgram(path);
    process->setArguments({});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    // Should the panel die without a word (SIGKILL, a crash), the engine is stopped as by
    // a service manager rather than left trading alone.
    const pid_t panel_pid = ::getpid();
    process->setChildProcessModifier([panel_pid] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != panel_pid)
            ::raise(SIGTERM);
    });
    connect(process, &QProcess::started, this, &EngineControl::on_started);
    connect(process, &QProcess::errorOccurred, this, &EngineControl::on_failed_to_start);
    connect(process, &QProcess::finished, this, &EngineControl::on_finished);
    process_ = process;
    process->start();
}

void EngineControl::on_started()
{
    emit status_changed(QStringLiteral("Bot running."));
}

void EngineControl::on_failed_to_start(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart || !process_)
        return;  // crashes arrive through finished()
    const QString reason = process_->errorString();
    forget_process();
    emit status_changed(QStringLiteral("Failed to start bot: ") + reason);
    emit this->error(QStringLiteral("Error"), QStringLiteral("Failed to start bot:\n") + reason);
    emit running_changed(false);
}

// The engine ended by itself (a refused setting, a crash); Stop disconnects first.
void EngineControl::on_finished(int exit_code, QProcess::ExitStatus status)
{
    forget_process();
    emit status_changed(status == QProcess::CrashExit ? QStringLiteral("Bot crashed.")
                                                      : QStringLiteral("Bot stopped (exit code %1).").arg(exit_code));
    emit running_changed(false);
}

void EngineControl::stop()
{
    // A pending launch is cancelled too, so no engine starts after Stop.
    if (process_ || launch_pending_) {
        launch_pending_ = false;
        kill();
        emit status_changed(QStringLiteral("Bot stopped."));
    }
    emit running_changed(false);
}

void EngineControl::forget_process()
{
    if (!process_)
        return;
    disconnect(process_, nullptr, this, nullptr);
    process_->deleteLater();
    process_ = nullptr;
}

// A forced end; the panel does not wait for the process, Qt reaps it later.
void EngineControl::kill()
{
    if (!process_)
        return;
    QProcess* process = process_;
    disconnect(process, nullptr, this, nullptr);
    process_ = nullptr;
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Let it outlive the panel until the end is reaped, instead of blocking on it.
    process->setParent(nullptr);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

}  // namespace panel
