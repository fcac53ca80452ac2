#pragma once
// The keys of config.json: one table for the engine's conversions and defaults,
// the panel's defaults and editor rows, and config.sample.json.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/json.h"

namespace krv::config {

// How a key's value is read by the engine and entered in the editor.
enum class Kind { Text, Whole, Fraction, Truth };

// Bounds a value must keep; open on a side that has none.
struct Range {
  std::optional<double> min;
  std::optional<double> max;
};

struct Row {
  std::string key;
  // The editor's label (a truth value's is its check box text). Empty: the panel
  // has no field for the key and leaves it as the file has it.
  std::string label;
  Kind kind;
  // The engine's value for an absent key, and the sample file's value.
  Json default_value;
  // Neither program checks a range today: a value that converts is used as it is.
  Range range;
  // What a config.json created by the panel holds instead of default_value.
  std::optional<Json> panel_value;

  bool shown_by_panel() const { return !label.empty(); }
};

// Every key, in the order of a freshly written file.
const std::vector<Row>& rows();

// The row of `key`; throws std::out_of_range for a key outside the table.
const Row& row(std::string_view key);

// Every key with its default: the content of config.sample.json.
Json sample_settings();

// The keys the panel shows, with the values of a config.json that the panel creates.
Json panel_defaults();

}  // namespace krv::config
