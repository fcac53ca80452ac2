#pragma once
// The keys of config.json: one table for the engine's conversions and defaults,
// the panel's defaults and editor rows, and config.sample.json.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.h"

namespace krv::config {

// How a key's value is read by the engine and entered in the editor. UserIds: Telegram
// user ids, a list of whole numbers or texts of digits, or one text of them separated by commas.
enum class Kind { Text, Whole, Fraction, Truth, UserIds };

// Bounds a value must keep; open on a side that has none. A bound is reached
// by the value unless the side is exclusive.
struct Range {
  std::optional<double> min;
  std::optional<double> max;
  bool min_exclusive = false;
  bool max_exclusive = false;
};

struct Row {
  std::string key;
  // The editor's label (a truth value's is its check box text). Empty: the panel
  // has no field for the key and leaves it as the file has it.
  std::string label;
  Kind kind;
  // The engine's value for an absent key, and the sample file's value.
  Json default_value;
  // Values outside it can only be mistakes: both programs refuse them.
  Range range;
  // What a config.json created by the panel holds instead of default_value.
  std::optional<Json> panel_value;
  // A text that must be one of these (empty: any text).
  std::vector<std::string> choices = {};
  // A secret: the panel masks it, and no record shows it.
  bool secret = false;

  bool shown_by_panel() const { return !label.empty(); }
};

// Why `text` is not one of a text key's choices, or nothing.
std::optional<std::string> choice_problem(const Row& row, const std::string& text);

// Every key, in the order of a freshly written file.
const std::vector<Row>& rows();

// The row of `key`; throws std::out_of_range for a key outside the table.
const Row& row(std::string_view key);

// Why a number cannot be the value of `row`: not finite, or outside its range
// ("must be above 0"); nothing when it can.
std::optional<std::string> range_problem(const Row& row, double value);

// Why a fee allowance cannot go with a buy amount (it would allow more than the buy
// itself), as the end of a sentence that names fee_allowance_sol before it.
std::optional<std::string> fee_allowance_problem(double fee_allowance, double buy_amount);

// The ids of a UserIds value, each as Telegram writes the number ("123456789"), or why
// the value holds something else.
struct UserIdsRead {
  std::vector<std::string> ids;
  std::optional<std::string> problem;  // "\"abc\" is not a Telegram user id (a whole number above 0)"
};
UserIdsRead read_user_ids(const Json& value);

// Every key with its default: the content of config.sample.json.
Json sample_settings();

// The keys the panel shows, with the values of a config.json that the panel creates.
Json panel_defaults();

}  // namespace krv::config
