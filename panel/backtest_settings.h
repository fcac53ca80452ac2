// BacktestSettings: up to three sets of the settings a backtest varies, side by side,
// in the config editor's labels and entry forms.
#pragma once

#include "config/keys.h"
#include "panel/settings_store.h"

#include <QStringList>
#include <QWidget>

#include <array>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace panel {

// The keys that decide what is bought and when it is sold, in the form's order: the
// buy, the filters, the limits, the session, the exits, the priority fee.
const std::vector<const krv::config::Row*>& backtest_rows();

class BacktestSettings : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSets = 3;

    explicit BacktestSettings(QWidget* parent = nullptr);

    // Every set's fields from these settings (the panel's defaults where a key is absent).
    void load(const Json& settings);

    // Set 1 always runs; set 2 and 3 when switched on, set 3 only beside set 2, so that the
    // runs' names ("set 1", "set 2", ...) follow the columns. A set switched on for the
    // first time starts as a copy of set 1.
    bool is_on(int set) const;
    void set_on(int set, bool on);
    int sets_on() const;

    struct Read {
        std::vector<Json> sets;  // each switched-on set's values, keyed, in table kinds
        QStringList problems;    // "Set 2: Stop loss (%) must be below 100."
    };
    // The switched-on sets' values, checked as the editor checks them, against `settings`
    // (config.json) for what the form does not show (the fee allowance).
    Read read(const Json& settings) const;

private:
    struct Field {
        const krv::config::Row* row;
        QLineEdit* entry = nullptr;  // or
        QCheckBox* box = nullptr;    // for a truth value
    };
    void switched(int set, bool on);
    void copy_set(int from, int to);
    void show_value(const Field& field, const Json& value);

    std::array<std::vector<Field>, kSets> fields_;
    std::array<QCheckBox*, kSets> on_{};  // none for set 1
    std::array<bool, kSets> filled_{true, false, false};
};

}  // namespace panel
