// BacktestRunner: krv_backtest as a child process, one run at a time.
#pragma once

#include "panel/backtest_report.h"
#include "panel/settings_store.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QTemporaryDir;

namespace panel {

// What one set's settings file holds: the key table's keys that config.json has, with
// the set's values over them, less everything that opens an account or a service (every
// secret key, the wallet's key and key file, the Telegram chat, the nodes' addresses).
// Keys outside the table (endpoints, API keys) are left out too: a replay needs none.
Json backtest_config(const Json& settings, const Json& set_values);

class BacktestRunner : public QObject {
    Q_OBJECT
public:
    // program_dir: where krv_backtest is looked up; empty means next to the panel's
    // own executable.
    explicit BacktestRunner(QString program_dir = {}, QObject* parent = nullptr);
    ~BacktestRunner() override;

    QString program_path() const;
    bool running() const { return process_ != nullptr; }

    // Writes one owner-only settings file a config into a folder of its own and runs
    // `krv_backtest <recordings…> --config <file> … --json --progress` in the working
    // directory. The files go when the run ends, however it ends. Exactly one of
    // finished or failed follows, unless the run is cancelled; a run that cannot start
    // fails before this returns.
    void start(const QStringList& recordings, const std::vector<Json>& configs);

    // Kills the child and removes its files; nothing follows.
    void cancel();

    // The settings files of the run under way (empty when none).
    QStringList config_files() const { return config_files_; }

signals:
    // From each stderr line "progress <done> <total>".
    void progress(qint64 done, qint64 total);
    void finished(const BacktestResult& result);
    // For an error box: the child's last stderr line when it failed, else what went wrong.
    void failed(const QString& text);

private:
    void read_stderr();
    void take_stderr_line(const QByteArray& line);
    void on_error(QProcess::ProcessError error);
    void on_finished(int exit_code, QProcess::ExitStatus status);
    void end_run();

    QString program_dir_;
    QProcess* process_ = nullptr;
    std::unique_ptr<QTemporaryDir> folder_;
    QStringList config_files_;
    qsizetype expected_sets_ = 0;
    QByteArray stderr_rest_;  // a line not yet ended
    QString last_stderr_line_;
};

}  // namespace panel
