// What krv_backtest prints with --json, read into plain values, and the figures the
// Backtest tab shows for it. No widgets.
#pragma once

#include "panel/settings_store.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace panel {

// The running profit of a set after a trade closed; `at` in seconds since the epoch (UTC).
struct CurvePoint {
    double at = 0;
    double profit_sol = 0;
};

struct OpenAtEnd {
    QString mint;
    std::optional<double> value_sol;
    std::optional<double> profit_sol;
};

// One set's report. The counts and the profit are always there; a figure the program
// left out is empty and shown as a dash. profit_factor is empty too with no losing trade.
struct SetReport {
    QString name;
    Json changes = Json::object();  // the keys the set changed, with their values
    qint64 trades = 0;
    qint64 wins = 0;
    qint64 losses = 0;
    double profit_sol = 0;
    std::optional<double> win_rate;
    std::optional<double> profit_per_trade_sol;
    std::optional<double> profit_factor;
    std::optional<double> expectancy_sol;
    std::optional<double> max_drawdown_sol;
    std::optional<double> best_trade_sol;
    std::optional<double> worst_trade_sol;
    std::optional<double> average_hold_seconds;
    std::vector<std::pair<QString, qint64>> exits;  // by reason, in the report's order
    QStringList unpriced;
    std::vector<OpenAtEnd> open_at_end;
    std::vector<CurvePoint> curve;
};

struct BacktestResult {
    QStringList recordings;
    std::optional<double> latency_seconds;
    std::vector<SetReport> sets;  // in the order of the --config arguments
};

struct BacktestRead {
    std::optional<BacktestResult> result;
    QString problem;  // why not, naming the place ("sets[1].report.trades is not a number")
};

BacktestRead read_backtest_report(const QByteArray& json);

// One cell of the summary: its text, a tooltip with the details (the mints behind a
// count), and the sign of a profit for its colour (0: no colour).
struct SummaryCell {
    QString text;
    QString tooltip;
    int sign = 0;
};

struct SummaryRow {
    QString label;
    std::vector<SummaryCell> cells;  // one a set
};

// The summary table's rows, top to bottom, one cell a set.
std::vector<SummaryRow> summary_rows(const BacktestResult& result);

// "+0.4200", "-0.1500", "0.0000".
QString signed_sol_text(double sol);

// "42 s", "1 min 35 s", "2 h 5 min".
QString hold_text(double seconds);

}  // namespace panel
