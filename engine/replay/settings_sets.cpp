#include "engine/replay/settings_sets.h"

#include "engine/trade/recording.h"

namespace krv::replay {

using ojson = nlohmann::ordered_json;

namespace {

void require_decision_key(const std::string& key) {
  if (!is_decision_key(key))
    throw SettingsSetError("\"" + key + "\" is no setting a replay decides with (see decision keys in the README)");
}

ojson value_of(const std::string& text) {
  ojson value = ojson::parse(text, nullptr, false);
  if (value.is_discarded() || value.is_object() || value.is_array()) return text;
  return value;
}

std::pair<std::string, std::string> split(const std::string& text, const char* what) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == text.size())
    throw SettingsSetError(std::string(what) + " \"" + text + "\" is not key=value");
  std::string key = text.substr(0, eq);
  require_decision_key(key);
  return {std::move(key), text.substr(eq + 1)};
}

ojson changes_between(const ojson& recorded, const ojson& config) {
  ojson changes = ojson::object();
  for (const auto& [key, value] : config.items())
    if (!recorded.contains(key) || recorded[key] != value) changes[key] = value;
  return changes;
}

}  // namespace

std::pair<std::string, ojson> parse_assignment(const std::string& text) {
  auto [key, value] = split(text, "--set");
  return {key, value_of(value)};
}

std::pair<std::string, std::vector<ojson>> parse_sweep(const std::string& text) {
  auto [key, values] = split(text, "--sweep");
  std::vector<ojson> out;
  std::size_t start = 0;
  for (;;) {
    const auto comma = values.find(',', start);
    const std::string one = values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (one.empty()) throw SettingsSetError("--sweep \"" + text + "\" has an empty value");
    out.push_back(value_of(one));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {key, out};
}

ojson decision_keys_of(const ojson& config) {
  ojson out = ojson::object();
  if (!config.is_object()) return out;
  for (const auto& [key, value] : config.items())
    if (is_decision_key(key)) out[key] = value;
  return out;
}

Settings tuned_settings(const ojson& config) {
  Settings s;
  try {
    s = convert_settings(config);
  } catch (const SettingsError& ex) {
    throw SettingsSetError(ex.what());
  }
  tune_limits(s, ELITE);
  return s;
}

std::vector<SettingsSet> settings_sets(const ojson& recorded_config, const SettingsChoice& choice) {
  const ojson recorded = decision_keys_of(recorded_config);
  std::vector<ojson> bases;
  if (choice.configs.empty()) bases.push_back(recorded);
  for (const ojson& config : choice.configs) {
    ojson base = recorded;
    const ojson chosen = decision_keys_of(config);
    for (const auto& [key, value] : chosen.items()) base[key] = value;
    bases.push_back(std::move(base));
  }
  // Every combination of the sweeps' values, the first sweep varying slowest.
  std::vector<ojson> combinations{ojson::object()};
  for (const auto& [key, values] : choice.sweeps) {
    std::vector<ojson> next;
    for (const ojson& partial : combinations)
      for (const ojson& value : values) {
        ojson more = partial;
        more[key] = value;
        next.push_back(std::move(more));
      }
    combinations = std::move(next);
  }
  std::vector<SettingsSet> sets;
  for (std::size_t b = 0; b < bases.size(); ++b) {
    for (std::size_t c = 0; c < combinations.size(); ++c) {
      SettingsSet set;
      set.name = choice.configs.empty() ? "recorded" : "set " + std::to_string(b + 1);
      if (combinations.size() > 1) set.name += " #" + std::to_string(c + 1);
      set.config = bases[b];
      for (const auto& [key, value] : choice.assignments) set.config[key] = value;
      for (const auto& [key, value] : combinations[c].items()) set.config[key] = value;
      set.changes = changes_between(recorded, set.config);
      try {
        set.settings = tuned_settings(set.config);
      } catch (const SettingsSetError& ex) {
        throw SettingsSetError(set.name + ": " + ex.what());
      }
      sets.push_back(std::move(set));
    }
  }
  return sets;
}

}  // namespace krv::replay
