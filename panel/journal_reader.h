// JournalReader: the engine's trade journal (SQLite), read for the positions tab.
#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace panel {

struct OpenPosition {
    qint64 id = 0;
    QString mint;
    QString state;  // "open" or "closing"
    std::optional<double> entry_price;
    std::optional<double> last_price;  // the engine's latest monitor price
    double opened_at = 0;              // epoch seconds
    qint64 sol_spent = 0;              // lamports
    // What selling it would bring as the engine last saw it, in lamports (version 4 on).
    std::optional<qint64> value;

    // last price / entry price, when both are known.
    std::optional<double> multiple() const
    {
        if (entry_price && last_price)
            return *last_price / *entry_price;
        return std::nullopt;
    }
};

struct ClosedTrade {
    qint64 id = 0;
    QString mint;
    QString reason;  // "TP", "SL", "EMPTY", …
    double opened_at = 0;
    double closed_at = 0;
    qint64 sol_in = 0;
    // What its confirmed sales brought together (a partial one and the final one, version 4
    // on); none when closed without a sale.
    std::optional<qint64> sol_out;
    // The journal's own profit of the trade (version 3 on: fees of failed attempts and the
    // rent of its closed account counted); none in older journals, which know only the sale.
    std::optional<qint64> journal_profit;
    std::optional<qint64> profit() const
    {
        if (journal_profit)
            return journal_profit;
        if (sol_out)
            return *sol_out - sol_in;
        return std::nullopt;
    }
};

// Realised profit after each trade with a known profit, in closing order.
struct ProfitPoint {
    double at = 0;        // the trade's closing time, epoch seconds
    qint64 cumulative = 0;  // lamports
};

struct JournalSnapshot {
    enum class Status {
        Missing,     // no file yet (or one the engine has not laid out yet)
        Newer,       // a schema this panel does not know
        Unreadable,  // problem says why
        Ready,
    };
    Status status = Status::Missing;
    QString problem;
    std::vector<OpenPosition> open;     // oldest first
    std::vector<ClosedTrade> closed;    // newest first, at most the reader's limit
    qint64 closed_count = 0;            // all closed trades
    qint64 realised_profit = 0;         // lamports, over all trades with a known profit
    std::vector<ProfitPoint> profit_curve;
};

// Each read opens the file read-only, reads in one short transaction and closes it
// again, so the engine (which writes with WAL) is never blocked and no read is held
// open between reads to stop its checkpoints.
class JournalReader {
public:
    // The newest schema version this panel reads.
    static constexpr int kKnownVersion = 6;

    // The chart's points at most; a longer history is thinned evenly, its last point kept.
    static constexpr std::size_t kMostCurvePoints = 1000;

    explicit JournalReader(QString path, int closed_limit = 500);

    const QString& path() const { return path_; }
    // The profit curve is read again only when a trade has closed since the last read:
    // closed trades never change, and the curve goes over all of them.
    JournalSnapshot read();

    // The profit curve as read, its closed trades counted and the newest one named.
    struct Curve {
        qint64 closed_count = -1;
        qint64 newest_closed_id = 0;
        std::vector<ProfitPoint> points;
        qint64 realised_profit = 0;
    };

private:
    QString path_;
    int closed_limit_;
    Curve curve_;
};

}  // namespace panel
