// BotGUI: the control panel's main window.
#pragma once

#include "panel/dialogs.h"
#include "panel/settings_store.h"

#include <QMainWindow>

#include <atomic>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QThread;

namespace panel {

class BacktestTab;
class EngineControl;
class LogTailWorker;
class PositionsTab;

class BotGUI : public QMainWindow {
    Q_OBJECT
public:
    // engine_dir: where krv_core is looked up; empty means next to the panel's
    // own executable. Tests pass their own dialogs and a folder with a stand-in.
    explicit BotGUI(Dialogs& dialogs = message_box_dialogs(), QString engine_dir = {});
    ~BotGUI() override;

    // Start and Stop act on it; its signals drive the buttons and the status line.
    EngineControl& engine_control() const { return *engine_; }
    // Beside the log: the journal's positions and trades.
    PositionsTab& positions_tab() const { return *positions_; }
    // After the positions: replays of the recordings with other settings.
    BacktestTab& backtest_tab() const { return *backtest_; }

public slots:
    // Start as the button does: a live start only once the user has confirmed it.
    void request_start();
    bool update_config_labels();
    void open_config_editor();
    void append_log(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // config.json as it is now; none after an error box saying why.
    std::optional<Json> read_settings();
    void create_widgets();
    QWidget* create_header();
    QWidget* create_button_row();
    QWidget* create_tabs();
    QWidget* create_log_pane(QWidget* parent);
    QWidget* create_status_bar();
    void start_log_tail_thread();
    void stop_log_tail_thread();
    void on_close();
    void connect_engine_control();
    void set_engine_buttons(bool running);
    void set_status(const QString& text);

    Dialogs& dialogs_;
    QString program_dir_;  // where krv_core and krv_backtest are looked up
    EngineControl* engine_ = nullptr;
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
    PositionsTab* positions_ = nullptr;
    BacktestTab* backtest_ = nullptr;
    QLabel* status_label = nullptr;  // shows the status line (status_var)
};

// By the truth value of dry_run, as the engine reads it (absent: dry run).
bool is_dry_run(const Json& settings);

// "Mode: DRY RUN" or "Mode: LIVE".
QString mode_label_text(const Json& settings);

// What a live start asks, naming the wallet (of private_key_file when set, else of
// private_key) and the buy amount, never the key; empty for a dry run, which starts
// without asking.
QString live_start_question(const Json& settings);

// "RPC: scheme://host[:port]": user info, path and query (an API key) left out.
QString rpc_label_text(const Json& settings);

}  // namespace panel
