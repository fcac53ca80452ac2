// The panel with the real engine: Start shows the engine's records, Stop ends it.
#include "panel/engine_control.h"
#include "panel/main_window.h"
#include "panel_test_support.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QFileInfo>
#include <QTcpServer>
#include <QtTest>

#include <signal.h>

using namespace panel;
using namespace panel_test;

namespace {

// A loopback port where nothing listens, so the engine's stream fails at once.
quint16 dead_port()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// The real engine copied into a folder of its own, and a fresh working folder (the
// current one meanwhile) whose config.json sets a dry run with a stream on a dead port.
struct DryRunSetup {
    explicit DryRunSetup(const QString& engine)
        : engine_copied(QFile::copy(engine, engine_dir.filePath(QStringLiteral("krv_core"))))
    {
        write_bytes(work.file(QStringLiteral("config.json")),
                    QStringLiteral(R"({"dry_run": true, "endpoints": {"pump_ws": "%1"}})").arg(stream).toUtf8());
    }

    QTemporaryDir engine_dir;
    bool engine_copied;
    WorkDir work;
    QString stream = QStringLiteral("ws://127.0.0.1:%1/api/data").arg(dead_port());
};

}  // namespace

class WholeRoadTest : public QObject {
    Q_OBJECT

private slots:
    void start_shows_the_engines_records_and_stop_ends_it();
    void the_sell_button_sells_through_the_running_engine();
};

void WholeRoadTest::start_shows_the_engines_records_and_stop_ends_it()
{
    const QString engine = qEnvironmentVariable("KRV_CORE");
    if (engine.isEmpty())
        QSKIP("KRV_CORE names no engine");
    const DryRunSetup setup(engine);
    QVERIFY(setup.engine_copied);
    const QString& stream = setup.stream;

    RecordingDialogs dialogs;
    BotGUI window(dialogs, setup.engine_dir.path());
    auto* start = window.findChild<QPushButton*>(QStringLiteral("start_btn"));
    auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    QTest::mouseClick(start, Qt::LeftButton);

    QTRY_VERIFY_WITH_TIMEOUT(window.engine_control().process() != nullptr, 10000);
    const qint64 pid = window.engine_control().process()->processId();
    QVERIFY(pid > 0);
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(QStringLiteral("[WS] Error: ")), 15000);
    const QString shown = log->toPlainText();
    QVERIFY(shown.contains(QStringLiteral("[ENGINE] Tuned parameters: MIN_CONF=67.0")));
    QVERIFY(shown.contains(QStringLiteral("Korvane – Mode: DRY RUN")));
    QVERIFY(shown.contains(QStringLiteral("[WS] Connecting to ") + stream));

    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("stop_btn")), Qt::LeftButton);
    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("status_label"))->text(), QStringLiteral("Bot stopped."));
    QTRY_VERIFY_WITH_TIMEOUT(!process_running(pid), 5000);
    QVERIFY(dialogs.boxes.empty());
}

namespace {

// A held position as a confirmed dry-run buy leaves it, written beside a stopped engine.
void hold_in_journal(const QString& file, const QString& mint)
{
    const QString name = QStringLiteral("seed");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        QVERIFY(db.open());
        QSqlQuery q(db);
        QVERIFY2(q.exec(QStringLiteral("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at) "
                                       "VALUES (1, '%1', 100000000, 1700000000, 'confirmed', 1700000000)")
                            .arg(mint)),
                 qPrintable(q.lastError().text()));
        QVERIFY2(q.exec(QStringLiteral("INSERT INTO positions (buy_id, mint, entry_price, sol_spent, opened_at, "
                                       "state, state_at) VALUES (1, '%1', 0.001, 100000000, 1700000000, 'open', "
                                       "1700000000)")
                            .arg(mint)),
                 qPrintable(q.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

}  // namespace

// The Positions tab's Sell reaches the real engine through its control socket: the
// engine sells the position it restored, and the tab then shows it closed.
void WholeRoadTest::the_sell_button_sells_through_the_running_engine()
{
    const QString engine = qEnvironmentVariable("KRV_CORE");
    if (engine.isEmpty())
        QSKIP("KRV_CORE names no engine");
    const DryRunSetup setup(engine);
    QVERIFY(setup.engine_copied);
    const QString& stream = setup.stream;

    RecordingDialogs dialogs;
    dialogs.answer = true;
    BotGUI window(dialogs, setup.engine_dir.path());
    auto* start = window.findChild<QPushButton*>(QStringLiteral("start_btn"));
    auto* stop = window.findChild<QPushButton*>(QStringLiteral("stop_btn"));
    auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    auto* status = window.findChild<QLabel*>(QStringLiteral("status_label"));

    // A first run makes the journal; a position goes in while the engine is stopped.
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(QStringLiteral("[WS] Error: ")), 15000);
    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.engine_control().process() == nullptr, 10000);
    const QString mint = QStringLiteral("7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr");
    hold_in_journal(setup.work.file(QStringLiteral("data/journal-dry.sqlite3")), mint);

    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(QStringLiteral("[POS] Position %1 restored").arg(mint)), 15000);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(setup.work.file(QStringLiteral("data/control.sock"))).exists(), 10000);
    QPushButton* sell = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((sell = window.findChild<QPushButton*>(QStringLiteral("sell_btn"))) != nullptr, 5000);
    QCOMPARE(sell->property("mint").toString(), mint);
    sell->click();

    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("Selling 7GCihg\u2026 (MANUAL)"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(log->toPlainText().contains(QStringLiteral("[DRY-RUN SELL] 7GCihg | reason=MANUAL")), 10000);
    QCOMPARE(dialogs.boxes.size(), size_t(1));
    QCOMPARE(dialogs.boxes[0].kind, QStringLiteral("question"));
    // The next refresh finds it closed: no Sell button is left.
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QPushButton*>(QStringLiteral("sell_btn")) == nullptr, 5000);

    QTest::mouseClick(stop, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(window.engine_control().process() == nullptr, 10000);
}

QTEST_MAIN(WholeRoadTest)
#include "test_whole_road.moc"
