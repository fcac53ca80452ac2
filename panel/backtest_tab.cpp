/*
 * Lets the user pick recordings and settings sets, replays them through a BacktestRunner, compares
 * the sets in a table and a chart, and writes a chosen set to config.json. A run checks its
 * inputs, reads config.json anew, combines each set with it and keeps the sets' values; the
 * runner's signals then bring progress and either a result or an error text. The result and the
 * kept values must belong to the same run, because the buttons under the table pick those values
 * by column index. Starting a run therefore empties the table first.
 */
#include "panel/backtest_tab.h"

#include "panel/backtest_chart.h"
#include "panel/backtest_runner.h"
#include "panel/backtest_settings.h"
#include "panel/config_editor.h"
#include "panel/theme.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace panel {
namespace {

// Holds an item's path as it is passed to the runner; the item's text cannot serve, since it is a
// shortened name that may carry a size.
constexpr int kPathRole = Qt::UserRole;

QString backtest_style_sheet()
{
    QString sheet = QStringLiteral(R"(
#backtest_status, #backtest_results_label { color: %text_muted%; %small_font% }
QTableWidget, QListWidget {
  background-color: %bg_dark%; alternate-background-color: %bg_card%; color: %text_primary%;
  gridline-color: %border%; border: 1px solid %border%; %mono_font%
  selection-background-color: %accent_purple%; selection-color: %text_primary%;
}
QHeaderView::section {
  background-color: %bg_card%; color: %text_muted%; border: none; border-bottom: 1px solid %border%;
  padding: 4px; %small_bold_font%
}
QTableCornerButton::section { background-color: %bg_card%; border: none; }
QTableWidget QPushButton { padding: 1px 8px; %small_bold_font% }
#backtest_settings QLineEdit { padding: 2px 4px; }
#backtest_settings QLineEdit:disabled { background-color: %bg_card%; color: %text_muted%; border-color: %bg_input%; }
#backtest_settings QCheckBox::indicator:disabled { border-color: %border%; background-color: %bg_card%; }
QListWidget::item { padding: 2px; }
QListWidget::indicator {
  width: 12px; height: 12px; border: 2px solid %accent_cyan%; border-radius: 3px; background-color: %bg_input%;
}
QListWidget::indicator:checked { background-color: %accent_cyan%; }
)");
    // Only the font tokens are supplied here; the colour tokens such as %bg_dark% are left to
    // fill_style_sheet.
    return fill_style_sheet(std::move(sheet), {
        {"%small_font%", font_rule(9)},
        {"%small_bold_font%", font_rule(9, true)},
        {"%mono_font%", font_rule(9, false, mono_font_family())},
    });
}

QPushButton* make_button(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Below 1 MiB the size is in whole kB, from there on in MB with one decimal: 500 bytes gives "0
// kB", 1048575 bytes "1024 kB" and 5242880 bytes "5.0 MB".
QString size_text(qint64 bytes)
{
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 kB").arg(QString::number(double(bytes) / 1024.0, 'f', 0));
    return QStringLiteral("%1 MB").arg(QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1));
}

// Tooltip text for a set's column header, one "key = value" line per change, with values written
// by entry_text as the config editor shows them.
QString changes_text(const Json& changes)
{
    QStringList lines;
    for (const auto& [key, value] : changes.items())
        lines << QStringLiteral("%1 = %2").arg(QString::fromStdString(key), entry_text(value));
    return lines.isEmpty() ? QStringLiteral("No changes") : QStringLiteral("Changes:\n") + lines.join(QLatin1Char('\n'));
}

// The default chooser, replaceable through set_file_chooser. A cancelled dialog gives an empty
// list, which add_recordings takes as nothing to do.
QStringList choose_with_dialog(QWidget* parent)
{
    return QFileDialog::getOpenFileNames(parent, QStringLiteral("Add recordings"),
                                         QString::fromLatin1(BacktestTab::kRecordingsFolder),
                                         QStringLiteral("Recordings (*.sqlite3);;All files (*)"));
}

}  // namespace

BacktestTab::BacktestTab(Dialogs& dialogs, QString program_dir, QWidget* parent)
    : QWidget(parent),
      dialogs_(dialogs),
      runner_(new BacktestRunner(std::move(program_dir), this)),
      choose_files_(choose_with_dialog)
{
    setObjectName(QStringLiteral("backtest_tab"));
    setStyleSheet(backtest_style_sheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 5, 0, 0);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    // Neither half can be dragged down to nothing, so the run buttons and the results stay
    // reachable.
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(create_inputs());
    splitter->addWidget(create_results());
    // The figures need the height more than the forms, which scroll.
    splitter->setStretchFactor(0, 2);
    splitter->setStretchFactor(1, 3);
    layout->addWidget(splitter);

    // Connected before any run can start, so that no signal of the runner is missed.
    connect(runner_, &BacktestRunner::progress, this, &BacktestTab::show_progress);
    connect(runner_, &BacktestRunner::finished, this, &BacktestTab::on_finished);
    connect(runner_, &BacktestRunner::failed, this, &BacktestTab::on_failed);
    // These three calls use the buttons, the table, the chart and the list, so they must come
    // after create_inputs and create_results. Together they give the idle state: Run enabled, an
    // empty table, and the recordings listed with the newest checked.
    set_running(false);
    show_result(std::nullopt);
    refresh_recordings();
}

// Builds the upper half and fills in the member pointers that run, show_progress and
// fill_recordings use without a null check.
QWidget* BacktestTab::create_inputs()
{
    auto* inputs = new QWidget(this);
    auto* column = new QVBoxLayout(inputs);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;

    auto* picks = new QGroupBox(QStringLiteral("Recordings"), inputs);
    auto* picks_layout = new QVBoxLayout(picks);
    picks_layout->setContentsMargins(5, 5, 5, 5);
    recordings_ = new QListWidget(picks);
    recordings_->setObjectName(QStringLiteral("recordings"));
    picks_layout->addWidget(recordings_, 1);
    auto* pick_buttons = new QHBoxLayout;
    QPushButton* refresh = make_button(QStringLiteral("Refresh"), QStringLiteral("backtest_refresh_btn"), picks);
    QPushButton* add = make_button(QStringLiteral("Add\u2026"), QStringLiteral("backtest_add_btn"), picks);
    connect(refresh, &QPushButton::clicked, this, &BacktestTab::refresh_recordings);
    connect(add, &QPushButton::clicked, this, &BacktestTab::add_recordings);
    pick_buttons->addWidget(refresh);
    pick_buttons->addWidget(add);
    pick_buttons->addStretch(1);
    picks_layout->addLayout(pick_buttons);
    row->addWidget(picks, 1);

    auto* sets = new QGroupBox(QStringLiteral("Settings sets"), inputs);
    auto* sets_layout = new QVBoxLayout(sets);
    sets_layout->setContentsMargins(5, 5, 5, 5);
    auto* scroll = new QScrollArea(sets);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Created without a parent because the scroll area takes ownership in setWidget.
    settings_ = new BacktestSettings;
    scroll->setWidget(settings_);
    sets_layout->addWidget(scroll);
    row->addWidget(sets, 3);
    column->addLayout(row, 1);

    auto* run_row = new QHBoxLayout;
    run_btn_ = make_button(QStringLiteral("Run backtest"), QStringLiteral("backtest_run_btn"), inputs);
    run_btn_->setProperty(STYLE_KIND, QStringLiteral("Primary"));
    cancel_btn_ = make_button(QStringLiteral("Cancel"), QStringLiteral("backtest_cancel_btn"), inputs);
    connect(run_btn_, &QPushButton::clicked, this, &BacktestTab::run);
    connect(cancel_btn_, &QPushButton::clicked, this, &BacktestTab::cancel);
    progress_ = new QProgressBar(inputs);
    progress_->setObjectName(QStringLiteral("backtest_progress"));
    // A range of 0 to 1 is the idle bar: value 0 shows it empty, and on_finished sets 1 to show it
    // full. A range of 0 to 0 would show it as busy.
    progress_->setRange(0, 1);
    progress_->setValue(0);
    status_ = new QLabel(inputs);
    status_->setObjectName(QStringLiteral("backtest_status"));
    run_row->addWidget(run_btn_);
    run_row->addWidget(cancel_btn_);
    run_row->addWidget(progress_, 1);
    run_row->addWidget(status_, 1);
    column->addLayout(run_row);
    return inputs;
}

// Builds the lower half. The table gets no rows or columns here; show_result sizes it for each
// result.
QWidget* BacktestTab::create_results()
{
    auto* results = new QWidget(this);
    auto* row = new QHBoxLayout(results);
    row->setContentsMargins(0, 0, 0, 0);

    auto* table_frame = new QGroupBox(QStringLiteral("Results"), results);
    auto* table_layout = new QVBoxLayout(table_frame);
    table_layout->setContentsMargins(5, 5, 5, 5);
    results_label_ = new QLabel(table_frame);
    results_label_->setObjectName(QStringLiteral("backtest_results_label"));
    table_layout->addWidget(results_label_);
    summary_ = new QTableWidget(table_frame);
    summary_->setObjectName(QStringLiteral("backtest_summary"));
    summary_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    summary_->setSelectionMode(QAbstractItemView::NoSelection);
    summary_->setWordWrap(false);
    // The columns share the width evenly, whether one set ran or three.
    summary_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    summary_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    summary_->verticalHeader()->setDefaultSectionSize(24);
    table_layout->addWidget(summary_);
    row->addWidget(table_frame, 1);

    auto* chart_frame = new QGroupBox(QStringLiteral("Profit"), results);
    auto* chart_layout = new QVBoxLayout(chart_frame);
    chart_layout->setContentsMargins(5, 5, 5, 5);
    chart_ = new BacktestChart(chart_frame);
    chart_layout->addWidget(chart_);
    row->addWidget(chart_frame, 1);
    return results;
}

void BacktestTab::set_base_settings(const Json& settings)
{
    // Later calls are dropped, since loading again would overwrite what the user has typed into
    // the sets.
    if (settings_given_)
        return;
    settings_given_ = true;
    settings_->load(settings);
}

// Rereads the folder and keeps the user's checks. They are collected first, because
// fill_recordings clears the list and its items with it.
void BacktestTab::refresh_recordings()
{
    QSet<QString> checked;
    // Folder items hold relative paths, so each one is made absolute to match the form that
    // fill_recordings compares.
    for (int i = 0; i < recordings_->count(); ++i)
        if (recordings_->item(i)->checkState() == Qt::Checked)
            checked.insert(QFileInfo(recordings_->item(i)->data(kPathRole).toString()).absoluteFilePath());
    fill_recordings(checked);
}

void BacktestTab::add_recordings()
{
    // An empty chooser function counts as a cancelled dialog; calling it would throw.
    const QStringList chosen = choose_files_ ? choose_files_(this) : QStringList();
    if (chosen.isEmpty())
        return;
    QSet<QString> checked;
    for (int i = 0; i < recordings_->count(); ++i)
        if (recordings_->item(i)->checkState() == Qt::Checked)
            checked.insert(QFileInfo(recordings_->item(i)->data(kPathRole).toString()).absoluteFilePath());
    for (const QString& path : chosen) {
        const QString absolute = QFileInfo(path).absoluteFilePath();
        // A file picked a second time is not stored twice, but it is still checked below.
        if (!added_.contains(absolute))
            added_ << absolute;
        checked.insert(absolute);  // picked by hand: meant to run
    }
    // Rebuilds from the folder as well, so day files that have appeared since the last refresh
    // show up too.
    fill_recordings(checked);
}

// The folder's day files and the ones added by hand, newest first by name (a day's
// file is named by its date), each once; the newest checked when nothing else is.
void BacktestTab::fill_recordings(const QSet<QString>& checked)
{
    struct Listed {
        QString path;  // as passed: relative for the folder's, absolute for the added
        QFileInfo info;
        bool added;
    };
    std::vector<Listed> listed;
    // Absolute paths already listed. The folder goes first, so a day file that was also added by
    // hand appears once, as the folder's entry with its short name.
    QSet<QString> seen;
    const QDir folder(QString::fromLatin1(kRecordingsFolder));
    // A folder that does not exist gives no entries, which leaves just the files added by hand.
    for (const QFileInfo& info : folder.entryInfoList({QStringLiteral("*.sqlite3")}, QDir::Files)) {
        listed.push_back({QString::fromLatin1(kRecordingsFolder) + QLatin1Char('/') + info.fileName(), info, false});
        seen.insert(info.absoluteFilePath());
    }
    for (const QString& path : std::as_const(added_))
        if (!seen.contains(path)) {
            listed.push_back({path, QFileInfo(path), true});
            seen.insert(path);
        }
    // The comparison is on the file name alone, so an added file sorts among the day files
    // wherever it is stored. Files with equal names keep their order, the folder's before the
    // added one.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.info.fileName() > b.info.fileName(); });

    recordings_->clear();
    bool any_checked = false;
    for (const Listed& entry : listed) {
        // An added file shows its full path, because its name alone could be the same as a day
        // file's.
        const QString name = entry.added ? entry.path : entry.info.completeBaseName();
        auto* item = new QListWidgetItem(
            entry.info.exists() ? QStringLiteral("%1  (%2)").arg(name, size_text(entry.info.size())) : name, recordings_);
        item->setData(kPathRole, entry.path);
        item->setToolTip(entry.info.absoluteFilePath());
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        // A checked path that is no longer listed has no effect here and does not count towards
        // any_checked.
        const bool on = checked.contains(entry.info.absoluteFilePath());
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
        any_checked = any_checked || on;
    }
    // Row 0 is the newest after the sort. This also means that unchecking everything and then
    // refreshing checks the newest again.
    if (!any_checked && recordings_->count() > 0)
        recordings_->item(0)->setCheckState(Qt::Checked);
}

// Walks the list from the bottom, since it is sorted newest first and the replay takes the oldest
// first. With rows c, b, a and c and b checked, the result is b, c.
QStringList BacktestTab::checked_recordings() const
{
    QStringList out;
    for (int i = recordings_->count() - 1; i >= 0; --i)
        if (recordings_->item(i)->checkState() == Qt::Checked)
            out << recordings_->item(i)->data(kPathRole).toString();
    return out;
}

void BacktestTab::run()
{
    // The disabled button is not enough of a guard, as run is a public slot that other code can
    // call.
    if (runner_->running())
        return;
    const QStringList recordings = checked_recordings();
    if (recordings.isEmpty()) {
        dialogs_.information(this, QStringLiteral("Backtest"), QStringLiteral("Pick at least one recording."));
        return;
    }
    // Fresh from disk: the keys the form does not show go to krv_backtest as they are now.
    const std::optional<Json> loaded = load_config_or_tell(dialogs_, this);
    if (!loaded)
        return;
    Json settings = *loaded;
    // Checked against the settings just read, because the form's values must also fit keys it does
    // not show, such as the fee allowance.
    BacktestSettings::Read read = settings_->read(settings);
    if (!read.problems.isEmpty()) {
        dialogs_.error(this, QStringLiteral("Backtest settings"), read.problems.join(QLatin1Char('\n')));
        return;
    }
    std::vector<Json> configs;
    // One config per switched-on set, in the form's order, so that result column 0 belongs to set
    // 1.
    for (const Json& values : read.sets)
        configs.push_back(backtest_config(settings, values));
    // Replaced only after all the checks have passed: a run refused above leaves the previous
    // table and its values in step. The move must follow the loop, which still reads the sets.
    ran_values_ = std::move(read.sets);
    // Empties result_, so use_set refuses to write until this run has finished, and goes on
    // refusing if the run fails or is cancelled.
    show_result(std::nullopt);
    set_running(true);
    progress_->setRange(0, 0);  // busy until the first progress line
    say(QStringLiteral("Replaying %1 recording%2 with %3 set%4\u2026")
            .arg(recordings.size())
            .arg(recordings.size() == 1 ? QString() : QStringLiteral("s"))
            .arg(configs.size())
            .arg(configs.size() == 1 ? QString() : QStringLiteral("s")));
    // Comes last, so that whatever the runner reports lands on a tab already in its running state.
    runner_->start(recordings, configs);
}

// Puts the controls back itself instead of waiting for a signal. The table stays empty, as run
// cleared it at the start.
void BacktestTab::cancel()
{
    if (!runner_->running())
        return;
    runner_->cancel();
    set_running(false);
    progress_->setRange(0, 1);
    progress_->setValue(0);
    say(QStringLiteral("Backtest cancelled."));
}

// Exactly one of the two buttons is enabled at a time.
void BacktestTab::set_running(bool running)
{
    run_btn_->setEnabled(!running);
    cancel_btn_->setEnabled(running);
}

void BacktestTab::show_progress(qint64 done, qint64 total)
{
    // Without a known total the bar shows as busy instead of as a share.
    if (total <= 0) {
        progress_->setRange(0, 0);
        return;
    }
    // Keeps the value inside the bar's range if the count runs past the total or below zero.
    done = std::clamp<qint64>(done, 0, total);
    // The bar counts in int: a larger total is shown in thousandths.
    if (total > INT_MAX) {
        // Example: 1000000000 of 4000000000 becomes 250 of 1000. The share must be computed before
        // total is overwritten.
        done = qint64(double(done) / double(total) * 1000.0);
        total = 1000;
    }
    progress_->setRange(0, int(total));
    progress_->setValue(int(done));
}

void BacktestTab::on_finished(const BacktestResult& result)
{
    set_running(false);
    progress_->setRange(0, 1);
    progress_->setValue(1);
    show_result(result);
    say(QStringLiteral("Backtest done."));
}

// Leaves result_ empty, as run set it, so no figures from an earlier run stand beside the failure.
void BacktestTab::on_failed(const QString& text)
{
    set_running(false);
    progress_->setRange(0, 1);
    progress_->setValue(0);
    say(QStringLiteral("Backtest failed."));
    dialogs_.error(this, QStringLiteral("Backtest failed"), text);
}

// Shows a result, or the empty state when given none. It replaces result_ along with the table and
// the chart, so the three change together.
void BacktestTab::show_result(const std::optional<BacktestResult>& result)
{
    result_ = result;
    // A named empty list for the reference below to bind to, so that the chart can be given a list
    // in either case without copying the sets.
    const std::vector<SetReport> none;
    const std::vector<SetReport>& sets = result ? result->sets : none;
    chart_->set_curves(sets);
    summary_->clear();
    // clear() removes the items but keeps the table's dimensions, so the counts are set to zero as
    // well.
    if (!result) {
        summary_->setRowCount(0);
        summary_->setColumnCount(0);
        results_label_->setText(QStringLiteral("Run a backtest to compare the sets here."));
        return;
    }
    QString replayed = QStringLiteral("Replayed %1 recording%2")
                           .arg(result->recordings.size())
                           .arg(result->recordings.size() == 1 ? QString() : QStringLiteral("s"));
    if (result->latency_seconds)
        replayed += QStringLiteral(" \u00B7 latency %1 s").arg(QString::number(*result->latency_seconds, 'f', 1));
    results_label_->setText(replayed);
    results_label_->setToolTip(result->recordings.join(QLatin1Char('\n')));

    const std::vector<SummaryRow> rows = summary_rows(*result);
    summary_->setColumnCount(int(sets.size()));
    summary_->setRowCount(int(rows.size()) + 1);
    for (int column = 0; column < int(sets.size()); ++column) {
        auto* header = new QTableWidgetItem(QStringLiteral("Set %1").arg(column + 1));
        header->setToolTip(changes_text(sets[size_t(column)].changes));
        summary_->setHorizontalHeaderItem(column, header);
    }
    for (int line = 0; line < int(rows.size()); ++line) {
        summary_->setVerticalHeaderItem(line, new QTableWidgetItem(rows[size_t(line)].label));
        for (int column = 0; column < int(sets.size()); ++column) {
            // Relies on summary_rows giving each row one cell per set, in the order of the sets.
            const SummaryCell& cell = rows[size_t(line)].cells[size_t(column)];
            auto* item = new QTableWidgetItem(cell.text);
            item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            item->setToolTip(cell.tooltip);
            // A sign of 0 keeps the table's normal text colour; above 0 takes the success colour
            // and below 0 the danger colour.
            if (cell.sign != 0)
                item->setForeground(QColor(cell.sign > 0 ? COLORS.success : COLORS.danger));
            summary_->setItem(line, column, item);
        }
    }
    const int use_line = int(rows.size());
    summary_->setVerticalHeaderItem(use_line, new QTableWidgetItem(QString()));
    for (int column = 0; column < int(sets.size()); ++column) {
        // Created without a parent because setCellWidget hands the button to the table. Column 0
        // gets the name use_set1_btn.
        QPushButton* use = make_button(QStringLiteral("Use these settings"), QStringLiteral("use_set%1_btn").arg(column + 1),
                                       nullptr);
        // Queued: a question box runs an event loop in which the table may be rebuilt.
        connect(use, &QPushButton::clicked, this, [this, column] {
            QMetaObject::invokeMethod(this, [this, column] { use_set(column); }, Qt::QueuedConnection);
        });
        summary_->setCellWidget(use_line, column, use);
    }
}

// Writes one set's values over a fresh copy of config.json. Each way out before the save leaves
// the file as it was and emits nothing.
void BacktestTab::use_set(int set)
{
    // The call arrives queued or from outside, so a new run may have started since the click;
    // result_ is then empty and nothing is written.
    if (set < 0 || set >= int(ran_values_.size()) || !result_)
        return;
    // Taken before the question: what the figures were made with.
    const Json values = ran_values_[size_t(set)];
    if (!dialogs_.question(this, QStringLiteral("Use these settings"),
                           QStringLiteral("Write set %1's settings to config.json?").arg(set + 1)))
        return;
    // Fresh from disk, so every other key (the secrets too) stays as the file has it now.
    const std::optional<Json> loaded = load_config_or_tell(dialogs_, this);
    if (!loaded)
        return;
    Json settings = *loaded;
    // A value the file already holds keeps its form there (8000 stays 8000, not 8000.0);
    // an existing key keeps its place.
    for (const auto& [key, value] : values.items())
        if (const auto stored = settings.find(key); stored == settings.end() || *stored != value)
            settings[key] = value;
    // Checked again on the merged settings, since the file may have changed after the run: a
    // fee_allowance_sol lowered below the set's priority fee is caught here before anything is
    // written.
    if (const QStringList problems = mismatches(settings); !problems.isEmpty()) {
        dialogs_.error(this, QStringLiteral("Error"), problems.join(QLatin1Char('\n')));
        return;
    }
    try {
        save_config(settings);
    } catch (const std::exception& e) {
        dialogs_.error(this, QStringLiteral("Error"),
                       QStringLiteral("Failed to save config:\n") + QString::fromStdString(e.what()));
        return;
    }
    QString saved = QStringLiteral("Set %1's settings were written to config.json.").arg(set + 1);
    // The engine read its settings at its start and keeps them.
    if (engine_running_ && engine_running_())
        saved += QStringLiteral("\nThe engine is running: the change applies at its next start.");
    dialogs_.information(this, QStringLiteral("Saved"), saved);
    say(QStringLiteral("Set %1's settings written to config.json.").arg(set + 1));
    // Emitted only after a successful write, and after the user has closed the message, so a
    // listener that rereads config.json finds the new values.
    emit settings_written();
}

// Keeps the tab's own status label and the window's status line on the same text.
void BacktestTab::say(const QString& text)
{
    status_->setText(text);
    emit status_message(text);
}

}  // namespace panel
