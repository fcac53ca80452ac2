/*
 * Builds one in-memory market out of any number of SQLite recordings, opened read-only.
 * load_recordings goes through the files in the order given; prices, trades and session settings
 * go straight into the result, while pair reads, freeze reads, assessments and creators collect in
 * a Gathered shared by all files. Once the last file is read, gather_candidates joins each
 * assessment with the reads made up to its time, and prices, creator sales and candidates are
 * sorted by time. The join waits until then because a token's reads and its assessment may lie in
 * different files.
 */
#include "engine/replay/recorded_market.h"

#include <algorithm>

#include "engine/base/settings.h"
#include "engine/trade/sqlite.h"

namespace krv::replay {

using json = nlohmann::json;

// The pointer leads into the map, so it holds only while the market lives and the entry is not
// removed. Null means that no usable price was recorded for the mint.
const std::vector<PricePoint>* RecordedMarket::prices_of(const std::string& mint) const {
  auto it = prices.find(mint);
  return it == prices.end() ? nullptr : &it->second;
}

namespace {

// found and authority are kept apart because a read that did not find the mint says nothing about
// its authority; freeze_rejected passes over such reads.
struct FreezeRead {
  double at = 0;
  bool found = false;
  bool authority = false;
};

// The body stays unparsed text, since risk_before parses only the few it gets to while searching
// backwards.
struct PairRead {
  double at = 0;
  std::string body;
};

// What one file adds, per mint, before the candidates are put together.
struct Gathered {
  std::unordered_map<std::string, std::vector<PairRead>> pairs;
  std::unordered_map<std::string, std::vector<FreezeRead>> freezes;
  // An ordered map, so candidates start out in mint order and those assessed at the same moment
  // keep a repeatable order through the stable sort.
  std::map<std::string, std::pair<double, bool>> assessments;  // mint → (at, passed), the first
  std::unordered_map<std::string, std::string> creators;
};

bool has_table(sqlite::Database& db, const char* name) {
  auto q = db.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
  q.bind_all(std::string(name));
  return q.step() && q.int64(0) > 0;
}

void read_sessions(sqlite::Database& db, RecordedMarket& m) {
  auto q = db.prepare("SELECT settings, settings_hash FROM sessions ORDER BY started_at, id");
  while (q.step()) {
    const std::string hash = q.text(1);
    if (std::find(m.settings_hashes.begin(), m.settings_hashes.end(), hash) == m.settings_hashes.end())
      m.settings_hashes.push_back(hash);
    // The hash is noted for every session, but the config comes from the first one that has a
    // usable object. Unreadable settings parse to a discarded value instead of throwing, which
    // fails is_object and leaves the choice to the next session.
    if (!m.session_config.is_null()) continue;
    const auto settings = nlohmann::ordered_json::parse(q.text(0), nullptr, false);
    if (settings.is_object() && settings.contains("config") && settings["config"].is_object())
      m.session_config = settings["config"];
  }
}

// A stream message: a new token (its creator), or a trade (a creator's sale is noted).
void read_stream(const std::string& mint, double at, const std::string& body, RecordedMarket& m, Gathered& g) {
  // A plain text search spares parsing the messages that hold neither word, such as purchases. It
  // may let others through, so txType decides after parsing.
  const bool create = body.find("\"create\"") != std::string::npos;
  const bool sale = body.find("\"sell\"") != std::string::npos;
  if (!create && !sale) return;
  const json message = json::parse(body, nullptr, false);
  if (!message.is_object()) return;
  const auto type = message.find("txType");
  const auto trader = message.find("traderPublicKey");
  // Both fields must be strings before they are used, since get on another type would throw and
  // end the whole load.
  if (type == message.end() || !type->is_string() || trader == message.end() || !trader->is_string()) return;
  if (*type == "create") {
    ++m.tokens_seen;
    g.creators.emplace(mint, trader->get<std::string>());
  } else if (*type == "sell") {
    // A sale counts only if the token's creation was read earlier and the seller is that creator.
    // This is why read_events goes through the rows in time order.
    auto creator = g.creators.find(mint);
    if (creator != g.creators.end() && creator->second == trader->get<std::string>())
      m.creator_sales[mint].push_back(at);
  }
}

void read_events(sqlite::Database& db, RecordedMarket& m, Gathered& g) {
  auto q = db.prepare(
      "SELECT at, kind, mint, body FROM events WHERE kind IN ('stream', 'pair', 'freeze', 'assessment') "
      "AND mint IS NOT NULL AND mint <> '' ORDER BY at, id");
  while (q.step()) {
    const double at = q.real(0);
    const std::string kind = q.text(1);
    std::string mint = q.text(2);
    std::string body = q.text(3);
    if (kind == "stream") {
      read_stream(mint, at, body, m, g);
    } else if (kind == "pair") {
      g.pairs[mint].push_back(PairRead{at, std::move(body)});
    } else if (kind == "freeze") {
      const json read = json::parse(body, nullptr, false);
      // Starts as not found, so a body that cannot be parsed neither clears nor rejects the token.
      // A missing or null authority counts as none.
      FreezeRead f{at, false, false};
      if (read.is_object()) {
        f.found = read.value("found", false);
        f.authority = read.contains("authority") && !read["authority"].is_null();
      }
      g.freezes[mint].push_back(f);
    } else if (kind == "assessment") {
      const json outcome = json::parse(body, nullptr, false);
      const bool passed = outcome.is_object() && outcome.value("passed", false);
      // emplace keeps the first assessment of a mint and ignores later ones.
      g.assessments.emplace(std::move(mint), std::make_pair(at, passed));
    }
    // Zero stands for no event yet; without that case min would keep first_at at 0 for good.
    m.first_at = m.first_at == 0 ? at : std::min(m.first_at, at);
    m.last_at = std::max(m.last_at, at);
  }
}

// In the order written (a day's rows nearly in time order already); each mint's points
// are put in time order once all files are read, which costs far less than SQLite's sort.
void read_prices(sqlite::Database& db, RecordedMarket& m) {
  auto q = db.prepare(
      "SELECT at, mint, price_sol, virtual_tokens, virtual_sol, complete FROM prices ORDER BY id");
  while (q.step()) {
    PricePoint p;
    p.at = q.real(0);
    p.price = q.real(2);
    // A missing reserve becomes 0, which on_curve takes as no curve behind the price.
    p.v_tokens = static_cast<std::uint64_t>(q.optional_int64(3).value_or(0));
    p.v_sol = static_cast<std::uint64_t>(q.optional_int64(4).value_or(0));
    p.complete = q.optional_int64(5).value_or(0) != 0;
    // Written as a negation so that NaN is dropped along with zero and negative prices.
    if (!(p.price > 0)) continue;
    m.prices[q.text(1)].push_back(p);
    m.last_at = std::max(m.last_at, p.at);
  }
}

void read_trades(sqlite::Database& db, RecordedMarket& m) {
  // The trades table is optional, unlike the three that load_recordings insists on.
  if (!has_table(db, "trades")) return;
  auto q = db.prepare(
      "SELECT mint, side, live, decided_at, landed_at, coalesce(reason, ''), coalesce(price_sol, 0) FROM trades "
      "ORDER BY landed_at, id");
  while (q.step())
    m.session_trades.push_back(
        SessionTrade{q.text(0), q.text(1), q.int64(2) != 0, q.real(3), q.real(4), q.text(5), q.real(6)});
}

// The pair the session's assessment used: the last usable one before it (earlier ones
// were empty or unusable, or the assessment would have taken them).
std::optional<TokenRisk> risk_before(const std::vector<PairRead>* pairs, double assessed_at, const std::string& mint,
                                     const Settings& settings) {
  if (!pairs) return std::nullopt;
  for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) {
    // Later reads were unknown to the session and would let hindsight in. With reads at 10, 20 and
    // 30, the one at 20 empty, and an assessment at 25, the search skips 30 and 20 and uses the
    // pair from 10.
    if (it->at > assessed_at) continue;
    const json pair = json::parse(it->body, nullptr, false);
    if (!pair.is_object() || pair.empty()) continue;
    try {
      TokenRisk risk = risk_from_pair(settings, ELITE, mint, pair);
      // The time of the pair read, not of the assessment, which Candidate::assessed_at holds.
      risk.assessed_at = it->at;
      return risk;
    } catch (const std::invalid_argument&) {
    }
  }
  return std::nullopt;
}

// No read found the mint, or the last that did found an authority: never bought.
bool freeze_rejected(const std::vector<FreezeRead>* reads, double assessed_at) {
  if (!reads) return true;
  std::optional<bool> authority;
  // The last read that found the mint decides. If it had an authority at 10, none at 20 and was
  // not found at 25, an assessment at 26 gets false, so the token is not rejected.
  for (const FreezeRead& read : *reads)
    if (read.at <= assessed_at && read.found) authority = read.authority;
  return authority.value_or(true);
}

void gather_candidates(const Gathered& g, RecordedMarket& m) {
  const Settings defaults;  // the figures read from a pair do not depend on the settings
  // Each assessed mint becomes a candidate, even without a usable pair or with a freeze rejection;
  // both are recorded in it and nothing is filtered out here.
  for (const auto& [mint, assessed] : g.assessments) {
    Candidate c;
    c.mint = mint;
    c.assessed_at = assessed.first;
    c.session_passed = assessed.second;
    auto pairs = g.pairs.find(mint);
    c.risk = risk_before(pairs == g.pairs.end() ? nullptr : &pairs->second, c.assessed_at, mint, defaults);
    auto freezes = g.freezes.find(mint);
    c.freeze_rejected = freeze_rejected(freezes == g.freezes.end() ? nullptr : &freezes->second, c.assessed_at);
    m.candidates.push_back(std::move(c));
  }
}

}  // namespace

RecordedMarket load_recordings(const std::vector<std::filesystem::path>& files) {
  RecordedMarket m;
  m.files = files;
  Gathered g;
  for (const std::filesystem::path& file : files) {
    if (!std::filesystem::is_regular_file(file)) throw RecordingError(file.string() + ": no such recording");
    try {
      sqlite::Database db(file.string(), sqlite::Database::Access::ReadOnly);
      if (!has_table(db, "sessions") || !has_table(db, "events") || !has_table(db, "prices"))
        throw RecordingError(file.string() + ": not a recording");
      read_sessions(db, m);
      read_events(db, m, g);
      read_prices(db, m);
      read_trades(db, m);
    } catch (const sqlite::Error& ex) {
      throw RecordingError(file.string() + ": " + ex.what());
    }
  }
  gather_candidates(g, m);
  auto by_time = [](const auto& a, const auto& b) { return a.at < b.at; };
  // Stable, so that prices with the same time keep the order in which they were read.
  for (auto& [mint, points] : m.prices) std::stable_sort(points.begin(), points.end(), by_time);
  for (auto& [mint, times] : m.creator_sales) std::sort(times.begin(), times.end());
  std::stable_sort(m.candidates.begin(), m.candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.assessed_at < b.assessed_at; });
  return m;
}

}  // namespace krv::replay
