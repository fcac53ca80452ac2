#include "panel/journal_reader.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#include <atomic>
#include <stdexcept>

namespace panel {
namespace {

// A failed statement, in words for the status text.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QSqlQuery run(QSqlDatabase& db, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql))
        throw ReadError(query.lastError().text().toStdString());
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec())
        throw ReadError(query.lastError().text().toStdString());
    return query;
}

std::optional<double> optional_real(const QVariant& value)
{
    if (value.isNull())
        return std::nullopt;
    return value.toDouble();
}

// Every trade's running sum, thinned evenly to the chart's most points (the last one,
// the realised profit, always kept).
JournalReader::Curve read_curve(QSqlDatabase& db, int version)
{
    // From version 3 the journal keeps each trade's profit in one view, fees and rent counted.
    QSqlQuery query = run(db, version >= 3
        ? QStringLiteral("SELECT closed_at, sum(profit) OVER (ORDER BY closed_at, position_id ROWS UNBOUNDED PRECEDING) "
                         "FROM trade_profits WHERE profit IS NOT NULL ORDER BY closed_at, position_id")
        : QStringLiteral(
        "SELECT p.closed_at, sum(s.sol_received - p.sol_spent) "
        "OVER (ORDER BY p.closed_at, p.id ROWS UNBOUNDED PRECEDING) "
        "FROM positions p JOIN sale_attempts s ON s.position_id = p.id AND s.state = 'confirmed' "
        "AND s.sol_received IS NOT NULL WHERE p.state = 'closed' ORDER BY p.closed_at, p.id"));
    std::vector<ProfitPoint> all;
    while (query.next())
        all.push_back({query.value(0).toDouble(), query.value(1).toLongLong()});
    JournalReader::Curve curve;
    curve.realised_profit = all.empty() ? 0 : all.back().cumulative;
    const std::size_t step = (all.size() + JournalReader::kMostCurvePoints - 1) / JournalReader::kMostCurvePoints;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (step <= 1 || (all.size() - 1 - i) % step == 0)
            curve.points.push_back(all[i]);
    return curve;
}

void read_rows(QSqlDatabase& db, int version, int closed_limit, JournalSnapshot& out,
               JournalReader::Curve& curve)
{
    // Version 1 has no last price yet, and versions before 4 no value.
    const QString last_price = version >= 2 ? QStringLiteral("last_price") : QStringLiteral("NULL");
    const QString last_value = version >= 4 ? QStringLiteral("last_value") : QStringLiteral("NULL");
    QSqlQuery open = run(db, QStringLiteral("SELECT id, mint, state, entry_price, %1, opened_at, sol_spent, %2 "
                                            "FROM positions WHERE state <> 'closed' ORDER BY opened_at, id")
                                 .arg(last_price, last_value));
    while (open.next()) {
        OpenPosition position{open.value(0).toLongLong(), open.value(1).toString(), open.value(2).toString(),
                              optional_real(open.value(3)), optional_real(open.value(4)), open.value(5).toDouble(),
                              open.value(6).toLongLong(), std::nullopt};
        if (!open.value(7).isNull())
            position.value = open.value(7).toLongLong();
        out.open.push_back(std::move(position));
    }

    // From version 4 a trade may have several confirmed sales (a part, then the rest): the
    // journal's view sums them, one row a trade.
    QSqlQuery closed = run(db, version >= 4
        ? QStringLiteral("SELECT p.id, p.mint, p.close_reason, p.opened_at, p.closed_at, p.sol_spent, t.sol_out, t.profit "
                         "FROM positions p LEFT JOIN trade_profits t ON t.position_id = p.id "
                         "WHERE p.state = 'closed' ORDER BY p.closed_at DESC, p.id DESC LIMIT ?")
        : QStringLiteral("SELECT p.id, p.mint, p.close_reason, p.opened_at, p.closed_at, p.sol_spent, "
                         "s.sol_received, %1 FROM positions p LEFT JOIN sale_attempts s "
                         "ON s.position_id = p.id AND s.state = 'confirmed' "
                         "WHERE p.state = 'closed' ORDER BY p.closed_at DESC, p.id DESC LIMIT ?")
              .arg(version >= 3 ? QStringLiteral("(SELECT t.profit FROM trade_profits t WHERE t.position_id = p.id)")
                                : QStringLiteral("NULL")),
        {closed_limit});
    while (closed.next()) {
        ClosedTrade trade{closed.value(0).toLongLong(), closed.value(1).toString(), closed.value(2).toString(),
                          closed.value(3).toDouble(), closed.value(4).toDouble(), closed.value(5).toLongLong(),
                          std::nullopt};
        if (!closed.value(6).isNull())
            trade.sol_out = closed.value(6).toLongLong();
        if (!closed.value(7).isNull())
            trade.journal_profit = closed.value(7).toLongLong();
        out.closed.push_back(std::move(trade));
    }

    QSqlQuery count = run(db, QStringLiteral("SELECT count(*) FROM positions WHERE state = 'closed'"));
    out.closed_count = count.next() ? count.value(0).toLongLong() : 0;

    // The running sum over every trade, however many the table leaves out; read again
    // only when a trade has closed since.
    const qint64 newest_closed_id = out.closed.empty() ? 0 : out.closed.front().id;
    if (curve.closed_count != out.closed_count || curve.newest_closed_id != newest_closed_id) {
        curve = read_curve(db, version);
        curve.closed_count = out.closed_count;
        curve.newest_closed_id = newest_closed_id;
    }
    out.profit_curve = curve.points;
    out.realised_profit = curve.realised_profit;
}

// One read on one connection: the version check, then the rows in one transaction.
JournalSnapshot read_with(QSqlDatabase& db, int closed_limit, JournalReader::Curve& curve)
{
    JournalSnapshot out;
    if (!db.open()) {
        out.status = JournalSnapshot::Status::Unreadable;
        out.problem = db.lastError().text();
        return out;
    }
    try {
        if (!db.transaction())
            throw ReadError(db.lastError().text().toStdString());
        try {
            QSqlQuery version_query = run(db, QStringLiteral("PRAGMA user_version"));
            const int version = version_query.next() ? version_query.value(0).toInt() : 0;
            version_query.finish();
            if (version > JournalReader::kKnownVersion) {
                out.status = JournalSnapshot::Status::Newer;
                out.problem = QStringLiteral("The journal is newer than this panel (schema version %1; this panel "
                                             "reads up to %2). Update the panel to see its trades.")
                                  .arg(version)
                                  .arg(JournalReader::kKnownVersion);
            }
            else if (version < 1) {
                out.status = JournalSnapshot::Status::Missing;  // created, not laid out yet
            }
            else {
                read_rows(db, version, closed_limit, out, curve);
                out.status = JournalSnapshot::Status::Ready;
            }
        }
        catch (...) {
            db.rollback();
            throw;
        }
        db.commit();
    }
    catch (const ReadError& e) {
        out = JournalSnapshot{};
        out.status = JournalSnapshot::Status::Unreadable;
        out.problem = QString::fromStdString(e.what());
    }
    db.close();
    return out;
}

// One connection name per read, removed again afterwards.
JournalSnapshot read_once(const QString& database_name, const QString& options, int closed_limit,
                          JournalReader::Curve& curve)
{
    static std::atomic_int serial{0};
    const QString name = QStringLiteral("krv_journal_%1").arg(serial++);
    JournalSnapshot out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(database_name);
        db.setConnectOptions(options);
        out = read_with(db, closed_limit, curve);
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

}  // namespace

JournalReader::JournalReader(QString path, int closed_limit) : path_(std::move(path)), closed_limit_(closed_limit) {}

JournalSnapshot JournalReader::read()
{
    if (!QFileInfo(path_).isFile())
        return {};
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        JournalSnapshot out;
        out.status = JournalSnapshot::Status::Unreadable;
        out.problem = QStringLiteral("Qt's SQLite driver is not installed (libqt6sql6-sqlite).");
        return out;
    }
    // A short busy timeout: the next refresh tries again.
    JournalSnapshot out = read_once(path_, QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=250"), closed_limit_,
                                     curve_);
    // A WAL file with no -wal and -shm beside it (the engine stopped and tidied up) cannot be
    // opened read-only, since the reader may not create them. With no writer there, it is
    // read as unchanging; a writer that starts meanwhile is seen at the next refresh.
    if (out.status == JournalSnapshot::Status::Unreadable && !QFileInfo::exists(path_ + QStringLiteral("-wal"))) {
        QUrl uri = QUrl::fromLocalFile(QFileInfo(path_).absoluteFilePath());
        uri.setQuery(QStringLiteral("immutable=1"));
        JournalSnapshot retry = read_once(uri.toString(QUrl::FullyEncoded),
                                          QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"), closed_limit_, curve_);
        if (retry.status != JournalSnapshot::Status::Unreadable)
            return retry;
    }
    return out;
}

}  // namespace panel
