// The positions tab on a journal made by a real dry run against the sandbox
// (make_sandbox_journal.mjs), and its Sell button against a stand-in engine.
#include "config/files.h"
#include "panel/engine_commands.h"
#include "panel/main_window.h"
#include "panel/positions_tab.h"
#include "panel/profit_chart.h"
#include "panel_test_support.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableWidget>
#include <QtTest>

#include <algorithm>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>

using namespace panel;
using namespace panel_test;

namespace {

// What a dry-run sale pays the network through Jupiter (a signature and priority_fee_sol's
// 1,000,000 lamports): a position's value and a sale are net of it.
constexpr qint64 kSaleNetworkFee = 1'005'000;

const QString kJournal = QStringLiteral("data/journal-dry.sqlite3");
constexpr int kRefreshWait = 3 * PositionsTab::kRefreshMs;

// What the sandbox run did (run.json) and where its journal is.
struct SandboxRun {
    QString dir;
    QString take_profit, stop_loss, held;  // the mints
    double entry = 0, take_profit_price = 0, stop_loss_price = 0, held_price = 0, buy_amount = 0;

    QString journal() const { return QDir(dir).filePath(QStringLiteral("journal-dry.sqlite3")); }
};

// A read-write connection, as the engine has one.
class Writer {
public:
    explicit Writer(const QString& path) : name_(QStringLiteral("writer_%1").arg(++serial_))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=5000"));
        if (!db.open())
            qFatal("cannot open %s", qPrintable(path));
    }
    ~Writer()
    {
        QSqlDatabase::database(name_).close();
        QSqlDatabase::removeDatabase(name_);
    }
    QVariant exec(const QString& sql)
    {
        QSqlQuery query(QSqlDatabase::database(name_));
        if (!query.exec(sql))
            qFatal("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
        return query.next() ? query.value(0) : QVariant();
    }

private:
    static inline int serial_ = 0;
    QString name_;
};

QString cell(const QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QStringLiteral("<none>");
}

QByteArray file_hash(const QString& path)
{
    return QCryptographicHash::hash(read_bytes(path), QCryptographicHash::Sha256);
}

// The tab with its own answers to the questions it asks.
struct Tab {
    Tab() : tab(dialogs) {}
    QTableWidget* open() const { return tab.findChild<QTableWidget*>(QStringLiteral("open_positions")); }
    QTableWidget* closed() const { return tab.findChild<QTableWidget*>(QStringLiteral("closed_trades")); }
    QLabel* message() const { return tab.findChild<QLabel*>(QStringLiteral("journal_message")); }
    QString summary() const { return tab.findChild<QLabel*>(QStringLiteral("profit_summary"))->text(); }
    QPushButton* sell_button(int row) const { return qobject_cast<QPushButton*>(open()->cellWidget(row, 7)); }
    bool shows_rows() const { return !open()->isHidden() && open()->isVisibleTo(&tab); }

    RecordingDialogs dialogs;
    PositionsTab tab;
};

// The engine's end of the control socket: keeps what each caller sent.
class StandInEngine {
public:
    // answer: written once a whole line has come; empty: never answers.
    explicit StandInEngine(QByteArray answer) : answer_(std::move(answer))
    {
        QDir().mkpath(QStringLiteral("data"));
        QFile::setPermissions(QStringLiteral("data"), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        if (!server_.listen(EngineCommands::socket_path()))
            qFatal("stand-in engine: %s", qPrintable(server_.errorString()));
        QObject::connect(&server_, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* socket = server_.nextPendingConnection()) {
                received.append(QByteArray());
                const qsizetype index = received.size() - 1;
                QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, index] {
                    received[index] += socket->readAll();
                    if (received[index].endsWith('\n') && !answer_.isEmpty()) {
                        socket->write(answer_);
                        socket->flush();
                        socket->disconnectFromServer();
                    }
                });
            }
        });
    }
    QList<QByteArray> received;

private:
    QByteArray answer_;
    QLocalServer server_;
};

}  // namespace

class PositionsTabTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void a_sandbox_run_is_shown();
    void a_journal_in_a_folder_the_panel_cannot_write_is_read();
    void no_journal_yet_then_the_file_appears();
    void a_newer_journal_is_not_read();
    void a_first_version_journal_has_no_last_price();
    void a_trade_sold_in_two_parts_is_one_row_with_both_sales();
    void the_table_takes_the_newest_trades_and_the_sum_all();
    void a_long_history_is_thinned_and_a_new_close_still_counts();
    void a_refresh_picks_up_changes_and_holds_no_read();
    void the_mode_chooses_the_journal();
    void sell_sends_the_line_and_shows_the_answer();
    void a_refused_sell_sends_nothing();
    void sell_without_an_engine_data();
    void sell_without_an_engine();
    void sell_without_an_answer_times_out();
    void sell_from_too_deep_a_folder_says_why();

private:
    // A working directory holding a copy of the run's journal.
    std::unique_ptr<WorkDir> work_with_journal();
    SandboxRun run_;
};

void PositionsTabTest::initTestCase()
{
    run_.dir = qEnvironmentVariable("KRV_SANDBOX_JOURNAL");
    QVERIFY2(!run_.dir.isEmpty(), "KRV_SANDBOX_JOURNAL names the folder make_sandbox_journal.mjs wrote");
    const QJsonObject run = QJsonDocument::fromJson(read_bytes(QDir(run_.dir).filePath(QStringLiteral("run.json")))).object();
    QVERIFY2(!run.isEmpty(), "run.json of the sandbox run");
    run_.take_profit = run[QStringLiteral("take_profit")].toString();
    run_.stop_loss = run[QStringLiteral("stop_loss")].toString();
    run_.held = run[QStringLiteral("held")].toString();
    run_.entry = run[QStringLiteral("entry")].toDouble();
    run_.take_profit_price = run[QStringLiteral("take_profit_price")].toDouble();
    run_.stop_loss_price = run[QStringLiteral("stop_loss_price")].toDouble();
    run_.held_price = run[QStringLiteral("held_price")].toDouble();
    run_.buy_amount = run[QStringLiteral("buy_amount_sol")].toDouble();
    QVERIFY(QFile::exists(run_.journal()));
}

std::unique_ptr<WorkDir> PositionsTabTest::work_with_journal()
{
    auto work = std::make_unique<WorkDir>();
    QDir().mkpath(QStringLiteral("data"));
    if (!QFile::copy(run_.journal(), kJournal))
        qFatal("cannot copy the sandbox journal");
    return work;
}

void PositionsTabTest::a_sandbox_run_is_shown()
{
    const auto work = work_with_journal();
    // The engine stopped: a WAL journal with no -wal or -shm beside it.
    QVERIFY(!QFile::exists(kJournal + QStringLiteral("-wal")));
    const QByteArray before = file_hash(kJournal);
    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(t.tab.snapshot().status, JournalSnapshot::Status::Ready);
    QVERIFY(t.message()->isHidden());

    // The held position, at the price the sandbox gave it last.
    QTableWidget* open = t.open();
    QCOMPARE(open->rowCount(), 1);
    QCOMPARE(cell(open, 0, 0), run_.held);
    QCOMPARE(cell(open, 0, 1), QString::number(run_.entry, 'f', 8));
    QCOMPARE(cell(open, 0, 2), QString::number(run_.held_price, 'f', 8));
    QCOMPARE(cell(open, 0, 3), QStringLiteral("x%1").arg(run_.held_price / run_.entry, 0, 'f', 2));
    // Its value: the holding the buy amount got at the entry, at the last price, less what selling it pays.
    QCOMPARE(cell(open, 0, 4),
             QString::number(run_.buy_amount * run_.held_price / run_.entry - kSaleNetworkFee / 1e9, 'f', 4));
    QVERIFY2(cell(open, 0, 5).endsWith(QLatin1String(" s")) || cell(open, 0, 5).contains(QLatin1String("min")) ||
                 cell(open, 0, 5).contains(QLatin1String(" h")) || cell(open, 0, 5).contains(QLatin1String(" d")),
             qPrintable(cell(open, 0, 5)));
    QCOMPARE(cell(open, 0, 6), QStringLiteral("open"));
    QVERIFY(t.sell_button(0)->isEnabled());

    // Newest first: the stop loss closed after the take profit. Dry-run sales are
    // worth the buy amount times price / entry, less the sale's network fee.
    const qint64 in = qint64(run_.buy_amount * 1e9);
    const qint64 tp_out = qint64(run_.buy_amount * run_.take_profit_price / run_.entry * 1e9 + 0.5) - kSaleNetworkFee;
    const qint64 sl_out = qint64(run_.buy_amount * run_.stop_loss_price / run_.entry * 1e9 + 0.5) - kSaleNetworkFee;
    struct Row {
        QString mint, reason;
        qint64 out;
    } rows[] = {{run_.stop_loss, QStringLiteral("SL"), sl_out}, {run_.take_profit, QStringLiteral("TP"), tp_out}};
    QTableWidget* closed = t.closed();
    QCOMPARE(closed->rowCount(), 2);
    for (int r = 0; r < 2; ++r) {
        const ClosedTrade& trade = t.tab.snapshot().closed[size_t(r)];
        QCOMPARE(trade.mint, rows[r].mint);
        QCOMPARE(cell(closed, r, 0), utc_time_text(trade.opened_at));
        QCOMPARE(cell(closed, r, 1), utc_time_text(trade.closed_at));
        QVERIFY(trade.closed_at >= trade.opened_at);
        QCOMPARE(cell(closed, r, 2), rows[r].mint.left(6) + QStringLiteral("\u2026"));
        QCOMPARE(cell(closed, r, 3), rows[r].reason);
        QCOMPARE(cell(closed, r, 4), sol_text(in));
        QCOMPARE(cell(closed, r, 5), sol_text(rows[r].out));
        QCOMPARE(trade.profit(), std::optional<qint64>(rows[r].out - in));
    }
    QCOMPARE(cell(closed, 0, 5), QStringLiteral("0.0740"));
    QCOMPARE(cell(closed, 0, 6), QStringLiteral("-0.1760"));
    QCOMPARE(cell(closed, 1, 5), QStringLiteral("0.9990"));
    QCOMPARE(cell(closed, 1, 6), QStringLiteral("+0.7490"));
    QVERIFY2(t.summary().startsWith(QStringLiteral("Realised profit: +0.5730 SOL over 2 closed trades")),
             qPrintable(t.summary()));

    // The chart: the running sum at each close, in closing order.
    const QList<QPointF> points = t.tab.findChild<ProfitChart*>()->points();
    QCOMPARE(points.size(), 2);
    QCOMPARE(points[0].x(), t.tab.snapshot().closed[1].closed_at * 1000.0);
    QCOMPARE(points[1].x(), t.tab.snapshot().closed[0].closed_at * 1000.0);
    QCOMPARE(qint64(std::llround(points[0].y() * 1e9)), tp_out - in);
    QCOMPARE(qint64(std::llround(points[1].y() * 1e9)), tp_out - in + sl_out - in);

    // Read, never written (SQLite may leave an empty -wal and an -shm beside it, as any reader does).
    QCOMPARE(file_hash(kJournal), before);
    QCOMPARE(QFileInfo(kJournal + QStringLiteral("-wal")).size(), 0);
}

void PositionsTabTest::a_journal_in_a_folder_the_panel_cannot_write_is_read()
{
    const auto work = work_with_journal();
    // No -wal or -shm can be made there: SQLite refuses a read-only open of a WAL file then.
    ReadOnlyDir data(QStringLiteral("data"));
    if (!data.ok())
        QSKIP("cannot make a folder read-only here");
    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(t.tab.snapshot().status, JournalSnapshot::Status::Ready);
    QCOMPARE(t.open()->rowCount(), 1);
    QCOMPARE(t.closed()->rowCount(), 2);
    QVERIFY(!QFile::exists(kJournal + QStringLiteral("-shm")));
}

void PositionsTabTest::no_journal_yet_then_the_file_appears()
{
    WorkDir work;
    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(t.tab.snapshot().status, JournalSnapshot::Status::Missing);
    QVERIFY(!t.message()->isHidden());
    QVERIFY2(t.message()->text().startsWith(QStringLiteral("No journal yet")), qPrintable(t.message()->text()));
    QVERIFY(!t.shows_rows());
    QVERIFY(!QFile::exists(kJournal));  // looking made nothing

    // The engine starts and writes it: the next refresh shows it.
    QDir().mkpath(QStringLiteral("data"));
    QVERIFY(QFile::copy(run_.journal(), kJournal));
    QTRY_COMPARE_WITH_TIMEOUT(t.tab.snapshot().status, JournalSnapshot::Status::Ready, kRefreshWait);
    QVERIFY(t.message()->isHidden());
    QCOMPARE(t.open()->rowCount(), 1);
    QCOMPARE(t.closed()->rowCount(), 2);
}

void PositionsTabTest::a_newer_journal_is_not_read()
{
    const auto work = work_with_journal();
    {
        Writer writer(kJournal);
        writer.exec(QStringLiteral("PRAGMA user_version = %1").arg(JournalReader::kKnownVersion + 1));
    }
    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(t.tab.snapshot().status, JournalSnapshot::Status::Newer);
    QVERIFY2(t.message()->text().startsWith(QStringLiteral("The journal is newer than this panel")),
             qPrintable(t.message()->text()));
    QVERIFY(!t.shows_rows());
    QVERIFY(t.tab.snapshot().open.empty() && t.tab.snapshot().closed.empty());
}

void PositionsTabTest::a_first_version_journal_has_no_last_price()
{
    const auto work = work_with_journal();
    {
        Writer writer(kJournal);
        writer.exec(QStringLiteral("ALTER TABLE positions DROP COLUMN last_price_at"));
        writer.exec(QStringLiteral("ALTER TABLE positions DROP COLUMN last_price"));
        writer.exec(QStringLiteral("PRAGMA user_version = 1"));
    }
    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(t.tab.snapshot().status, JournalSnapshot::Status::Ready);
    QCOMPARE(cell(t.open(), 0, 0), run_.held);
    QCOMPARE(cell(t.open(), 0, 2), QStringLiteral("\u2013"));
    QCOMPARE(cell(t.open(), 0, 3), QStringLiteral("\u2013"));
    QCOMPARE(t.closed()->rowCount(), 2);
}

void PositionsTabTest::a_trade_sold_in_two_parts_is_one_row_with_both_sales()
{
    const auto work = work_with_journal();
    const qint64 part = 123'000'000;
    {
        // The take profit's trade had sold a part before its final sale (the engine journals
        // each sale as the position closes; this copy is written after the fact).
        Writer writer(kJournal);
        writer.exec(QStringLiteral("DROP TRIGGER sale_attempts_need_closing_position"));
        writer.exec(QStringLiteral("INSERT INTO sale_attempts (position_id, attempt, reason, price, slippage_bps, "
                                   "created_at, state, state_at, sol_received, tokens, partial) "
                                   "SELECT id, 99, 'PARTIAL', 0.002, 0, opened_at + 1, 'confirmed', opened_at + 1, %1, "
                                   "'1000', 1 FROM positions WHERE mint = '%2'")
                        .arg(part)
                        .arg(run_.take_profit));
    }
    const JournalSnapshot before = JournalReader(run_.journal()).read();
    const JournalSnapshot after = JournalReader(kJournal).read();
    QCOMPARE(after.status, JournalSnapshot::Status::Ready);
    QCOMPARE(after.closed.size(), size_t(2));
    const ClosedTrade& tp = after.closed[1];
    QCOMPARE(tp.mint, run_.take_profit);
    const qint64 final_sale = qint64(run_.buy_amount * run_.take_profit_price / run_.entry * 1e9 + 0.5) - kSaleNetworkFee;
    QCOMPARE(tp.sol_out, std::optional<qint64>(final_sale + part));
    QCOMPARE(tp.profit(), std::optional<qint64>(final_sale + part - tp.sol_in));
    QCOMPARE(after.realised_profit, before.realised_profit + part);
}

void PositionsTabTest::the_table_takes_the_newest_trades_and_the_sum_all()
{
    const auto work = work_with_journal();
    {
        // A third trade, closed last and without a sale (its tokens were gone): no SOL out, no profit.
        Writer writer(kJournal);
        writer.exec(QStringLiteral("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at) "
                                   "VALUES (100, 'EmptyMint1111111111111111111111111111111111', 250000000, "
                                   "(SELECT max(closed_at) FROM positions) + 10, 'confirmed', "
                                   "(SELECT max(closed_at) FROM positions) + 10)"));
        writer.exec(QStringLiteral("INSERT INTO positions (buy_id, mint, entry_price, sol_spent, opened_at, state, "
                                   "state_at, closed_at, close_reason) SELECT id, mint, 0.001, sol_amount, created_at, "
                                   "'closed', created_at + 5, created_at + 5, 'EMPTY' FROM buys WHERE id = 100"));
    }
    const JournalSnapshot two = JournalReader(kJournal, 2).read();
    QCOMPARE(two.status, JournalSnapshot::Status::Ready);
    QCOMPARE(two.closed.size(), size_t(2));
    QCOMPARE(two.closed[0].reason, QStringLiteral("EMPTY"));
    QCOMPARE(two.closed[1].mint, run_.stop_loss);
    QCOMPARE(two.closed_count, 3);
    // The sum and the chart go over every trade, the table's limit aside; EMPTY adds nothing.
    const JournalSnapshot all = JournalReader(kJournal).read();
    QCOMPARE(all.closed.size(), size_t(3));
    QCOMPARE(two.realised_profit, all.realised_profit);
    QCOMPARE(two.profit_curve.size(), size_t(2));
    QCOMPARE(two.profit_curve.back().cumulative, all.realised_profit);
    QCOMPARE(two.profit_curve.back().at, all.closed[1].closed_at);

    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(cell(t.closed(), 0, 3), QStringLiteral("EMPTY"));
    QCOMPARE(cell(t.closed(), 0, 5), QStringLiteral("\u2013"));
    QCOMPARE(cell(t.closed(), 0, 6), QStringLiteral("\u2013"));
    QVERIFY2(t.summary().startsWith(QStringLiteral("Realised profit: +0.5730 SOL over 3 closed trades")),
             qPrintable(t.summary()));
}

namespace {

// `count` trades closed after the journal's last one, each at a profit of `profit` lamports.
void close_trades(Writer& writer, int first_id, int count, qint64 profit)
{
    const QString ids = QStringLiteral("WITH RECURSIVE n(i) AS (SELECT %1 UNION ALL SELECT i + 1 FROM n WHERE i < %2) ")
                            .arg(first_id)
                            .arg(first_id + count - 1);
    const QString at = QStringLiteral("(SELECT max(closed_at) FROM positions WHERE state = 'closed') + i");
    writer.exec(ids + QStringLiteral("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at) "
                                     "SELECT i, 'Mint' || i, 250000000, %1, 'confirmed', %1 FROM n").arg(at));
    writer.exec(ids + QStringLiteral("INSERT INTO positions (id, buy_id, mint, entry_price, sol_spent, opened_at, state, "
                                     "state_at) SELECT i, i, 'Mint' || i, 0.001, 250000000, %1, 'closing', %1 FROM n")
                          .arg(at));
    writer.exec(ids + QStringLiteral("INSERT INTO sale_attempts (position_id, attempt, reason, slippage_bps, created_at, "
                                     "state, state_at, sol_received) SELECT i, 1, 'TP', 200, 0, 'confirmed', 0, %1 FROM n")
                          .arg(250000000 + profit));
    writer.exec(QStringLiteral("UPDATE positions SET state = 'closed', closed_at = opened_at + 1, close_reason = 'TP', "
                               "state_at = opened_at + 1 WHERE state = 'closing'"));
}

}  // namespace

void PositionsTabTest::a_long_history_is_thinned_and_a_new_close_still_counts()
{
    const auto work = work_with_journal();
    JournalReader reader(kJournal);
    const qint64 before = reader.read().realised_profit;
    {
        Writer writer(kJournal);
        close_trades(writer, 1000, 4500, 1000000);  // 4,500 trades of +0.001 SOL
    }
    const JournalSnapshot many = reader.read();
    QVERIFY(many.profit_curve.size() <= JournalReader::kMostCurvePoints);
    QVERIFY(many.profit_curve.size() > JournalReader::kMostCurvePoints / 2);
    QCOMPARE(many.realised_profit, before + 4500 * qint64(1000000));
    QCOMPARE(many.profit_curve.back().cumulative, many.realised_profit);
    QVERIFY(std::is_sorted(many.profit_curve.begin(), many.profit_curve.end(),
                           [](const ProfitPoint& a, const ProfitPoint& b) { return a.at < b.at; }));

    // The same reader sees the next close: what it kept of the curve does not hide it.
    {
        Writer writer(kJournal);
        close_trades(writer, 9000, 1, -50000000);
    }
    const JournalSnapshot next = reader.read();
    QCOMPARE(next.closed_count, many.closed_count + 1);
    QCOMPARE(next.realised_profit, many.realised_profit - 50000000);
    QCOMPARE(next.profit_curve.back().cumulative, next.realised_profit);
}

void PositionsTabTest::a_refresh_picks_up_changes_and_holds_no_read()
{
    const auto work = work_with_journal();
    Writer engine(kJournal);  // an engine at work: WAL files beside the journal
    QCOMPARE(engine.exec(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    Tab t;
    t.tab.set_journal_file(kJournal);
    QCOMPARE(t.open()->rowCount(), 1);

    engine.exec(QStringLiteral("UPDATE positions SET last_price = %1 WHERE mint = '%2'")
                    .arg(run_.entry * 3)
                    .arg(run_.held));
    QTRY_COMPARE_WITH_TIMEOUT(cell(t.open(), 0, 3), QStringLiteral("x3.00"), kRefreshWait);
    QVERIFY(t.sell_button(0)->isEnabled());

    // A sale under way: the button waits for it.
    engine.exec(QStringLiteral("UPDATE positions SET state = 'closing', state_at = state_at + 1 WHERE mint = '%1'")
                    .arg(run_.held));
    QTRY_COMPARE_WITH_TIMEOUT(cell(t.open(), 0, 6), QStringLiteral("closing"), kRefreshWait);
    QVERIFY(!t.sell_button(0)->isEnabled());

    // Between refreshes the tab holds nothing open: the engine's checkpoint goes through whole.
    t.tab.refresh();
    Writer checker(kJournal);
    QCOMPARE(checker.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")).toInt(), 0);  // 0: not blocked
}

void PositionsTabTest::the_mode_chooses_the_journal()
{
    const auto work = work_with_journal();
    write_bytes(CONFIG_FILE, R"({"dry_run": true})");
    RecordingDialogs dialogs;
    BotGUI window(dialogs);
    QCOMPARE(window.positions_tab().journal_file(), QStringLiteral("data/journal-dry.sqlite3"));
    QCOMPARE(window.positions_tab().snapshot().closed.size(), size_t(2));

    write_bytes(CONFIG_FILE, R"({"dry_run": false})");
    QVERIFY(window.update_config_labels());
    QCOMPARE(window.positions_tab().journal_file(), QStringLiteral("data/journal.sqlite3"));
    QCOMPARE(window.positions_tab().snapshot().status, JournalSnapshot::Status::Missing);

    // A Sell's outcome shows in the window's status line.
    write_bytes(CONFIG_FILE, R"({"dry_run": true})");
    QVERIFY(window.update_config_labels());
    dialogs.answer = true;
    auto* button = qobject_cast<QPushButton*>(
        window.findChild<QTableWidget*>(QStringLiteral("open_positions"))->cellWidget(0, 7));
    button->click();
    QTRY_COMPARE(window.findChild<QLabel*>(QStringLiteral("status_label"))->text(),
                 QStringLiteral("The engine is not running \u2013 start it to sell."));
}

void PositionsTabTest::sell_sends_the_line_and_shows_the_answer()
{
    const auto work = work_with_journal();
    StandInEngine engine("Selling 3sMSU7\u2026 now.\nReason: manual\n");
    Tab t;
    t.tab.set_journal_file(kJournal);
    QSignalSpy status(&t.tab, &PositionsTab::status_message);
    t.dialogs.answer = true;

    t.sell_button(0)->click();
    QTRY_COMPARE(t.dialogs.boxes.size(), size_t(1));
    QCOMPARE(t.dialogs.boxes[0].kind, QStringLiteral("question"));
    QCOMPARE(t.dialogs.boxes[0].text, QStringLiteral("Sell %1\u2026 now?").arg(run_.held.left(6)));
    QTRY_COMPARE(status.size(), 2);
    QCOMPARE(engine.received, QList<QByteArray>{("/sell " + run_.held + "\n").toUtf8()});
    // Its lines side by side in the one-line status.
    QCOMPARE(status[1][0].toString(), QStringLiteral("Selling 3sMSU7\u2026 now. \u00B7 Reason: manual"));
}

void PositionsTabTest::a_refused_sell_sends_nothing()
{
    const auto work = work_with_journal();
    StandInEngine engine("ok\n");
    Tab t;
    t.tab.set_journal_file(kJournal);
    QSignalSpy status(&t.tab, &PositionsTab::status_message);
    t.dialogs.answer = false;
    t.sell_button(0)->click();
    QTRY_COMPARE(t.dialogs.boxes.size(), size_t(1));
    QTest::qWait(300);
    QVERIFY(engine.received.isEmpty());
    QCOMPARE(status.size(), 0);
}

void PositionsTabTest::sell_without_an_engine_data()
{
    QTest::addColumn<bool>("stale_socket");
    QTest::newRow("no socket") << false;
    QTest::newRow("a socket nobody listens on") << true;
}

void PositionsTabTest::sell_without_an_engine()
{
    QFETCH(bool, stale_socket);
    const auto work = work_with_journal();
    if (stale_socket) {
        // What a killed engine leaves: a socket file bound once, listened on by nobody.
        QVERIFY(QDir().mkpath(QStringLiteral("data")));
        const QByteArray path = QFile::encodeName(EngineCommands::socket_path());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QVERIFY(QFile::exists(EngineCommands::socket_path()));
    }
    Tab t;
    t.tab.set_journal_file(kJournal);
    QSignalSpy status(&t.tab, &PositionsTab::status_message);
    t.dialogs.answer = true;
    t.sell_button(0)->click();
    QTRY_COMPARE(status.size(), 2);
    QCOMPARE(status[1][0].toString(), QStringLiteral("The engine is not running \u2013 start it to sell."));
}

void PositionsTabTest::sell_without_an_answer_times_out()
{
    const auto work = work_with_journal();
    StandInEngine engine("");  // takes the line, never answers
    Tab t;
    t.tab.set_journal_file(kJournal);
    QSignalSpy status(&t.tab, &PositionsTab::status_message);
    t.dialogs.answer = true;
    t.sell_button(0)->click();
    QTRY_COMPARE(engine.received.size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(status.size(), 2, EngineCommands::kTimeoutMs + 3000);
    QCOMPARE(status[1][0].toString(), QStringLiteral("The engine did not answer within 5 s."));
}

void PositionsTabTest::sell_from_too_deep_a_folder_says_why()
{
    WorkDir work;
    const QString deep = QString(100, QLatin1Char('d'));
    QVERIFY(QDir().mkpath(deep));
    QDir::setCurrent(work.file(deep));
    QVERIFY(QFile::encodeName(EngineCommands::socket_path()).size() > 107);
    EngineCommands commands;
    QSignalSpy answered(&commands, &EngineCommands::answered);
    commands.sell(run_.held);
    QTRY_COMPARE(answered.size(), 1);
    QCOMPARE(answered[0][0].toString(), run_.held);
    const QString text = answered[0][1].toString();
    QVERIFY2(text.contains(QStringLiteral("longer than the 107 bytes")) && text.contains(EngineCommands::socket_path()),
             qPrintable(text));
}

QTEST_MAIN(PositionsTabTest)
#include "test_positions_tab.moc"
