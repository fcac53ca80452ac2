// Ordered JSON for config.json: parsing with nlohmann::ordered_json (keeps member
// order, tells whole numbers from fractions) and our own writer for the file's
// exact layout.
#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace panel {

using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same double, with ".0" when it would look
// whole, and exponent form below 1e-4 or from 1e16 on (0.25, 70.0, 5e-05, 1e+16).
std::string format_double(double value);

// The whole value as config.json holds it: two-space indent, one member per line,
// ": " between key and value, keys in object order, non-ASCII as \uXXXX escapes,
// no line feed at the end.
std::string write_config_json(const Json& value);

struct ParsedConfig {
    std::optional<Json> object;  // set when the bytes hold a usable settings object
    QString problem;             // why not, in words for the user
};

// Accepts only UTF-8 without a byte-order mark holding one JSON object.
ParsedConfig parse_config_bytes(const QByteArray& bytes);

}  // namespace panel
