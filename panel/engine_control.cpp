// Starting and stopping krv_core, the engine, as a child process of the panel.
#include "panel/main_window.h"

#include "panel/log_view.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

namespace panel {

QString BotGUI::engine_program_path() const
{
    const QString dir = engine_dir_.isEmpty() ? QCoreApplication::applicationDirPath() : engine_dir_;
    return QDir(dir).filePath(QStringLiteral("krv_core"));
}

void BotGUI::start_bot()
{
    if (bot_process) {
        dialogs_.information(this, QStringLiteral("Already running"), QStringLiteral("Bot is already running."));
        return;
    }
    if (!QDir().mkpath(QStringLiteral("logs")))
        return;
    QFile log(LOG_FILE);
    // An old log that stays is harmless; the tail then simply reads on.
    if (log.open(QIODevice::WriteOnly | QIODevice::Truncate) && log_worker_)
        QMetaObject::invokeMethod(log_worker_, &LogTailWorker::restart_at_start, Qt::QueuedConnection);
    log.close();

    set_status(QStringLiteral("Starting bot..."));
    set_engine_buttons(true);
    launch_pending_ = true;
    // Back to the event loop first; QProcess then starts the engine asynchronously.
    QMetaObject::invokeMethod(this, &BotGUI::run_bot, Qt::QueuedConnection);
}

void BotGUI::run_bot()
{
    if (!launch_pending_)
        return;  // Stop came first
    launch_pending_ = false;

    const QString path = engine_program_path();
    if (!QFileInfo::exists(path)) {
        set_status(QStringLiteral("ERROR: krv_core not found next to GUI."));
        dialogs_.error(this, QStringLiteral("Core bot missing"),
                       QStringLiteral("krv_core not found in the same folder as the GUI.\n\n"
                                      "Place krv_core next to krv_panel."));
        set_engine_buttons(false);
        return;
    }

    auto* process = new QProcess(this);
    process->setProgram(path);
    process->setArguments({});
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    connect(process, &QProcess::started, this, &BotGUI::on_engine_started);
    connect(process, &QProcess::errorOccurred, this, &BotGUI::on_engine_failed_to_start);
    connect(process, &QProcess::finished, this, &BotGUI::on_engine_finished);
    bot_process = process;
    process->start();
}

void BotGUI::on_engine_started()
{
    set_status(QStringLiteral("Bot running."));
}

void BotGUI::on_engine_failed_to_start(QProcess::ProcessError error)
{
    if (error != QProcess::FailedToStart || !bot_process)
        return;  // crashes arrive through finished()
    const QString reason = bot_process->errorString();
    forget_engine_process();
    set_status(QStringLiteral("Failed to start bot: ") + reason);
    dialogs_.error(this, QStringLiteral("Error"), QStringLiteral("Failed to start bot:\n") + reason);
    set_engine_buttons(false);
}

// The engine ended by itself (a refused setting, a crash); Stop disconnects first.
void BotGUI::on_engine_finished(int exit_code, QProcess::ExitStatus status)
{
    forget_engine_process();
    set_status(status == QProcess::CrashExit ? QStringLiteral("Bot crashed.")
                                             : QStringLiteral("Bot stopped (exit code %1).").arg(exit_code));
    set_engine_buttons(false);
}

void BotGUI::stop_bot()
{
    // A pending launch is cancelled too, so no engine starts after Stop.
    if (bot_process || launch_pending_) {
        launch_pending_ = false;
        kill_engine();
        set_status(QStringLiteral("Bot stopped."));
    }
    set_engine_buttons(false);
}

void BotGUI::forget_engine_process()
{
    if (!bot_process)
        return;
    disconnect(bot_process, nullptr, this, nullptr);
    bot_process->deleteLater();
    bot_process = nullptr;
}

// A forced end; the panel does not wait for the process, Qt reaps it later.
void BotGUI::kill_engine()
{
    if (!bot_process)
        return;
    QProcess* process = bot_process;
    disconnect(process, nullptr, this, nullptr);
    bot_process = nullptr;
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Let it outlive the window until the end is reaped, instead of blocking on it.
    process->setParent(nullptr);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

void BotGUI::set_engine_buttons(bool running)
{
    start_btn->setEnabled(!running);
    stop_btn->setEnabled(running);
}

}  // namespace panel
