// BotGUI: the control panel's main window.
#pragma once

#include "panel/config_json.h"
#include "panel/dialogs.h"

#include <QMainWindow>
#include <QProcess>

#include <atomic>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QThread;

namespace panel {

class LogTailWorker;

class BotGUI : public QMainWindow {
    Q_OBJECT
public:
    // engine_dir: where krv_core is looked up; empty means next to the panel's
    // own executable. Tests pass their own dialogs and a folder with a stand-in.
    explicit BotGUI(Dialogs& dialogs = message_box_dialogs(), QString engine_dir = {});
    ~BotGUI() override;

    // The running (or launching) engine, or nullptr.
    QProcess* engine_process() const { return bot_process; }

public slots:
    void start_bot();
    void stop_bot();
    bool update_config_labels();
    void open_config_editor();
    void append_log(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void create_widgets();
    QWidget* create_header();
    QWidget* create_button_row();
    QWidget* create_log_pane();
    QWidget* create_status_bar();
    void start_log_tail_thread();
    void stop_log_tail_thread();
    void on_close();

    // Engine process control.
    QString engine_program_path() const;
    void run_bot();
    void on_engine_started();
    void on_engine_failed_to_start(QProcess::ProcessError error);
    void on_engine_finished(int exit_code, QProcess::ExitStatus status);
    void forget_engine_process();
    void kill_engine();
    void set_engine_buttons(bool running);
    void set_status(const QString& text);

    Dialogs& dialogs_;
    QString engine_dir_;

    QProcess* bot_process = nullptr;
    bool launch_pending_ = false;  // a Start press whose launch has not run yet
    std::atomic_bool stop_log{false};
    QThread* log_thread_ = nullptr;
    LogTailWorker* log_worker_ = nullptr;

    QLabel* mode_label = nullptr;
    QLabel* rpc_label = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* edit_cfg_btn = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPlainTextEdit* log_text = nullptr;
    QLabel* status_label = nullptr;  // shows the status line (status_var)
};

// "Mode: DRY RUN" or "Mode: LIVE", by the truth value of dry_run (absent: dry run).
QString mode_label_text(const Json& settings);

// "RPC: scheme://host[:port]": user info, path and query (an API key) left out.
QString rpc_label_text(const Json& settings);

}  // namespace panel
