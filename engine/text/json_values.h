#pragma once
// Reading the values of an outside service's JSON the way the engine's rules want them.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/truth.h"

namespace krv {

// JSON truth, the rule config.json's dry_run follows too.
using config::is_truthy;

// A number as it is (true and false as 1 and 0); text that holds a decimal number is
// converted. Anything else throws std::invalid_argument naming `what`.
double to_double(const nlohmann::json& value, std::string_view what);

// A number truncated toward zero (true and false as 1 and 0); text that holds a whole
// number is converted. Anything else throws std::invalid_argument naming `what`.
std::int64_t to_integer(const nlohmann::json& value, std::string_view what);

// A market figure from a service (dollars, a volume, a count): a number or text that
// holds one, finite and not below zero. Booleans, "inf", "nan" and negatives throw
// std::invalid_argument naming `what`.
double to_market_value(const nlohmann::json& value, std::string_view what);

// A count of a market (buys, sells): a market figure truncated toward zero.
std::int64_t to_market_count(const nlohmann::json& value, std::string_view what);

// A price: a market figure above zero.
double to_price(const nlohmann::json& value, std::string_view what);

// The member `key` of `parent`, which must be an object; an absent member reads as an
// empty object. A member that is present but not an object (null included) throws.
const nlohmann::json& object_member(const nlohmann::json& parent, const char* key, std::string_view what);

// The member `key` of `parent` (an object), or the number 0 when it is absent.
const nlohmann::json& value_member(const nlohmann::json& parent, const char* key);

}  // namespace krv
