#pragma once
// The settings a replay runs: the recording's own, or a config file's, with --set
// changes, multiplied out by --sweep. Only the keys that decide buys and exits are
// taken from anywhere; a config file's secrets and addresses are never read.

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/settings.h"

namespace krv::replay {

// A --set or --sweep that cannot be used, or a set whose settings are refused.
struct SettingsSetError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SettingsSet {
  std::string name;
  nlohmann::ordered_json config;   // the decision keys as config.json writes them
  nlohmann::ordered_json changes;  // those that differ from the recording's
  Settings settings;               // converted and tuned with the profile
};

struct SettingsChoice {
  std::vector<nlohmann::ordered_json> configs;  // each a set (none: the recording's own)
  std::vector<std::pair<std::string, nlohmann::ordered_json>> assignments;  // every set
  std::vector<std::pair<std::string, std::vector<nlohmann::ordered_json>>> sweeps;
};

// "key=value": the value as JSON when it reads as JSON (a number, true), else as text.
std::pair<std::string, nlohmann::ordered_json> parse_assignment(const std::string& text);
// "key=v1,v2,…".
std::pair<std::string, std::vector<nlohmann::ordered_json>> parse_sweep(const std::string& text);

// The decision keys of a config file's object (every other key left out).
nlohmann::ordered_json decision_keys_of(const nlohmann::ordered_json& config);

// Converts and tunes `config` as the engine does at its start. Throws SettingsSetError.
Settings tuned_settings(const nlohmann::ordered_json& config);

// Every set, in order: each config (or the recording's), each sweep combination.
std::vector<SettingsSet> settings_sets(const nlohmann::ordered_json& recorded, const SettingsChoice& choice);

}  // namespace krv::replay
