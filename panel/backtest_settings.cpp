/*
 * Builds a form with the sets side by side, one column a set and one line a key, and reads it back
 * as JSON values. The constructor makes one Field for each key and set in the order of
 * backtest_rows, so the same index means the same key in every set; copying between sets relies on
 * that. Set 1 is always on, while the others have a checkbox whose changes go through switched.
 * read checks the entries of the sets that are on and returns their values together with the
 * problems found.
 */
#include "panel/backtest_settings.h"

#include "config/truth.h"
#include "panel/config_editor.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace panel {

using krv::config::Kind;
using krv::config::Row;

const std::vector<const Row*>& backtest_rows()
{
    // Built on the first call and then kept. It stores addresses, so row() must return references
    // into a table that lasts as long as the program.
    static const std::vector<const Row*> rows = [] {
        std::vector<const Row*> out;
        for (const char* key : {"buy_amount_sol", "min_liquidity_usd", "min_volume_5m", "min_confidence_score",
                                "max_trades_per_hour", "max_open_positions", "session_start_hour_utc",
                                "session_end_hour_utc", "take_profit_percent", "stop_loss_percent",
                                "trailing_stop_percent", "trailing_activation_percent", "max_hold_minutes",
                                "partial_take_profit_percent", "partial_take_profit_fraction", "exit_on_creator_sell",
                                "priority_fee_sol"})
            out.push_back(&krv::config::row(key));
        return out;
    }();
    return rows;
}

namespace {

// Sets count from 0 in the code and from 1 on screen.
QString set_name(int set)
{
    return QStringLiteral("Set %1").arg(set + 1);
}

// The stored value, else the panel's default, else the table's.
Json value_of(const Json& settings, const Row& row)
{
    // A key stored with null counts as stored, so the defaults below are not tried for it.
    if (const auto stored = settings.find(row.key); stored != settings.end())
        return *stored;
    if (const auto fallback = DEFAULT_CONFIG().find(row.key); fallback != DEFAULT_CONFIG().end())
        return *fallback;
    return row.default_value;
}

QString not_parsed_text(Kind kind)
{
    return kind == Kind::Whole ? QStringLiteral("must be a whole number.") : QStringLiteral("must be a number.");
}

}  // namespace

BacktestSettings::BacktestSettings(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("backtest_settings"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(3);
    // The entries right beside their labels; the room left over goes past the last set.
    grid->setColumnStretch(kSets + 1, 1);
    for (int set = 0; set < kSets; ++set) {
        // Set 1 cannot be switched off: it gets a plain label and no box in on_, which is why
        // is_on and set_on treat 0 apart.
        if (set == 0) {
            grid->addWidget(new QLabel(set_name(set), this), 0, 1);
            continue;
        }
        auto* box = new QCheckBox(set_name(set), this);
        box->setObjectName(QStringLiteral("set%1_on").arg(set + 1));
        on_[size_t(set)] = box;
        grid->addWidget(box, 0, set + 1);
    }
    int line = 1;
    for (const Row* row : backtest_rows()) {
        auto* label = new QLabel(QString::fromStdString(row->label), this);
        label->setToolTip(QString::fromStdString(row->key));
        label->setWordWrap(true);
        grid->addWidget(label, line, 0);
        for (int set = 0; set < kSets; ++set) {
            const QString name = QStringLiteral("set%1_%2").arg(set + 1).arg(QString::fromStdString(row->key));
            // Exactly one of box and entry gets filled, by the row's kind. The other methods tell
            // the two sorts of field apart by which pointer is set.
            Field field{row};
            if (row->kind == Kind::Truth) {
                field.box = new QCheckBox(this);
                field.box->setObjectName(name);
                grid->addWidget(field.box, line, set + 1, Qt::AlignCenter);
            }
            else {
                field.entry = new QLineEdit(this);
                field.entry->setObjectName(name);
                field.entry->setFixedWidth(90);
                grid->addWidget(field.entry, line, set + 1);
            }
            fields_[size_t(set)].push_back(field);
        }
        ++line;
    }
    // The boxes start unchecked, and an unchanged box sends no toggled, so the first switched call
    // is made by hand to grey out the fields. The fields must exist by then.
    for (int set = 1; set < kSets; ++set) {
        connect(on_[size_t(set)], &QCheckBox::toggled, this, [this, set](bool on) { switched(set, on); });
        switched(set, false);
    }
    // Fills the sets that are off as well.
    load(DEFAULT_CONFIG());
}

void BacktestSettings::switched(int set, bool on)
{
    // Only the first switching on copies set 1. Later the set keeps what was typed into it, even
    // after being off for a while.
    if (on && !filled_[size_t(set)]) {
        copy_set(0, set);
        filled_[size_t(set)] = true;
    }
    for (const Field& field : fields_[size_t(set)])
        (field.entry ? static_cast<QWidget*>(field.entry) : field.box)->setEnabled(on);
    // Set 3 only beside set 2: the runs are named by their order.
    if (set + 1 < kSets) {
        // Unchecking the next box runs switched for that set in turn, so switching one off also
        // switches off those after it. The chain ends at a box that is already unchecked.
        on_[size_t(set + 1)]->setEnabled(on);
        if (!on)
            on_[size_t(set + 1)]->setChecked(false);
    }
}

void BacktestSettings::show_value(const Field& field, const Json& value)
{
    if (field.box)
        field.box->setChecked(krv::config::is_truthy(value));
    else {
        field.entry->setText(entry_text(value));
        // Shows the start of a value too long for the narrow entry, not its end.
        field.entry->setCursorPosition(0);
    }
}

void BacktestSettings::load(const Json& settings)
{
    for (const auto& set : fields_)
        for (const Field& field : set)
            show_value(field, value_of(settings, *field.row));
}

// Pairs the fields by index and copies the raw text, so an entry that would not parse is copied as
// it stands.
void BacktestSettings::copy_set(int from, int to)
{
    const auto& source = fields_[size_t(from)];
    const auto& target = fields_[size_t(to)];
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i].box)
            target[i].box->setChecked(source[i].box->isChecked());
        else
            target[i].entry->setText(source[i].entry->text());
    }
}

// Set 0 is on without a look at on_, and a number past the last set is off.
bool BacktestSettings::is_on(int set) const
{
    return set == 0 || (set < kSets && on_[size_t(set)]->isChecked());
}

void BacktestSettings::set_on(int set, bool on)
{
    if (set > 0 && set < kSets)
        on_[size_t(set)]->setChecked(on);
}

// Counts the unbroken run from set 1 and stops at the first set that is off. The result is
// therefore also the end of the range that read walks.
int BacktestSettings::sets_on() const
{
    int count = 1;
    while (count < kSets && is_on(count))
        ++count;
    return count;
}

// Gathers the problems of all sets that are on instead of stopping at the first. A set with
// problems is still added, without the refused keys, so positions in sets hold; the caller must
// look at problems before using the values.
BacktestSettings::Read BacktestSettings::read(const Json& settings) const
{
    Read out;
    for (int set = 0; set < sets_on(); ++set) {
        const QString prefix = set_name(set) + QStringLiteral(": ");
        QStringList problems;
        Json values = Json::object();
        for (const Field& field : fields_[size_t(set)]) {
            const Row& row = *field.row;
            if (field.box) {
                values[row.key] = field.box->isChecked();
                continue;
            }
            const QString label = QString::fromStdString(row.label) + QLatin1Char(' ');
            // Trimmed first, so an entry of nothing but spaces counts as empty.
            const QString text = field.entry->text().trimmed();
            if (text.isEmpty()) {
                problems << prefix + label + QStringLiteral("cannot be empty.");
                continue;
            }
            std::optional<Json> value = parse_entry(row.kind, text);
            if (!value) {
                problems << prefix + label + not_parsed_text(row.kind);
                continue;
            }
            // The engine refuses the same values at its start: they can only be mistakes.
            if (const auto problem = krv::config::range_problem(row, value->get<double>())) {
                // The prefix and label go in front, so the message names both the set and the
                // field; the full stop is added here because the range text comes without one.
                problems << prefix + label + QString::fromStdString(*problem) + QLatin1Char('.');
                continue;
            }
            values[row.key] = std::move(*value);
        }
        // Checks between keys need them all, so they wait until each field of the set has given a
        // value.
        if (problems.isEmpty()) {
            // Across keys, against the fee allowance the file holds and the form does not show.
            Json probe = values;
            // Goes into the copy only: the allowance takes part in the check but does not appear
            // among the set's values.
            if (const auto fee = settings.find("fee_allowance_sol"); fee != settings.end())
                probe["fee_allowance_sol"] = *fee;
            for (const QString& problem : mismatches(probe))
                problems << prefix + problem;
        }
        out.problems << problems;
        out.sets.push_back(std::move(values));
    }
    return out;
}

}  // namespace panel
