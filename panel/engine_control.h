// EngineControl: krv_core, the engine, as a child process of the panel.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>

namespace panel {

// Starts and stops the engine and says what became of it; the window shows it.
class EngineControl : public QObject {
    Q_OBJECT
public:
    // engine_dir: where krv_core is looked up; empty means next to the panel's
    // own executable.
    explicit EngineControl(QString engine_dir = {}, QObject* parent = nullptr);
    ~EngineControl() override;

    // The running (or launching) engine, or nullptr.
    QProcess* process() const { return process_; }

public slots:
    // Empties the log and launches the engine from the event loop.
    void start();
    // Kills the engine, or cancels a launch that has not run yet.
    void stop();
    // Ends the engine without a word, as when the panel closes.
    void kill();

signals:
    void status_changed(const QString& text);
    // True from a Start until the engine is gone or its launch failed.
    void running_changed(bool running);
    // logs/bot.log was emptied for a new run.
    void log_emptied();
    // For the user, in a message box; each returns once the user has seen it.
    void information(const QString& title, const QString& text);
    void error(const QString& title, const QString& text);

private:
    QString program_path() const;
    void launch();
    void on_started();
    void on_failed_to_start(QProcess::ProcessError error);
    void on_finished(int exit_code, QProcess::ExitStatus status);
    void forget_process();

    QString engine_dir_;
    QProcess* process_ = nullptr;
    bool launch_pending_ = false;  // a Start whose launch has not run yet
};

}  // namespace panel
