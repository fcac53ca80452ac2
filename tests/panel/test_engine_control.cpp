// Start and Stop against a stand-in engine copied in as krv_core.
#include "panel/engine_control.h"
#include "panel/log_view.h"
#include "panel/main_window.h"
#include "panel_test_support.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

#include <signal.h>

using namespace panel;
using namespace panel_test;

namespace {

struct Buttons {
    bool start;
    bool stop;
    bool operator==(const Buttons&) const = default;
};

char* toString(const Buttons& b)  // NOLINT: QtTest's printing hook
{
    return QTest::toString(QStringLiteral("start=%1 stop=%2").arg(b.start).arg(b.stop));
}

class Panel {
public:
    explicit Panel(const QString& engine_dir) : window(dialogs, engine_dir) {}

    QString status() const { return window.findChild<QLabel*>(QStringLiteral("status_label"))->text(); }
    QPushButton* button(const char* name) const { return window.findChild<QPushButton*>(QLatin1String(name)); }
    Buttons buttons() const { return {button("start_btn")->isEnabled(), button("stop_btn")->isEnabled()}; }
    QString log_view() const { return window.findChild<QPlainTextEdit*>(QStringLiteral("log_text"))->toPlainText(); }
    void press_start() { QTest::mouseClick(button("start_btn"), Qt::LeftButton); }
    void press_stop() { QTest::mouseClick(button("stop_btn"), Qt::LeftButton); }

    RecordingDialogs dialogs;
    BotGUI window;
};

}  // namespace

class EngineControlTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void start_runs_the_engine_and_stop_kills_it();
    void each_run_is_shown_from_its_first_line();
    void an_engine_that_ends_by_itself_is_noticed_data();
    void an_engine_that_ends_by_itself_is_noticed();
    void missing_engine_is_reported();
    void engine_that_cannot_be_run_is_reported_data();
    void engine_that_cannot_be_run_is_reported();
    void start_while_running_only_says_so();
    void stop_before_the_launch_cancels_it();
    void a_file_named_logs_stops_the_start();
    void closing_the_window_kills_the_engine();
    void a_live_start_asks_first_data();
    void a_live_start_asks_first();
    void a_dry_run_starts_without_asking();

private:
    // The folder the panel looks for krv_core in, apart from the working folder.
    QString engine_dir_with(const QString& what);
    std::unique_ptr<QTemporaryDir> engine_dir_;
};

void EngineControlTest::init()
{
    engine_dir_ = std::make_unique<QTemporaryDir>();
    qputenv("KRV_FAKE_CORE_MODE", "run");
    qunsetenv("KRV_FAKE_CORE_LOG");
}

QString EngineControlTest::engine_dir_with(const QString& what)
{
    const QString target = engine_dir_->filePath(QStringLiteral("krv_core"));
    if (what == QLatin1String("stand-in")) {
        // ctest names it; run by hand, it is built next to this test.
        const QString stand_in = qEnvironmentVariable(
            "KRV_FAKE_CORE", QCoreApplication::applicationDirPath() + QStringLiteral("/krv_fake_core"));
        if (!QFile::copy(stand_in, target))
            qFatal("cannot copy the stand-in engine %s", qPrintable(stand_in));
    }
    else if (what == QLatin1String("folder"))
        QDir().mkpath(target);
    else if (what == QLatin1String("not executable"))
        write_bytes(target, "#!/bin/sh\nexit 0\n");
    return engine_dir_->path();
}

void EngineControlTest::start_runs_the_engine_and_stop_kills_it()
{
    WorkDir work;
    QVERIFY(QDir().mkpath(QStringLiteral("logs")));
    write_bytes(LOG_FILE, "previous run\n");
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));

    panel.press_start();
    QCOMPARE(panel.status(), QStringLiteral("Starting bot..."));
    QCOMPARE(panel.buttons(), (Buttons{false, true}));
    QCOMPARE(read_bytes(LOG_FILE), QByteArray());  // emptied before the launch

    QTRY_COMPARE(panel.status(), QStringLiteral("Bot running."));
    QVERIFY(panel.window.engine_control().process());
    // Started in the panel's working folder, with no arguments.
    QTRY_COMPARE(read_bytes(QStringLiteral("fake_core.txt")), QByteArray("arguments=0\n"));
    const qint64 pid = panel.window.engine_control().process()->processId();

    panel.press_stop();
    QCOMPARE(panel.status(), QStringLiteral("Bot stopped."));
    QCOMPARE(panel.buttons(), (Buttons{true, false}));
    QVERIFY(!panel.window.engine_control().process());
    QTRY_VERIFY(!process_running(pid));
    QVERIFY(panel.dialogs.boxes.empty());
    QCOMPARE(panel.status(), QStringLiteral("Bot stopped."));  // the kill is not reported as an exit
}

void EngineControlTest::each_run_is_shown_from_its_first_line()
{
    WorkDir work;
    QVERIFY(QDir().mkpath(QStringLiteral("logs")));
    const QString earlier = QStringLiteral("09:00:00 | INFO | short\n");
    write_bytes(LOG_FILE, earlier.toUtf8());
    // Longer than the earlier run, and there before the tail's next poll.
    const QString record = QStringLiteral("10:00:00 | INFO | [ENGINE] first record of the new run\n");
    qputenv("KRV_FAKE_CORE_LOG", record.toUtf8());
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));
    QTRY_COMPARE(panel.log_view(), earlier);

    panel.press_start();
    QTRY_COMPARE(panel.log_view(), earlier + record);

    // The second run writes exactly as much as the first: no shrink for the tail to see.
    panel.press_stop();
    panel.press_start();
    QTRY_COMPARE(panel.log_view(), earlier + record + record);
    panel.press_stop();
}

void EngineControlTest::an_engine_that_ends_by_itself_is_noticed_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QString>("status");
    QTest::newRow("refused setting") << QByteArray("exit:3") << "Bot stopped (exit code 3).";
    QTest::newRow("clean end") << QByteArray("exit:0") << "Bot stopped (exit code 0).";
    QTest::newRow("signal") << QByteArray("crash") << "Bot crashed.";
}

void EngineControlTest::an_engine_that_ends_by_itself_is_noticed()
{
    QFETCH(QByteArray, mode);
    QFETCH(QString, status);
    qputenv("KRV_FAKE_CORE_MODE", mode);
    WorkDir work;
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));

    panel.press_start();
    QTRY_COMPARE(panel.status(), status);
    QCOMPARE(panel.buttons(), (Buttons{true, false}));
    QVERIFY(!panel.window.engine_control().process());
    QVERIFY(panel.dialogs.boxes.empty());
}

void EngineControlTest::missing_engine_is_reported()
{
    WorkDir work;
    Panel panel(engine_dir_with(QStringLiteral("nothing")));
    std::optional<Buttons> while_box_open;
    QString status_while_box_open;
    panel.dialogs.on_box = [&](const RecordedBox&) {
        while_box_open = panel.buttons();
        status_while_box_open = panel.status();
    };

    panel.press_start();
    QTRY_COMPARE(panel.dialogs.boxes.size(), size_t(1));
    const RecordedBox& box = panel.dialogs.boxes[0];
    QCOMPARE(box.kind, QStringLiteral("error"));
    QCOMPARE(box.title, QStringLiteral("Core bot missing"));
    QCOMPARE(box.text, QStringLiteral("krv_core not found in the same folder as the GUI.\n\nPlace krv_core next to krv_panel."));
    QCOMPARE(status_while_box_open, QStringLiteral("ERROR: krv_core not found next to GUI."));
    QCOMPARE(while_box_open, (Buttons{false, true}));  // reset only once the box is dismissed
    QCOMPARE(panel.buttons(), (Buttons{true, false}));
    QCOMPARE(panel.status(), QStringLiteral("ERROR: krv_core not found next to GUI."));
    QVERIFY(QFileInfo::exists(LOG_FILE));
}

void EngineControlTest::engine_that_cannot_be_run_is_reported_data()
{
    QTest::addColumn<QString>("what");
    QTest::newRow("a folder") << "folder";
    QTest::newRow("not executable") << "not executable";
}

void EngineControlTest::engine_that_cannot_be_run_is_reported()
{
    QFETCH(QString, what);
    WorkDir work;
    Panel panel(engine_dir_with(what));

    panel.press_start();
    QTRY_COMPARE(panel.dialogs.boxes.size(), size_t(1));
    const RecordedBox& box = panel.dialogs.boxes[0];
    QCOMPARE(box.title, QStringLiteral("Error"));
    QVERIFY2(box.text.startsWith(QStringLiteral("Failed to start bot:\n")) && box.text.size() > 21, qPrintable(box.text));
    QCOMPARE(panel.status(), QStringLiteral("Failed to start bot: ") + box.text.mid(21));
    QCOMPARE(panel.buttons(), (Buttons{true, false}));
    QVERIFY(!panel.window.engine_control().process());
}

void EngineControlTest::start_while_running_only_says_so()
{
    WorkDir work;
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));
    panel.press_start();
    QTRY_COMPARE(panel.status(), QStringLiteral("Bot running."));
    QProcess* running = panel.window.engine_control().process();

    panel.window.engine_control().start();  // the button is disabled; the handler guards anyway
    QCOMPARE(panel.dialogs.boxes.size(), size_t(1));
    QCOMPARE(panel.dialogs.boxes[0].title, QStringLiteral("Already running"));
    QCOMPARE(panel.dialogs.boxes[0].text, QStringLiteral("Bot is already running."));
    QCOMPARE(panel.window.engine_control().process(), running);
    QCOMPARE(panel.status(), QStringLiteral("Bot running."));
    panel.press_stop();
}

void EngineControlTest::stop_before_the_launch_cancels_it()
{
    WorkDir work;
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));
    panel.window.engine_control().start();
    panel.window.engine_control().stop();
    QCoreApplication::processEvents();  // the queued launch runs now, and must do nothing

    QVERIFY(!panel.window.engine_control().process());
    QCOMPARE(panel.buttons(), (Buttons{true, false}));
    QCOMPARE(panel.status(), QStringLiteral("Bot stopped."));
}

void EngineControlTest::a_file_named_logs_stops_the_start()
{
    WorkDir work;
    write_bytes(QStringLiteral("logs"), "in the way");
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));
    const QString before = panel.status();

    panel.press_start();
    QCoreApplication::processEvents();
    QCOMPARE(panel.status(), before);
    QCOMPARE(panel.buttons(), (Buttons{true, false}));
    QVERIFY(!panel.window.engine_control().process());
}

void EngineControlTest::closing_the_window_kills_the_engine()
{
    WorkDir work;
    qint64 pid = 0;
    {
        Panel panel(engine_dir_with(QStringLiteral("stand-in")));
        panel.window.show();
        panel.press_start();
        QTRY_COMPARE(panel.status(), QStringLiteral("Bot running."));
        pid = panel.window.engine_control().process()->processId();
        QVERIFY(panel.window.close());
    }
    QTRY_VERIFY(!process_running(pid));
}

// The key pair of the seed 1, 2, …, 32, in both written forms, and its address.
static const char* const kKeyBase58 =
    "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEsd";
static const char* const kKeyArray =
    "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,121,181,86,46,143,"
    "230,84,249,64,120,177,18,232,169,139,167,144,31,133,58,230,149,190,215,224,227,145,11,173,4,150,100]";
static const char* const kAddress = "9C6hybhQ6Aycep9jaUnP6uL9ZYvDjUp1aSkFWPUFJtpj";

void EngineControlTest::a_live_start_asks_first_data()
{
    QTest::addColumn<QString>("private_key");
    QTest::addColumn<QString>("key_file");  // the text of id.json, named by private_key_file; "-": named, missing
    QTest::addColumn<QString>("amount");    // buy_amount_sol as config.json holds it, or none
    QTest::addColumn<QString>("names");   // what the question says of the wallet and the amount
    QTest::addColumn<bool>("answer");
    const QString wallet = QStringLiteral("Wallet %1 will buy with ").arg(QLatin1String(kAddress));
    QTest::newRow("base58 key, No") << kKeyBase58 << "" << "0.5" << wallet + "0.5 SOL per token." << false;
    QTest::newRow("base58 key, Yes") << kKeyBase58 << "" << "0.5" << wallet + "0.5 SOL per token." << true;
    QTest::newRow("array key, default amount, Yes") << kKeyArray << "" << "" << wallet + "0.25 SOL per token." << true;
    QTest::newRow("unreadable key, No")
        << "not a key" << "" << "0.125" << "The wallet address can't be read from config.json's private_key" << false;
    QTest::newRow("seed only, Yes") << QString::fromLatin1(kKeyBase58).left(44) << "" << "1"
                                    << "The wallet address can't be read from config.json's private_key" << true;
    QTest::newRow("key file, Yes") << "" << kKeyArray << "0.5" << wallet + "0.5 SOL per token." << true;
    QTest::newRow("missing key file, No")
        << "" << "-" << "0.5"
        << "The wallet address can't be read from the key file id.json (it cannot be read: No such file or directory)"
        << false;
    QTest::newRow("base58 in the key file, No")
        << "" << kKeyBase58 << "0.5"
        << "The wallet address can't be read from the key file id.json (it is not a solana-keygen key file" << false;
}

void EngineControlTest::a_live_start_asks_first()
{
    QFETCH(QString, private_key);
    QFETCH(QString, key_file);
    QFETCH(QString, amount);
    QFETCH(QString, names);
    QFETCH(bool, answer);
    WorkDir work;
    Json settings = DEFAULT_CONFIG();
    settings["dry_run"] = false;
    settings["private_key"] = private_key.toStdString();
    if (!key_file.isEmpty()) {
        settings["private_key_file"] = "id.json";
        if (key_file != QLatin1String("-"))
            write_bytes(QStringLiteral("id.json"), key_file.toLatin1());
    }
    if (amount.isEmpty())
        settings.erase("buy_amount_sol");
    else
        settings["buy_amount_sol"] = amount.toDouble();
    write_bytes(CONFIG_FILE, QByteArray::fromStdString(settings.dump()));
    Panel panel(engine_dir_with(QStringLiteral("stand-in")));
    panel.dialogs.answer = answer;

    panel.press_start();
    QCOMPARE(panel.dialogs.boxes.size(), size_t(1));
    const RecordedBox& box = panel.dialogs.boxes[0];
    QCOMPARE(box.kind, QStringLiteral("question"));
    QVERIFY2(box.text.startsWith(QStringLiteral("Start LIVE trading")), qPrintable(box.text));
    QVERIFY2(box.text.contains(names), qPrintable(box.text));
    if (amount == QLatin1String("0.125"))
        QVERIFY2(box.text.contains(QStringLiteral("0.125 SOL per token")), qPrintable(box.text));
    // Never the key, from config.json or from the key file.
    for (const QString& key : {private_key, key_file})
        QVERIFY(key.size() < 20 || !box.text.contains(key.left(20)));
    if (!answer) {
        QCOMPARE(panel.status(), QStringLiteral("Live start cancelled."));
        QCOMPARE(panel.buttons(), (Buttons{true, false}));
        QTest::qWait(200);
        QVERIFY(!panel.window.engine_control().process());
        QVERIFY(!QFile::exists(QStringLiteral("fake_core.txt")));
        return;
    }
    QTRY_COMPARE(panel.status(), QStringLiteral("Bot running."));
    QTRY_VERIFY(QFile::exists(QStringLiteral("fake_core.txt")));
    QCOMPARE(panel.dialogs.boxes.size(), size_t(1));  // asked once
    panel.press_stop();
}

void EngineControlTest::a_dry_run_starts_without_asking()
{
    WorkDir work;
    for (const char* config : {R"({"dry_run": true, "private_key": ""})", R"({"dry_run": "false"})", "{}"}) {
        write_bytes(CONFIG_FILE, config);
        Panel panel(engine_dir_with(QStringLiteral("stand-in")));
        panel.press_start();
        QTRY_COMPARE(panel.status(), QStringLiteral("Bot running."));
        QVERIFY2(panel.dialogs.boxes.empty(), config);
        panel.press_stop();
        QFile::remove(engine_dir_->filePath(QStringLiteral("krv_core")));
    }
}

QTEST_MAIN(EngineControlTest)
#include "test_engine_control.moc"
