#pragma once
// Recordings read back into what a replay needs: each assessed token with the pair and
// freeze reads its assessment used, every price seen of each token (with the curve's
// state behind it when there was one), the creators' sales, and the sessions' settings.

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/trade/risk_model.h"

namespace krv::replay {

// A file that is no recording, or that cannot be read.
struct RecordingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PricePoint {
  double at = 0;
  double price = 0;           // SOL a whole token
  std::uint64_t v_tokens = 0;  // the curve's virtual reserves; 0 when the price had no curve behind it
  std::uint64_t v_sol = 0;
  bool complete = false;  // the curve is sold out: the token trades elsewhere from now on
  bool on_curve() const { return v_tokens > 0 && v_sol > 0; }
};

// A token the session assessed: the market figures of the pair it used (the confidence
// is worked out again under each replay's settings) and what the freeze read found.
struct Candidate {
  std::string mint;
  double assessed_at = 0;
  std::optional<TokenRisk> risk;  // none when no usable pair came before the assessment
  bool freeze_rejected = false;   // an authority, or no read found the mint
  bool session_passed = false;    // what the session's own filters said
};

// A trade the session itself made, for the latency a replay assumes and for comparison.
struct SessionTrade {
  std::string mint;
  std::string side;  // buy, sell
  bool live = false;
  double decided_at = 0;
  double landed_at = 0;
  std::string reason;
  double price = 0;  // SOL a token; 0 when not known
};

struct RecordedMarket {
  std::vector<std::filesystem::path> files;
  nlohmann::ordered_json session_config;  // config.json's decision keys of the first session
  std::vector<std::string> settings_hashes;
  std::vector<Candidate> candidates;  // by assessment time
  std::unordered_map<std::string, std::vector<PricePoint>> prices;  // by mint, by time
  std::unordered_map<std::string, std::vector<double>> creator_sales;  // by mint, by time
  std::vector<SessionTrade> session_trades;
  double first_at = 0;
  double last_at = 0;
  std::size_t tokens_seen = 0;

  const std::vector<PricePoint>* prices_of(const std::string& mint) const;
};

// Reads the files (in any order) into one market. Throws RecordingError naming the file.
RecordedMarket load_recordings(const std::vector<std::filesystem::path>& files);

}  // namespace krv::replay
