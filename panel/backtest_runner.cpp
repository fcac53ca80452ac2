/*
 * Runs the backtest program as a child process and turns its end into a finished or failed signal.
 * start writes one settings file a set into a temporary folder, builds the arguments and launches
 * the child. Its stderr feeds progress and the last message line while it runs; its stdout is read
 * in one piece at the end and goes to read_backtest_report. process_ marks a run under way, and
 * end_run clears it with the rest of the run's state before the closing signal goes out, so a slot
 * may start the next run at once.
 */
#include "panel/backtest_runner.h"

#include "config/keys.h"
#include "config/write.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <csignal>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

namespace panel {
namespace {

// Not marked secret in the table, yet each opens the wallet, the chat or a paid node.
constexpr std::array<std::string_view, 5> kLeftOut = {"private_key", "private_key_file", "rpc", "rpc_ws", "pump_api_key"};

// A key stays out if the table marks it secret, if it begins with "telegram_", or if kLeftOut
// names it. A new key that opens an account must meet one of the three.
bool left_out(const krv::config::Row& row)
{
    return row.secret || row.key.starts_with("telegram_")
        || std::find(kLeftOut.begin(), kLeftOut.end(), row.key) != kLeftOut.end();
}

// A line the child may leave unended is held at most this long.
constexpr qsizetype kMaxLine = 64 * 1024;
constexpr qsizetype kMaxShownLine = 1000;

}  // namespace

// Walks the key table and not the two inputs, so a key the table does not know cannot get through.
// The set's value wins: 0.1 in settings and 0.2 in set_values gives 0.2. A key in neither is left
// out, not filled with a default.
Json backtest_config(const Json& settings, const Json& set_values)
{
    Json out = Json::object();
    for (const krv::config::Row& row : krv::config::rows()) {
        if (left_out(row))
            continue;
        if (const auto value = set_values.find(row.key); value != set_values.end())
            out[row.key] = *value;
        else if (const auto stored = settings.find(row.key); stored != settings.end())
            out[row.key] = *stored;
    }
    return out;
}

BacktestRunner::BacktestRunner(QString program_dir, QObject* parent)
    : QObject(parent), program_dir_(std::move(program_dir))
{
}

BacktestRunner::~BacktestRunner()
{
    // Cancelling detaches a running child first; as a child object it would be destroyed with this
    // one, and QProcess waits there for the process to end.
    cancel();
}

QString BacktestRunner::program_path() const
{
    const QString dir = program_dir_.isEmpty() ? QCoreApplication::applicationDirPath() : program_dir_;
    return QDir(dir).filePath(QStringLiteral("krv_backtest"));
}

void BacktestRunner::start(const QStringList& recordings, const std::vector<Json>& configs)
{
    // A start during a run is dropped without a signal.
    if (process_)
        return;
    const QString program = program_path();
    // Tests only that the file exists. One that cannot be executed passes here and comes back
    // through on_error.
    if (!QFileInfo(program).isFile()) {
        emit failed(QStringLiteral("krv_backtest not found next to the panel."));
        return;
    }
    // A folder of our own (0700), so that no other user can swap a file in it.
    folder_ = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("krv_backtest-XXXXXX")));
    if (!folder_->isValid()) {
        // Copied before end_run, which destroys the folder object that holds the text.
        const QString why = folder_->errorString();
        end_run();
        emit failed(QStringLiteral("Cannot make a folder for the settings files: %1").arg(why));
        return;
    }
    QStringList arguments;
    for (const QString& recording : recordings)
        // A name starting with "-" would read as an option.
        arguments << (recording.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + recording : recording);
    // Files count from 1, set1.json for configs[0], and the --config arguments keep the order of
    // configs.
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const QString file = folder_->filePath(QStringLiteral("set%1.json").arg(i + 1));
        try {
            krv::config::write_file_owner_only(file.toStdString(), krv::config::file_text(configs[i]));
        } catch (const krv::config::FileWriteError& e) {
            // Dropping the folder also removes the files already written for earlier sets.
            end_run();
            emit failed(QStringLiteral("Cannot %1 a settings file for krv_backtest: %2")
                     .arg(QString::fromLatin1(e.step), QString::fromStdString(e.code().message())));
            return;
        }
        config_files_ << file;
        arguments << QStringLiteral("--config") << file;
    }
    arguments << QStringLiteral("--json") << QStringLiteral("--progress");
    expected_sets_ = qsizetype(configs.size());

    auto* process = new QProcess(this);
    process->setProgram(program);
    process->setArguments(arguments);  // a list, never through a shell
    process->setStandardInputFile(QProcess::nullDevice());
    // A panel that dies without a word takes its replay with it.
    const pid_t panel_pid = ::getpid();
    // Runs in the child between fork and exec, so only plain system calls belong here. If the
    // panel died before prctl took hold, no death signal would come; the changed parent pid shows
    // that case, and the child ends itself.
    process->setChildProcessModifier([panel_pid] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != panel_pid)
            ::raise(SIGTERM);
    });
    connect(process, &QProcess::readyReadStandardError, this, &BacktestRunner::read_stderr);
    connect(process, &QProcess::errorOccurred, this, &BacktestRunner::on_error);
    connect(process, &QProcess::finished, this, &BacktestRunner::on_finished);
    // Set before start(), since on_error ignores a failure to start while process_ is null.
    process_ = process;
    process->start();
}

void BacktestRunner::read_stderr()
{
    if (!process_)
        return;
    stderr_rest_ += process_->readAllStandardError();
    qsizetype end;
    // A chunk may end in the middle of a line. "progress 1 10\nprog" gives one line and leaves
    // "prog" for the next read.
    while ((end = stderr_rest_.indexOf('\n')) >= 0) {
        take_stderr_line(stderr_rest_.left(end));
        stderr_rest_.remove(0, end + 1);
    }
    // Keeps the tail, so memory stays bounded when no line end comes.
    if (stderr_rest_.size() > kMaxLine)
        stderr_rest_ = stderr_rest_.right(kMaxLine);
}

void BacktestRunner::take_stderr_line(const QByteArray& line)
{
    static const QRegularExpression progress_line(QStringLiteral(R"(^progress ([0-9]+) ([0-9]+)$)"));
    const QString text = QString::fromUtf8(line).trimmed();
    if (text.isEmpty())
        return;
    // Progress lines are not kept as the last line, so an error box shows what the child said and
    // not how far it got. Numbers too large for a qint64 are swallowed without a signal.
    if (const QRegularExpressionMatch match = progress_line.match(text); match.hasMatch()) {
        bool done_ok = false;
        bool total_ok = false;
        const qint64 done = match.captured(1).toLongLong(&done_ok);
        const qint64 total = match.captured(2).toLongLong(&total_ok);
        if (done_ok && total_ok)
            emit progress(done, total);
        return;
    }
    last_stderr_line_ = text.left(kMaxShownLine);
}

void BacktestRunner::on_error(QProcess::ProcessError error)
{
    // A crash comes through finished.
    if (error != QProcess::FailedToStart || !process_)
        return;
    // Read first, because end_run sets process_ to null.
    const QString reason = process_->errorString();
    end_run();
    emit failed(QStringLiteral("krv_backtest could not be started: %1").arg(reason));
}

void BacktestRunner::on_finished(int exit_code, QProcess::ExitStatus status)
{
    // Takes in what arrived since the last read; a last line without a line end is then handled as
    // if it had one.
    read_stderr();
    if (!stderr_rest_.isEmpty())
        take_stderr_line(stderr_rest_);
    const QByteArray output = process_->readAllStandardOutput();
    // These copies must be made before end_run, which clears the members.
    const QString last_line = last_stderr_line_;
    const qsizetype expected = expected_sets_;
    end_run();
    // Tested before the exit code, which means nothing after a crash.
    if (status == QProcess::CrashExit) {
        emit failed(last_line.isEmpty() ? QStringLiteral("krv_backtest crashed.")
                                 : QStringLiteral("krv_backtest crashed.\n%1").arg(last_line));
        return;
    }
    if (exit_code != 0) {
        emit failed(last_line.isEmpty() ? QStringLiteral("krv_backtest ended with exit code %1.").arg(exit_code) : last_line);
        return;
    }
    BacktestRead read = read_backtest_report(output);
    if (!read.result) {
        emit failed(QStringLiteral("krv_backtest's report could not be read: %1.").arg(read.problem));
        return;
    }
    // Sets are matched to their settings files by position alone, so a different count would make
    // that match meaningless.
    if (qsizetype(read.result->sets.size()) != expected) {
        emit failed(QStringLiteral("krv_backtest reported %1 sets for %2 settings files.").arg(read.result->sets.size()).arg(expected));
        return;
    }
    emit finished(*read.result);
}

// Forgets the child (ended, or never started) and removes the settings files.
void BacktestRunner::end_run()
{
    if (process_) {
        // Disconnected so that nothing late from this child reaches the next run. It is deleted
        // later and not here, because this can run inside one of the process's own signals.
        disconnect(process_, nullptr, this, nullptr);
        process_->deleteLater();
        process_ = nullptr;
    }
    folder_.reset();
    config_files_.clear();
    expected_sets_ = 0;
    stderr_rest_.clear();
    last_stderr_line_.clear();
}

void BacktestRunner::cancel()
{
    if (!process_)
        return;
    QProcess* process = process_;
    disconnect(process, nullptr, this, nullptr);
    // Cleared before end_run, so that end_run drops only the files and buffers and leaves the
    // process to the code below.
    process_ = nullptr;
    if (process->state() != QProcess::NotRunning) {
        // Reaped when it ends, without waiting for it here.
        process->setParent(nullptr);
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        process->kill();
    }
    else {
        process->deleteLater();
    }
    end_run();
}

}  // namespace panel
