// BacktestTab: replays the engine's recordings with up to three settings sets through
// krv_backtest, shows the sets' figures side by side, and writes a chosen set to config.json.
#pragma once

#include "panel/backtest_report.h"
#include "panel/dialogs.h"
#include "panel/settings_store.h"

#include <QSet>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace panel {

class BacktestChart;
class BacktestRunner;
class BacktestSettings;

class BacktestTab : public QWidget {
    Q_OBJECT
public:
    // Where the engine records each UTC day, relative to the working directory.
    static constexpr const char* kRecordingsFolder = "data/recordings";

    // Asks for recordings kept elsewhere; returns their paths (none when cancelled).
    using FileChooser = std::function<QStringList(QWidget* parent)>;

    // program_dir: where krv_backtest is looked up; empty means next to the panel's
    // own executable.
    explicit BacktestTab(Dialogs& dialogs, QString program_dir = {}, QWidget* parent = nullptr);

    // config.json as the window read it. The sets start from the first settings given;
    // later ones leave what the user typed alone.
    void set_base_settings(const Json& settings);
    void set_file_chooser(FileChooser chooser) { choose_files_ = std::move(chooser); }
    // Whether the engine runs now: a write then says that it applies at the next start.
    void set_engine_running_check(std::function<bool()> check) { engine_running_ = std::move(check); }

    BacktestRunner& runner() const { return *runner_; }
    BacktestSettings& settings_form() const { return *settings_; }
    // The checked recordings as they are passed: oldest first.
    QStringList checked_recordings() const;
    // The last run's figures, when it succeeded.
    const std::optional<BacktestResult>& result() const { return result_; }

public slots:
    void refresh_recordings();
    void add_recordings();
    void run();
    void cancel();
    // Writes set `set`'s values of the last run (0 for set 1) into config.json once the
    // user has confirmed it.
    void use_set(int set);

signals:
    // For the window's status line.
    void status_message(const QString& text);
    // config.json was written.
    void settings_written();

private:
    QWidget* create_inputs();
    QWidget* create_results();
    void fill_recordings(const QSet<QString>& checked);
    void set_running(bool running);
    void show_progress(qint64 done, qint64 total);
    void show_result(const std::optional<BacktestResult>& result);
    void on_finished(const BacktestResult& result);
    void on_failed(const QString& text);
    void say(const QString& text);

    Dialogs& dialogs_;
    BacktestRunner* runner_;
    FileChooser choose_files_;
    std::function<bool()> engine_running_;
    bool settings_given_ = false;
    QStringList added_;  // absolute paths added by hand
    std::optional<BacktestResult> result_;
    std::vector<Json> ran_values_;  // each set's values as the last run had them

    QListWidget* recordings_ = nullptr;
    BacktestSettings* settings_ = nullptr;
    QPushButton* run_btn_ = nullptr;
    QPushButton* cancel_btn_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* results_label_ = nullptr;
    QTableWidget* summary_ = nullptr;
    BacktestChart* chart_ = nullptr;
};

}  // namespace panel
