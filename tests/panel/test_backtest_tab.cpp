// The Backtest tab against a stand-in krv_backtest copied in beside it.
#include "config/keys.h"
#include "panel/backtest_chart.h"
#include "panel/backtest_runner.h"
#include "panel/backtest_tab.h"
#include "panel/main_window.h"
#include "panel/positions_tab.h"
#include "panel/settings_store.h"
#include "panel/theme.h"
#include "panel_test_support.h"

#include <QChart>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

using namespace panel;
using namespace panel_test;

namespace {

// Every way into the wallet, the chat and the nodes, each marked so that a copy shows.
QByteArray secret_config(bool with_key_file)
{
    // Almost every value that must not leak contains SECRET, so one text search finds a copy under
    // any key. The user id 5 cannot carry the mark and is caught by its key name instead.
    Json config = {
        {"rpc", "https://rpc.example/?api-key=RPCSECRET"},
        {"rpc_ws", "wss://rpc.example/?api-key=WSSECRET"},
        {"private_key", "KEYSECRET"},
        {"telegram_token", "123:TGSECRET"},
        {"telegram_chat_id", "-100SECRET"},
        {"telegram_command_user_ids", {5}},
        {"pump_api_key", "PUMPSECRET"},
        {"jupiter_api_key", "JUPSECRET"},
        {"endpoints", {{"solana_rpc", "https://node.example/?k=ENDSECRET"}}},
        {"fee_allowance_sol", 0.02},
        {"take_profit_percent", 250},
    };
    // The engine takes one or the other, and the panel refuses to save both.
    if (with_key_file)
        config["private_key_file"] = "keys/SECRET.json";
    return QByteArray::fromStdString(config.dump(2));
}

// Any key that may open an account or a service, in the table or beside it.
QStringList forbidden_keys()
{
    // The fixed names cover keys that the settings table may not list or not mark as secret. The
    // loop adds whatever the table does mark, so a new secret row is checked without a change
    // here. A name listed twice does no harm, as the list is only used for lookups.
    QStringList keys = {"private_key", "private_key_file", "rpc", "rpc_ws", "pump_api_key", "telegram_token",
                        "telegram_chat_id", "telegram_command_user_ids", "jupiter_api_key", "endpoints"};
    for (const krv::config::Row& row : krv::config::rows())
        if (row.secret)
            keys << QString::fromStdString(row.key);
    return keys;
}

void make_recordings(const QStringList& days)
{
    QVERIFY(QDir().mkpath(QString::fromLatin1(BacktestTab::kRecordingsFolder)));
    for (const QString& day : days)
        write_bytes(QStringLiteral("%1/%2.sqlite3").arg(QString::fromLatin1(BacktestTab::kRecordingsFolder), day), "x");
}

QStringList recorded_arguments()
{
    QStringList lines = QString::fromUtf8(read_bytes(QStringLiteral("backtest_args.txt"))).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.back().isEmpty())
        lines.removeLast();
    return lines;
}

// Reads the file through the panel's own parser. Call it only while config.json holds a valid JSON
// object, since the result is used without a check.
Json saved_settings()
{
    return *parse_config_bytes(read_bytes(CONFIG_FILE)).object;
}

// Bundles a BacktestTab with the dialogs it reports to and finds its widgets by object name, so
// the tests drive it as a user would.
class Tab {
public:
    // The settings are read from the working directory at this moment, so the WorkDir and any
    // config.json must be in place before a Tab is made.
    explicit Tab(const QString& program_dir) : tab(dialogs, program_dir) { tab.set_base_settings(load_config()); }

    // Stops the whole test program when a name is not found, so callers can use the pointer at
    // once and a renamed widget is reported by name and not as a crash.
    template <typename T>
    T* find(const QString& name) const
    {
        T* widget = tab.findChild<T*>(name);
        if (!widget)
            qFatal("no widget %s", qPrintable(name));
        return widget;
    }
    // Field names join the set number and the config key: set 2 and take_profit_percent give
    // "set2_take_profit_percent".
    QLineEdit* field(int set, const char* key) const
    {
        return find<QLineEdit>(QStringLiteral("set%1_%2").arg(set).arg(QLatin1String(key)));
    }
    // A click on a disabled button does nothing in Qt, so a press only has an effect when the user
    // could have made it.
    void press(const char* button) { find<QPushButton>(QLatin1String(button))->click(); }
    QProgressBar* progress() const { return find<QProgressBar>(QStringLiteral("backtest_progress")); }
    QListWidget* recordings() const { return find<QListWidget>(QStringLiteral("recordings")); }
    QTableWidget* summary() const { return find<QTableWidget>(QStringLiteral("backtest_summary")); }

    // Set 2 switched on, its take profit at 100, run to the end.
    void run_two_sets()
    {
        // The box comes before the field, because switching set 2 on copies set 1 into it and
        // would overwrite a value typed earlier. If the box is already checked this changes
        // nothing and sends no signal, so values a test has put into set 2 before the call are
        // kept.
        find<QCheckBox>(QStringLiteral("set2_on"))->setChecked(true);
        field(2, "take_profit_percent")->setText(QStringLiteral("100"));
        press("backtest_run_btn");
        // Waits for a result or a box, so a failed run ends the wait at once and the next line can
        // show the message it gave.
        QTRY_VERIFY2(tab.result() || !dialogs.boxes.empty(), "the run does not end");
        // The condition keeps front() from being called on an empty list when all went well.
        QVERIFY2(dialogs.boxes.empty(), dialogs.boxes.empty() ? "" : qPrintable(dialogs.boxes.front().text));
    }

    // Members are built in this order and destroyed in reverse, so the dialogs exist for as long
    // as the tab may use them.
    RecordingDialogs dialogs;
    BacktestTab tab;
};

}  // namespace

// QtTest runs each private slot as a test, calls init before each test and each data row, and
// takes the rows from the slot with the same name plus _data. The stand_in helper is kept out of
// the slots so that it is not run as a test.
class BacktestTabTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void a_run_hands_each_set_over_in_a_private_file_without_secrets();
    void two_sets_are_compared_side_by_side();
    void the_bar_follows_progress_lines_and_cancel_kills_the_run();
    void failures_are_shown_in_an_error_box_data();
    void failures_are_shown_in_an_error_box();
    void recordings_are_listed_newest_first();
    void use_these_settings_writes_the_run_values_only_once_confirmed();
    void the_panel_shows_the_tab_after_positions();

private:
    // A folder holding the stand-in as krv_backtest.
    QString stand_in();
    // Stays empty until stand_in() is called, which the case of the missing program relies on.
    std::unique_ptr<QTemporaryDir> program_dir_;
};

void BacktestTabTest::init()
{
    // Replacing the pointer deletes the folder of the test before, together with the program
    // copied into it.
    program_dir_ = std::make_unique<QTemporaryDir>();
    // The variable is set for the whole process and passed on to the program it starts, so a mode
    // chosen by an earlier test would otherwise last into this one.
    qputenv("KRV_FAKE_BACKTEST_MODE", "report");
}

QString BacktestTabTest::stand_in()
{
    // The copy carries the name the panel looks for, beside the place it takes for its own folder.
    // It is made once in a test, and later calls only return the folder.
    const QString target = program_dir_->filePath(QStringLiteral("krv_backtest"));
    if (!QFileInfo::exists(target)) {
        // ctest names it; run by hand, it is built next to this test.
        const QString stand_in = qEnvironmentVariable(
            "KRV_FAKE_BACKTEST", QCoreApplication::applicationDirPath() + QStringLiteral("/krv_fake_backtest"));
        if (!QFile::copy(stand_in, target))
            qFatal("cannot copy the stand-in %s", qPrintable(stand_in));
    }
    return program_dir_->path();
}

void BacktestTabTest::a_run_hands_each_set_over_in_a_private_file_without_secrets()
{
    WorkDir work;
    // The variant with a key file, so that the path of the key file is also looked for in what the
    // run receives.
    write_bytes(CONFIG_FILE, secret_config(true));
    // Only the newest day is checked when the tab opens, so 2026-12-16 must not turn up among the
    // arguments.
    make_recordings({QStringLiteral("2026-12-16"), QStringLiteral("2026-12-17")});
    // A name a shell would split and quote: it must arrive as one argument, as it is.
    QVERIFY(QDir().mkpath(work.file(QStringLiteral("other place"))));
    const QString elsewhere = work.file(QStringLiteral("other place/it's a $day.sqlite3"));
    write_bytes(elsewhere, "x");
    Tab t(stand_in());
    // Stands in for the file dialog, which would otherwise wait for a user.
    t.tab.set_file_chooser([&](QWidget*) { return QStringList{elsewhere}; });
    t.press("backtest_add_btn");

    // Set 2 starts as a copy of set 1 as it is when switched on; set 3 only beside set 2.
    QVERIFY(!t.find<QCheckBox>(QStringLiteral("set3_on"))->isEnabled());
    QVERIFY(!t.field(2, "buy_amount_sol")->isEnabled());
    // Changed before set 2 is switched on, to show that the copy takes what is in the form and not
    // what config.json holds.
    t.field(1, "buy_amount_sol")->setText(QStringLiteral("0.5"));
    t.find<QCheckBox>(QStringLiteral("set2_on"))->setChecked(true);
    QVERIFY(t.find<QCheckBox>(QStringLiteral("set3_on"))->isEnabled());
    QCOMPARE(t.field(2, "buy_amount_sol")->text(), QStringLiteral("0.5"));
    QCOMPARE(t.field(2, "take_profit_percent")->text(), QStringLiteral("250"));
    // Typed after the copy, so the two sets now differ in this one value: 250 in set 1 and 100 in
    // set 2.
    t.field(2, "take_profit_percent")->setText(QStringLiteral("100"));

    t.press("backtest_run_btn");
    // Taken directly after the click, before the event loop runs again, because the files
    // themselves are deleted when the run ends.
    const QStringList files = t.tab.runner().config_files();
    QCOMPARE(files.size(), 2);
    QTRY_VERIFY(t.tab.result() || !t.dialogs.boxes.empty());
    QVERIFY(t.dialogs.boxes.empty());

    // The checked recordings oldest first (the added one sorts above the days by name).
    QCOMPARE(recorded_arguments(),
             (QStringList{QStringLiteral("data/recordings/2026-12-17.sqlite3"), elsewhere, QStringLiteral("--config"),
                          files[0], QStringLiteral("--config"), files[1], QStringLiteral("--json"),
                          QStringLiteral("--progress")}));
    for (int set = 1; set <= 2; ++set) {
        const QString name = QStringLiteral("backtest_config_%1").arg(set);
        QCOMPARE(read_bytes(name + QStringLiteral(".mode")), QByteArray("600"));
        const QByteArray text = read_bytes(name + QStringLiteral(".json"));
        // Searching the raw text finds a marked value under whatever key it was written. The loop
        // over the key names below also catches a key whose value carries no mark.
        QVERIFY2(!text.contains("SECRET"), text.constData());
        const Json config = Json::parse(text.toStdString());
        for (const QString& key : forbidden_keys())
            QVERIFY2(!config.contains(key.toStdString()), qPrintable(key));
        // What the form does not show goes as config.json has it.
        QCOMPARE(config.at("fee_allowance_sol").get<double>(), 0.02);
        // Both sets have 0.5, as set 2 was copied after set 1 had been changed.
        QCOMPARE(config.at("buy_amount_sol").get<double>(), 0.5);
        QCOMPARE(config.at("take_profit_percent").get<double>(), set == 1 ? 250.0 : 100.0);
        // Gone with their folder once the run ended.
        QVERIFY(!QFileInfo::exists(files[set - 1]));
        QVERIFY(!QFileInfo::exists(QFileInfo(files[set - 1]).path()));
    }
}

void BacktestTabTest::two_sets_are_compared_side_by_side()
{
    WorkDir work;
    make_recordings({QStringLiteral("2026-12-17")});
    Tab t(stand_in());
    t.run_two_sets();

    QTableWidget* table = t.summary();
    QCOMPARE(table->columnCount(), 2);
    QCOMPARE(table->horizontalHeaderItem(0)->text(), QStringLiteral("Set 1"));
    QCOMPARE(table->horizontalHeaderItem(1)->text(), QStringLiteral("Set 2"));
    // The tooltip of a set names what it changes against set 1, here the one value that
    // run_two_sets typed.
    QVERIFY(table->horizontalHeaderItem(1)->toolTip().contains(QStringLiteral("take_profit_percent = 100")));
    struct Figure {
        const char* label;
        QString set1;
        QString set2;
    };
    const std::vector<Figure> figures = {
        {"Trades", "12", "5"},
        {"Wins / losses", "7 / 5", "5 / 0"},
        {"Win rate", "58.3 %", "100.0 %"},
        {"Profit (SOL)", "+0.4200", "+0.9000"},
        {"Profit / trade (SOL)", "+0.0350", "+0.1800"},
        {"Profit factor", "1.80", "\u221E (no losses)"},
        {"Expectancy (SOL)", "+0.0350", "+0.1800"},
        {"Max drawdown (SOL)", "0.1200", "0.0200"},
        {"Best trade (SOL)", "+0.3100", "+0.4000"},
        {"Worst trade (SOL)", "-0.1500", "0.0000"},  // a gain below the last digit reads as none
        {"Average hold", "1 min 35 s", "1 h 2 min"},
        {"Exits by reason", "TP 3 \u00B7 SL 4 \u00B7 TIME 5", "TP 2 \u00B7 TRAIL 1 \u00B7 CREATOR 2"},
        {"Unpriced candidates (count)", "2", "0"},
        {"Open at end (count)", "1", "0"},
    };
    // Fourteen figures and the button row make 15 rows. The row numbers used below count from 0 in
    // the order of the list above.
    QCOMPARE(table->rowCount(), int(figures.size()) + 1);  // and the row of Use buttons
    for (int row = 0; row < int(figures.size()); ++row) {
        const Figure& figure = figures[size_t(row)];
        QCOMPARE(table->verticalHeaderItem(row)->text(), QString::fromUtf8(figure.label));
        QCOMPARE(table->item(row, 0)->text(), figure.set1);
        QCOMPARE(table->item(row, 1)->text(), figure.set2);
    }
    // Row 3 is the profit and row 9 the worst trade. The colour follows the figure as shown: set
    // 2's 0.00004 rounds to 0.0000 and so gets no colour, although it is a gain.
    QCOMPARE(table->item(3, 0)->foreground().color(), QColor(COLORS.success));
    QCOMPARE(table->item(9, 0)->foreground().color(), QColor(COLORS.danger));
    QCOMPARE(table->item(9, 1)->foreground().style(), Qt::NoBrush);
    // Rows 12 and 13 show only a count, and the mints behind it are in the tooltip.
    QCOMPARE(table->item(12, 0)->toolTip(), QStringLiteral("Mint1111\nMint2222"));
    QVERIFY(table->item(13, 0)->toolTip().startsWith(QStringLiteral("Mint3333")));
    QVERIFY(t.tab.findChild<QPushButton*>(QStringLiteral("use_set1_btn")));
    QVERIFY(t.tab.findChild<QPushButton*>(QStringLiteral("use_set2_btn")));
    QCOMPARE(t.progress()->value(), t.progress()->maximum());

    // One line a set over the same span: set 2 stopped trading before set 1 did.
    const QList<QAbstractSeries*> series = t.find<BacktestChart>(QStringLiteral("backtest_chart"))->chart()->series();
    QCOMPARE(series.size(), 2);
    QCOMPARE(series[0]->name(), QStringLiteral("Set 1"));
    QCOMPARE(series[1]->name(), QStringLiteral("Set 2"));
    // Times become milliseconds: 1766000000.5 seconds is 1766000000500. Set 2's own curve runs
    // from 1766000300 to 1766001000, so its line gets a start at 0 where set 1 begins and carries
    // its last value, 0.9, on to set 1's end at 1766003600.
    const QList<QPointF> set2 = static_cast<QLineSeries*>(series[1])->points();
    QCOMPARE(set2.front(), QPointF(1766000000500.0, 0.0));
    QCOMPARE(set2.back(), QPointF(1766003600000.0, 0.9));
}

void BacktestTabTest::the_bar_follows_progress_lines_and_cancel_kills_the_run()
{
    WorkDir work;
    make_recordings({QStringLiteral("2026-12-17")});
    // Must be set before the button is pressed, as the program reads it when it starts.
    qputenv("KRV_FAKE_BACKTEST_MODE", "wait");
    Tab t(stand_in());
    t.press("backtest_run_btn");
    QVERIFY(!t.find<QPushButton>(QStringLiteral("backtest_run_btn"))->isEnabled());
    QVERIFY(t.find<QPushButton>(QStringLiteral("backtest_cancel_btn"))->isEnabled());
    // "progress 3 " and "8" arrive apart; the malformed lines before it change nothing.
    QTRY_COMPARE(t.progress()->maximum(), 8);
    // This needs a wait of its own: the maximum is 8 from the first line, "progress 1 8", on,
    // while the value reaches 3 only after the second half of the split line has come, about 100
    // ms after the first.
    QTRY_COMPARE(t.progress()->value(), 3);
    const QStringList files = t.tab.runner().config_files();
    QCOMPARE(files.size(), 1);
    // Shows that the file is there during the run, without which its absence after the cancel
    // would prove nothing.
    QVERIFY(QFileInfo::exists(files[0]));
    // Waits for content and not just for the file, which exists for a moment before the number is
    // in it.
    QTRY_VERIFY(!read_bytes(QStringLiteral("backtest_pid.txt")).isEmpty());
    const qint64 pid = read_bytes(QStringLiteral("backtest_pid.txt")).trimmed().toLongLong();
    QVERIFY(process_running(pid));

    t.press("backtest_cancel_btn");
    // Checked without waiting: the cancel itself removes the file before the click returns. The
    // end of the process may take a little longer, so the next line does wait.
    QVERIFY(!QFileInfo::exists(files[0]));
    QTRY_VERIFY(!process_running(pid));
    QCOMPARE(t.find<QLabel>(QStringLiteral("backtest_status"))->text(), QStringLiteral("Backtest cancelled."));
    QVERIFY(t.find<QPushButton>(QStringLiteral("backtest_run_btn"))->isEnabled());
    QVERIFY(!t.find<QPushButton>(QStringLiteral("backtest_cancel_btn"))->isEnabled());
    QCOMPARE(t.progress()->value(), 0);
    QTest::qWait(200);  // a killed run says nothing afterwards
    QVERIFY(t.dialogs.boxes.empty());
    QVERIFY(!t.tab.result());
}

void BacktestTabTest::failures_are_shown_in_an_error_box_data()
{
    // Names and types of the columns must match the QFETCH lines in the test below. An empty
    // stop_loss_2 leaves the field as it is, and ran tells whether the program is expected to have
    // been started at all.
    QTest::addColumn<QString>("mode");  // the stand-in's, or "missing" for no program
    QTest::addColumn<QString>("stop_loss_2");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ran");
    QTest::newRow("exit status 3") << "fail" << "" << "Backtest failed" << "cannot replay: the recording is damaged"
                                   << true;
    QTest::newRow("no program") << "missing" << "" << "Backtest failed" << "krv_backtest not found next to the panel."
                                << false;
    // Here the program ends with status 0, so the failure only comes to light when its output is
    // read.
    QTest::newRow("a report that is not JSON")
        << "garbage" << "" << "Backtest failed" << "krv_backtest's report could not be read: it is not one JSON document."
        << true;
    // The refusal comes before anything is started: a stop loss of 100 is out of range, as it must
    // be below 100.
    QTest::newRow("a set the engine refuses") << "report" << "100" << "Backtest settings"
                                              << "Set 2: Stop loss (%) must be below 100." << false;
}

void BacktestTabTest::failures_are_shown_in_an_error_box()
{
    QFETCH(QString, mode);
    QFETCH(QString, stop_loss_2);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(bool, ran);
    WorkDir work;
    make_recordings({QStringLiteral("2026-12-17")});
    qputenv("KRV_FAKE_BACKTEST_MODE", mode.toUtf8());
    // Not calling stand_in() leaves the folder empty, so there is no program to find.
    Tab t(mode == QLatin1String("missing") ? program_dir_->path() : stand_in());
    t.find<QCheckBox>(QStringLiteral("set2_on"))->setChecked(true);
    if (!stop_loss_2.isEmpty())
        t.field(2, "stop_loss_percent")->setText(stop_loss_2);

    t.press("backtest_run_btn");
    // If the run was refused this list may be empty, and then the loop over it below has nothing
    // to check.
    const QStringList files = t.tab.runner().config_files();
    QTRY_COMPARE(t.dialogs.boxes.size(), size_t(1));
    QCOMPARE(t.dialogs.boxes[0].kind, QStringLiteral("error"));
    QCOMPARE(t.dialogs.boxes[0].title, title);
    QCOMPARE(t.dialogs.boxes[0].text, text);
    QCOMPARE(QFileInfo::exists(QStringLiteral("backtest_args.txt")), ran);
    for (const QString& file : files)
        QVERIFY(!QFileInfo::exists(file));
    // After any failure the tab must be ready for another run, with no result and nothing in the
    // table.
    QVERIFY(t.find<QPushButton>(QStringLiteral("backtest_run_btn"))->isEnabled());
    QVERIFY(!t.find<QPushButton>(QStringLiteral("backtest_cancel_btn"))->isEnabled());
    QCOMPARE(t.progress()->value(), 0);
    QVERIFY(!t.tab.result());
    QCOMPARE(t.summary()->columnCount(), 0);
}

void BacktestTabTest::recordings_are_listed_newest_first()
{
    WorkDir work;
    make_recordings({QStringLiteral("2026-12-15"), QStringLiteral("2026-12-17"), QStringLiteral("2026-12-16")});
    write_bytes(QStringLiteral("data/recordings/2026-12-17.sqlite3-wal"), "x");  // not a recording of its own
    // A folder with the right suffix is not a recording and must stay out of the list.
    QVERIFY(QDir().mkpath(QStringLiteral("data/recordings/folder.sqlite3")));
    Tab t(stand_in());
    QListWidget* list = t.recordings();
    // Turns the list into short texts: the last part of the stored path, with " [x]" added when
    // the entry is checked, so order and check marks can be compared in one go.
    const auto shown = [list] {
        QStringList out;
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->data(Qt::UserRole).toString().section(QLatin1Char('/'), -1)
                       + (list->item(i)->checkState() == Qt::Checked ? QStringLiteral(" [x]") : QString());
        return out;
    };
    QCOMPARE(shown(), (QStringList{"2026-12-17.sqlite3 [x]", "2026-12-16.sqlite3", "2026-12-15.sqlite3"}));

    // Refresh finds a new day and keeps what the user checked.
    list->item(2)->setCheckState(Qt::Checked);
    // The new day is the newest but arrives unchecked, as checking the newest is only the starting
    // state and a refresh leaves the choice to the user.
    make_recordings({QStringLiteral("2026-12-18")});
    t.press("backtest_refresh_btn");
    QCOMPARE(shown(), (QStringList{"2026-12-18.sqlite3", "2026-12-17.sqlite3 [x]", "2026-12-16.sqlite3",
                                   "2026-12-15.sqlite3 [x]"}));

    // Added from elsewhere: checked, listed once however often it is added, kept by Refresh;
    // the folder's own file added by its full path is the same file.
    const QString elsewhere = work.file(QStringLiteral("2026-12-01.sqlite3"));
    write_bytes(elsewhere, "x");
    // One file lies outside the recordings folder, and the other is already listed there under a
    // relative path. Adding the second must check the existing entry and not create another.
    t.tab.set_file_chooser([&](QWidget*) { return QStringList{elsewhere, work.file("data/recordings/2026-12-16.sqlite3")}; });
    t.press("backtest_add_btn");
    t.press("backtest_add_btn");
    t.press("backtest_refresh_btn");
    QCOMPARE(shown(), (QStringList{"2026-12-18.sqlite3", "2026-12-17.sqlite3 [x]", "2026-12-16.sqlite3 [x]",
                                   "2026-12-15.sqlite3 [x]", "2026-12-01.sqlite3 [x]"}));
    // The paths come back oldest first, the reverse of the list on screen. Files of the folder
    // keep their relative path and the one from elsewhere its full path.
    QCOMPARE(t.tab.checked_recordings(),
             (QStringList{elsewhere, "data/recordings/2026-12-15.sqlite3", "data/recordings/2026-12-16.sqlite3",
                          "data/recordings/2026-12-17.sqlite3"}));

    // Nothing checked: nothing runs.
    for (int i = 0; i < list->count(); ++i)
        list->item(i)->setCheckState(Qt::Unchecked);
    // The box is already there when the click returns, so the checks below need no wait.
    t.press("backtest_run_btn");
    QCOMPARE(t.dialogs.boxes.size(), size_t(1));
    QCOMPARE(t.dialogs.boxes[0].text, QStringLiteral("Pick at least one recording."));
    QVERIFY(!t.tab.runner().running());
    QVERIFY(!QFileInfo::exists(QStringLiteral("backtest_args.txt")));
}

void BacktestTabTest::use_these_settings_writes_the_run_values_only_once_confirmed()
{
    WorkDir work;
    // Without the key file this time, as the panel refuses to save a config that has both forms of
    // the key.
    write_bytes(CONFIG_FILE, secret_config(false));
    make_recordings({QStringLiteral("2026-12-17")});
    Tab t(stand_in());
    t.find<QCheckBox>(QStringLiteral("set2_on"))->setChecked(true);
    // Set before the run, so it belongs to the values the run is made with. The call below finds
    // set 2 already switched on and does not copy set 1 over it again.
    t.find<QCheckBox>(QStringLiteral("set2_exit_on_creator_sell"))->setChecked(true);
    t.run_two_sets();
    // The raw bytes show that a refused question leaves the file untouched, while the parsed form
    // is the base for what the confirmed write may change.
    const QByteArray before = read_bytes(CONFIG_FILE);
    const Json settings_before = saved_settings();
    // Typed after the run: the figures were not made with it.
    t.field(2, "take_profit_percent")->setText(QStringLiteral("300"));
    // A spy only counts signals sent after it is made, so it has to exist before the first click.
    QSignalSpy written(&t.tab, &BacktestTab::settings_written);

    t.dialogs.answer = false;
    t.find<QPushButton>(QStringLiteral("use_set2_btn"))->click();
    QTRY_COMPARE(t.dialogs.boxes.size(), size_t(1));
    QCOMPARE(t.dialogs.boxes[0].kind, QStringLiteral("question"));
    QCOMPARE(t.dialogs.boxes[0].text, QStringLiteral("Write set 2's settings to config.json?"));
    QCOMPARE(read_bytes(CONFIG_FILE), before);
    QCOMPARE(written.count(), 0);

    t.dialogs.answer = true;
    t.find<QPushButton>(QStringLiteral("use_set2_btn"))->click();
    // The boxes add up over the test: the refused question, the confirmed one and the message that
    // the settings were saved.
    QTRY_COMPARE(t.dialogs.boxes.size(), size_t(3));
    QCOMPARE(t.dialogs.boxes[2].title, QStringLiteral("Saved"));
    QCOMPARE(written.count(), 1);
    const Json after = saved_settings();
    // The value is 100 from the run, not the 300 typed into the field since.
    QCOMPARE(after.at("take_profit_percent").get<double>(), 100.0);
    QVERIFY(after.at("exit_on_creator_sell") == true);
    // Every other key as it was, in its place: the secrets, the keys outside the table.
    Json expected = settings_before;
    // Taken from the saved file so that a number written as 100 or 100.0 makes no difference to
    // the text compared below. The value itself has been checked above.
    expected["take_profit_percent"] = after.at("take_profit_percent");
    expected["exit_on_creator_sell"] = true;
    // Comparing the written-out text also covers the order of the keys.
    QCOMPARE(QString::fromStdString(after.dump()), QString::fromStdString(expected.dump()));
    QVERIFY(read_bytes(CONFIG_FILE).contains("KEYSECRET"));
    QCOMPARE(unix_mode(CONFIG_FILE), 0600u);
}

void BacktestTabTest::the_panel_shows_the_tab_after_positions()
{
    WorkDir work;
    write_bytes(CONFIG_FILE, "{\"take_profit_percent\": 123}");
    RecordingDialogs dialogs;
    BotGUI window(dialogs, program_dir_->path());
    auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("main_tabs"));
    // The place is looked up and not fixed, so tabs added in front of these two do not break the
    // test.
    const int positions = tabs->indexOf(&window.positions_tab());
    QCOMPARE(tabs->tabText(positions + 1), QStringLiteral("Backtest"));
    QCOMPARE(tabs->widget(positions + 1), &window.backtest_tab());
    // Set 1 starts from config.json as the window read it.
    QCOMPARE(window.backtest_tab().findChild<QLineEdit*>(QStringLiteral("set1_take_profit_percent"))->text(),
             QStringLiteral("123"));
    QVERIFY(dialogs.boxes.empty());
}

// The moc output is included because the class with Q_OBJECT is defined in this .cpp file and not
// in a header. It must come after the class definition.
QTEST_MAIN(BacktestTabTest)
#include "test_backtest_tab.moc"
