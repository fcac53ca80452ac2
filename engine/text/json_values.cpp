#include "engine/text/json_values.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/text/format.h"

namespace krv {

namespace {

using json = nlohmann::json;

std::string shown(const json& value) {
  std::string text = value.dump();
  return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

[[noreturn]] void refuse(std::string_view what, const char* kind, const json& value) {
  throw std::invalid_argument(std::string(what) + " cannot be read as " + kind + ": " + shown(value));
}

}  // namespace

double to_double(const json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    std::string_view text = text::trim(value.get_ref<const std::string&>());
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && !(plus && text.front() == '-'))
      return out;
  }
  refuse(what, "a number", value);
}

std::int64_t to_integer(const json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      refuse(what, "a whole number", value);
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double x = std::trunc(value.get<double>());
    if (!std::isfinite(x) || x < -9.2e18 || x > 9.2e18) refuse(what, "a whole number", value);
    return static_cast<std::int64_t>(x);
  }
  if (value.is_string()) {
    std::string_view text = text::trim(value.get_ref<const std::string&>());
    bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && !(plus && text.front() == '-'))
      return out;
  }
  refuse(what, "a whole number", value);
}

double to_market_value(const json& value, std::string_view what) {
  // true would read as 1: a price of $1.00 or a dollar of liquidity out of nothing.
  if (value.is_boolean()) refuse(what, "a market figure", value);
  double x = to_double(value, what);
  if (!std::isfinite(x) || x < 0) throw std::invalid_argument(std::string(what) + " is not a finite number of at least 0: " + shown(value));
  return x;
}

std::int64_t to_market_count(const json& value, std::string_view what) {
  if (value.is_boolean()) refuse(what, "a market figure", value);
  std::int64_t n = to_integer(value, what);
  if (n < 0) throw std::invalid_argument(std::string(what) + " is below 0: " + shown(value));
  return n;
}

double to_price(const json& value, std::string_view what) {
  double x = to_market_value(value, what);
  if (!(x > 0)) throw std::invalid_argument(std::string(what) + " is not above 0: " + shown(value));
  return x;
}

const json& object_member(const json& parent, const char* key, std::string_view what) {
  static const json empty = json::object();
  if (!parent.is_object()) throw std::invalid_argument(std::string(what) + ": the enclosing value is not an object");
  auto it = parent.find(key);
  if (it == parent.end()) return empty;
  if (!it->is_object()) throw std::invalid_argument(std::string(what) + " is not an object: " + shown(*it));
  return *it;
}

const json& value_member(const json& parent, const char* key) {
  static const json zero = 0;
  auto it = parent.find(key);
  return it == parent.end() ? zero : *it;
}

}  // namespace krv
