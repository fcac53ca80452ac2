/*
 * Turns the JSON that a backtest run printed into plain values, and those values into the text
 * cells of a summary table. read_backtest_report parses the bytes and walks the document through
 * the small reader functions. The first place that breaks the contract throws Refused with its
 * path, which is caught there and returned as the problem, so a half-read result never leaves.
 * summary_rows then runs one cell function a row over the sets. A figure that is absent stays an
 * empty optional through the reading and becomes a dash only when its cell is made.
 */
#include "panel/backtest_report.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

namespace panel {
namespace {

const QString kDash = QStringLiteral("\u2013");
constexpr int kTooltipLines = 20;

// Thrown inside the reader only: the first place the document breaks the contract.
struct Refused {
    QString problem;
};

// Builds the place a refusal names: "sets[1].report" and "trades" give "sets[1].report.trades". An
// empty path is the top level and gives the bare key, with no leading dot.
QString at(const QString& path, const char* key)
{
    return path.isEmpty() ? QString::fromLatin1(key) : path + QLatin1Char('.') + QLatin1String(key);
}

// The pointer goes into the object itself, so it holds only while the document lives unchanged. A
// key that holds null still gives a pointer; callers that take null for absent must test is_null()
// themselves.
const Json* find(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Checks presence only. A null passes here and is refused by the type check that the caller makes
// next.
const Json& required(const Json& object, const QString& path, const char* key)
{
    const Json* value = find(object, key);
    if (!value)
        throw Refused{at(path, key) + QStringLiteral(" is missing")};
    return *value;
}

const Json& object_at(const Json& object, const QString& path, const char* key)
{
    const Json& value = required(object, path, key);
    if (!value.is_object())
        throw Refused{at(path, key) + QStringLiteral(" is not an object")};
    return value;
}

double number_value(const Json& value, const QString& place)
{
    // Whole numbers pass as well as fractions, so 3 and 3.0 read alike; a string "3" is refused.
    if (!value.is_number())
        throw Refused{place + QStringLiteral(" is not a number")};
    return value.get<double>();
}

// Absent or null: empty.
std::optional<double> optional_number(const Json& object, const QString& path, const char* key)
{
    const Json* value = find(object, key);
    if (!value || value->is_null())
        return std::nullopt;
    return number_value(*value, at(path, key));
}

qint64 count_value(const Json& value, const QString& place)
{
    // A value above INT64_MAX does not fit a qint64. It fails here, turns negative in the signed
    // test below and so ends in the refusal.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
        return qint64(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return value.get<std::int64_t>();
    // 12.0, as some writers put whole numbers.
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 9007199254740992 is 2^53: up to there a double holds each whole number exactly, and the
        // cast stays in range. 12.0 gives 12, while 12.5 and -1.0 are refused.
        if (d >= 0 && d <= 9007199254740992.0 && std::trunc(d) == d)
            return qint64(d);
    }
    throw Refused{place + QStringLiteral(" is not a count")};
}

// Hands each item over with its own path, such as "sets[0].curve[2]", so that a refusal inside the
// callback can name it. An absent or null list counts as empty; another type in its place is
// refused.
template <typename Each>
void for_each_item(const Json& object, const QString& path, const char* key, Each each)
{
    const Json* list = find(object, key);
    if (!list || list->is_null())
        return;
    if (!list->is_array())
        throw Refused{at(path, key) + QStringLiteral(" is not a list")};
    for (std::size_t i = 0; i < list->size(); ++i)
        each((*list)[i], at(path, key) + QStringLiteral("[%1]").arg(i));
}

QString text_of(const Json& value)
{
    // Does not refuse other types: a number 7 becomes "7". Strings are taken out directly because
    // dump() would put quotes around them.
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

// Reads one entry of "sets". The four figures with a plain type in SetReport must be there; the
// optional ones may be absent or null, but a wrong type is still refused.
SetReport read_set(const Json& set, const QString& path)
{
    if (!set.is_object())
        throw Refused{path + QStringLiteral(" is not an object")};
    SetReport out;
    if (const Json* name = find(set, "name"))
        out.name = text_of(*name);
    // Something other than an object is passed over here, which leaves the empty object that
    // SetReport starts with.
    if (const Json* changes = find(set, "changes"); changes && changes->is_object())
        out.changes = *changes;
    const QString report_path = at(path, "report");
    const Json& report = object_at(set, path, "report");
    out.trades = count_value(required(report, report_path, "trades"), at(report_path, "trades"));
    out.wins = count_value(required(report, report_path, "wins"), at(report_path, "wins"));
    out.losses = count_value(required(report, report_path, "losses"), at(report_path, "losses"));
    out.profit_sol = number_value(required(report, report_path, "profit_sol"), at(report_path, "profit_sol"));
    out.win_rate = optional_number(report, report_path, "win_rate");
    out.profit_per_trade_sol = optional_number(report, report_path, "profit_per_trade_sol");
    out.profit_factor = optional_number(report, report_path, "profit_factor");
    out.expectancy_sol = optional_number(report, report_path, "expectancy_sol");
    out.max_drawdown_sol = optional_number(report, report_path, "max_drawdown_sol");
    out.best_trade_sol = optional_number(report, report_path, "best_trade_sol");
    out.worst_trade_sol = optional_number(report, report_path, "worst_trade_sol");
    out.average_hold_seconds = optional_number(report, report_path, "average_hold_seconds");
    // An object from reason to count, not a list, so it is walked here; the reason ends the path
    // that a bad count is reported under.
    if (const Json* exits = find(report, "exits"); exits && !exits->is_null()) {
        if (!exits->is_object())
            throw Refused{at(report_path, "exits") + QStringLiteral(" is not an object")};
        for (const auto& [reason, count] : exits->items())
            out.exits.emplace_back(QString::fromStdString(reason),
                                   count_value(count, at(report_path, "exits") + QLatin1Char('.') + QString::fromStdString(reason)));
    }
    for_each_item(report, report_path, "unpriced", [&](const Json& mint, const QString&) { out.unpriced << text_of(mint); });
    for_each_item(report, report_path, "open_at_end", [&](const Json& item, const QString& place) {
        if (!item.is_object())
            throw Refused{place + QStringLiteral(" is not an object")};
        // An entry without a mint is kept with an empty name, so it still counts in the number of
        // open positions.
        const Json* mint = find(item, "mint");
        out.open_at_end.push_back({mint ? text_of(*mint) : QString(), optional_number(item, place, "value_sol"),
                                   optional_number(item, place, "profit_sol")});
    });
    // The curve lies beside "report" in the set, hence path and not report_path. It may be absent
    // as a whole, but a point in it needs both numbers.
    for_each_item(set, path, "curve", [&](const Json& point, const QString& place) {
        if (!point.is_object())
            throw Refused{place + QStringLiteral(" is not an object")};
        out.curve.push_back({number_value(required(point, place, "at"), at(place, "at")),
                             number_value(required(point, place, "profit_sol"), at(place, "profit_sol"))});
    });
    return out;
}

// A cell with no tooltip and no colour.
SummaryCell text_cell(const QString& text)
{
    return {text, {}, 0};
}

QString figure(const std::optional<double>& value, int decimals, const QString& unit = {})
{
    // The unit goes only after a real figure: 61.54 with one decimal and " %" gives "61.5 %", an
    // empty value the dash alone.
    return value ? QString::number(*value, 'f', decimals) + unit : kDash;
}

// With with_sign false the amount is a size and not a gain, as for the drawdown: four decimals, no
// plus and no colour.
SummaryCell sol_cell(const std::optional<double>& sol, bool with_sign = true)
{
    if (!sol)
        return text_cell(kDash);
    if (!with_sign)
        return text_cell(QString::number(*sol, 'f', 4));
    // Coloured as shown: a gain below the last digit reads, and colours, as none.
    const QString text = signed_sol_text(*sol);
    // The sign comes from the text, after rounding: 0.0004 gives "+0.0004" and 1, while 0.00004
    // gives "0.0000" and 0.
    return {text, {}, text.startsWith(QLatin1Char('+')) ? 1 : text.startsWith(QLatin1Char('-')) ? -1 : 0};
}

// The first lines of a list, then how many more.
QString tooltip_lines(const QStringList& lines)
{
    // 25 lines give the first 20 and "… and 5 more"; a list of exactly 20 is shown whole, with no
    // closing line.
    QStringList shown = lines.mid(0, kTooltipLines);
    if (lines.size() > kTooltipLines)
        shown << QStringLiteral("\u2026 and %1 more").arg(lines.size() - kTooltipLines);
    return shown.join(QLatin1Char('\n'));
}

SummaryCell profit_factor_cell(const SetReport& set)
{
    // An empty factor has two readings: wins without a loss show infinity, and a set with no wins
    // shows the dash.
    if (set.profit_factor)
        return text_cell(QString::number(*set.profit_factor, 'f', 2));
    // No losing trade: the gains are over nothing.
    if (set.wins > 0 && set.losses == 0)
        return text_cell(QStringLiteral("\u221E (no losses)"));
    return text_cell(kDash);
}

SummaryCell exits_cell(const SetReport& set)
{
    // Reasons with a count of 0 are dropped, so a report that lists them all at zero shows the
    // dash, as an empty one does.
    QStringList parts;
    for (const auto& [reason, count] : set.exits)
        if (count > 0)
            parts << QStringLiteral("%1 %2").arg(reason).arg(count);
    return text_cell(parts.isEmpty() ? kDash : parts.join(QStringLiteral(" \u00B7 ")));
}

SummaryCell open_at_end_cell(const SetReport& set)
{
    // The cell shows only the count; the positions go into the tooltip, one a line. An empty list
    // gives "0" and an empty tooltip.
    QStringList lines;
    for (const OpenAtEnd& open : set.open_at_end)
        lines << QStringLiteral("%1  value %2 SOL  profit %3 SOL")
                     .arg(open.mint, figure(open.value_sol, 4),
                          open.profit_sol ? signed_sol_text(*open.profit_sol) : kDash);
    return {QString::number(set.open_at_end.size()), tooltip_lines(lines), 0};
}

}  // namespace

// Fills either result or problem, never both. Text that does not parse and a document of the wrong
// shape are caught apart, since only the second has a place to name.
BacktestRead read_backtest_report(const QByteArray& json)
{
    Json document;
    try {
        // The parser must use up the whole range, so empty output, or text after the closing
        // brace, fails here too.
        document = Json::parse(json.constData(), json.constData() + json.size());
    } catch (const Json::exception&) {
        return {std::nullopt, QStringLiteral("it is not one JSON document")};
    }
    try {
        if (!document.is_object())
            throw Refused{QStringLiteral("its top level is not an object")};
        BacktestResult result;
        for_each_item(document, {}, "recordings", [&](const Json& path, const QString&) { result.recordings << text_of(path); });
        result.latency_seconds = optional_number(document, {}, "latency_seconds");
        // "sets" must be there but may be an empty list; whether the number of sets is right is
        // for the caller to check.
        const Json& sets = required(document, {}, "sets");
        if (!sets.is_array())
            throw Refused{QStringLiteral("sets is not a list")};
        for (std::size_t i = 0; i < sets.size(); ++i)
            result.sets.push_back(read_set(sets[i], QStringLiteral("sets[%1]").arg(i)));
        return {std::move(result), {}};
    } catch (const Refused& refused) {
        return {std::nullopt, refused.problem};
    }
}

// Picks the sign after rounding to four decimals: 0.42 gives "+0.4200", -0.15 keeps its own minus,
// and both 0.00004 and -0.00004 give "0.0000".
QString signed_sol_text(double sol)
{
    const QString text = QString::number(sol, 'f', 4);
    // A loss smaller than the last digit reads as none, not as "-0.0000".
    if (text == QLatin1String("-0.0000"))
        return QStringLiteral("0.0000");
    return sol > 0 && text != QLatin1String("0.0000") ? QStringLiteral("+") + text : text;
}

QString hold_text(double seconds)
{
    // Rounded to whole seconds before the unit is chosen, so 59.6 reads "1 min 0 s" and not "60
    // s". Negative times become 0.
    const qint64 s = std::max<qint64>(0, qint64(std::llround(seconds)));
    if (s < 60)
        return QStringLiteral("%1 s").arg(s);
    if (s < 3600)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60);
    // The seconds are dropped, not rounded. 7530 s gives 2 h, then 7530 % 3600 = 330 and 330 / 60
    // = 5, so "2 h 5 min".
    return QStringLiteral("%1 h %2 min").arg(s / 3600).arg(s % 3600 / 60);
}

std::vector<SummaryRow> summary_rows(const BacktestResult& result)
{
    using Cell = std::function<SummaryCell(const SetReport&)>;
    // The order here is the order of the table, and a new row needs only a new entry. The win rate
    // is printed as it came, without scaling, so the report must give it in percent.
    const std::vector<std::pair<QString, Cell>> figures = {
        {QStringLiteral("Trades"), [](const SetReport& s) { return text_cell(QString::number(s.trades)); }},
        {QStringLiteral("Wins / losses"),
         [](const SetReport& s) { return text_cell(QStringLiteral("%1 / %2").arg(s.wins).arg(s.losses)); }},
        {QStringLiteral("Win rate"), [](const SetReport& s) { return text_cell(figure(s.win_rate, 1, QStringLiteral(" %"))); }},
        {QStringLiteral("Profit (SOL)"), [](const SetReport& s) { return sol_cell(s.profit_sol); }},
        {QStringLiteral("Profit / trade (SOL)"), [](const SetReport& s) { return sol_cell(s.profit_per_trade_sol); }},
        {QStringLiteral("Profit factor"), profit_factor_cell},
        {QStringLiteral("Expectancy (SOL)"), [](const SetReport& s) { return sol_cell(s.expectancy_sol); }},
        {QStringLiteral("Max drawdown (SOL)"), [](const SetReport& s) { return sol_cell(s.max_drawdown_sol, false); }},
        {QStringLiteral("Best trade (SOL)"), [](const SetReport& s) { return sol_cell(s.best_trade_sol); }},
        {QStringLiteral("Worst trade (SOL)"), [](const SetReport& s) { return sol_cell(s.worst_trade_sol); }},
        {QStringLiteral("Average hold"),
         [](const SetReport& s) { return text_cell(s.average_hold_seconds ? hold_text(*s.average_hold_seconds) : kDash); }},
        {QStringLiteral("Exits by reason"), exits_cell},
        {QStringLiteral("Unpriced candidates (count)"),
         [](const SetReport& s) { return SummaryCell{QString::number(s.unpriced.size()), tooltip_lines(s.unpriced), 0}; }},
        {QStringLiteral("Open at end (count)"), open_at_end_cell},
    };
    std::vector<SummaryRow> rows;
    // Each row gets one cell a set, in the order of result.sets, so a column is the same set all
    // the way down. With no sets the labels still come, without cells.
    for (const auto& [label, cell] : figures) {
        SummaryRow row{label, {}};
        for (const SetReport& set : result.sets)
            row.cells.push_back(cell(set));
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace panel
