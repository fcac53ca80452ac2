// krv_bench_replay: what a day's recording costs krv_backtest. A synthetic UTC day of
// launches, played by the market sandbox's model (tools/sandbox/lib, ported below) and
// written through the engine's own recording writer (krv::Recording, so the file is the
// real format), is read back with load_recordings and replayed with simulate under the
// recorded settings and looser ones, on one core. It reports:
//  - the file: its size (bytes, bytes a launch) and its rows by table and kind;
//  - load_recordings: its time;
//  - simulate: its time for each set of settings, with what each set traded;
//  - peak memory (getrusage's maxrss) after writing and at the end;
//  - whether load + simulate under the recorded settings takes less than 10 s.
//
// What a session records of one launch, as the engine records it:
//  - the stream's create message, as the sandbox's stream writes it (lib/stream.mjs);
//  - each DexScreener look-up of the engine's plan (dex_lookup_waits of ELITE): "null" until
//    the token's pair shows, then the pair, shaped as the sandbox serves it (lib/market.mjs
//    pairsAt); a token whose pair never shows is looked up six times and left there;
//  - for a token with a pair: the freeze read, the assessment (the engine's own risk model and
//    filters under the session's settings) and its curve followed for record_follow_minutes
//    (30): one read when the follow starts, then one notification a change, that is a trade
//    on the curve, until the follow ends or the curve completes;
//  - one session row with the settings as engine/run/runtime.cpp's recorded_settings writes them.
// The session's own trades (the trades table) are left out: a few hundred rows at most a day.
//
// Usage: krv_bench_replay [--launches N] [--assessed-share F] [--keep FILE]
//   --launches N        tokens made in the day (25,000)
//   --assessed-share F  the share of them whose pair shows within the engine's look-ups (0.2);
//                       the recording's size goes with it, a followed curve being most of it
//   --keep FILE         the day's recording copied there, for krv_backtest
// The file is written under the temporary folder (TMPDIR): a few minutes for a whole day, most
// of it the writer's checkpoints syncing to disk; TMPDIR=/dev/shm writes it faster.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "engine/base/settings.h"
#include "engine/replay/recorded_market.h"
#include "engine/replay/settings_sets.h"
#include "engine/replay/simulation.h"
#include "engine/run/runtime.h"
#include "engine/solana/base58.h"
#include "engine/solana/program_address.h"
#include "engine/trade/assessment.h"
#include "engine/trade/recording.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/sqlite.h"

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- the curve (lib/curve.mjs)
// The Global account's parameters for every new curve, and the fees on the SOL side.
constexpr u64 kInitialVirtualTokens = 1'073'000'000'000'000;
constexpr u64 kInitialVirtualSol = 30'000'000'000;
constexpr u64 kInitialRealTokens = 793'100'000'000'000;
constexpr u64 kTotalSupply = 1'000'000'000'000'000;
constexpr u64 kProtocolFeeBps = 95;
constexpr u64 kCreatorFeeBps = 30;
constexpr u64 kFeeBps = kProtocolFeeBps + kCreatorFeeBps;
constexpr double kLamports = 1e9;
constexpr double kRawUnits = 1e6;

struct Curve {
  u64 virtual_tokens = kInitialVirtualTokens;
  u64 virtual_sol = kInitialVirtualSol;
  u64 real_tokens = kInitialRealTokens;
  bool complete = false;
};

u64 ceil_div(u128 a, u128 b) { return static_cast<u64>((a + b - 1) / b); }
u64 fees_on(u64 lamports) {
  return ceil_div(u128{lamports} * kProtocolFeeBps, 10'000) + ceil_div(u128{lamports} * kCreatorFeeBps, 10'000);
}
// Buying exactly `tokens`: what goes into the curve, rounded up by one in the curve's favour.
u64 buy_sol(const Curve& c, u64 tokens) {
  return static_cast<u64>(u128{tokens} * c.virtual_sol / (c.virtual_tokens - tokens)) + 1;
}
u64 buy_total(const Curve& c, u64 tokens) {
  const u64 sol = buy_sol(c, tokens);
  return sol + fees_on(sol);
}
// The tokens `lamports` buy, the fees out first; never more than the curve holds, nor more
// than their cost allows once the rounding is in.
u64 tokens_for_sol(const Curve& c, u64 lamports) {
  const u64 net = static_cast<u64>(u128{lamports} * 10'000 / (10'000 + kFeeBps));
  u64 tokens = static_cast<u64>(u128{net} * c.virtual_tokens / (c.virtual_sol + net));
  tokens = std::min(tokens, c.real_tokens);
  while (tokens > 0 && buy_total(c, tokens) > lamports) {
    const u64 step = static_cast<u64>(u128{buy_total(c, tokens) - lamports} * c.virtual_tokens / c.virtual_sol) + 1;
    tokens = step >= tokens ? 0 : tokens - step;
  }
  return tokens;
}
u64 sell_sol(const Curve& c, u64 tokens) {
  return static_cast<u64>(u128{tokens} * c.virtual_sol / (c.virtual_tokens + tokens));
}
void bought(Curve& c, u64 tokens, u64 sol) {
  c.virtual_tokens -= tokens;
  c.real_tokens -= tokens;
  c.virtual_sol += sol;
  if (c.real_tokens == 0) c.complete = true;
}
void sold(Curve& c, u64 tokens, u64 sol) {
  c.virtual_tokens += tokens;
  c.real_tokens += tokens;
  c.virtual_sol -= sol;
}
// SOL a whole token (6 decimals).
double price_sol(const Curve& c) {
  return static_cast<double>(c.virtual_sol) / static_cast<double>(c.virtual_tokens) * 1e-3;
}
double completion_price_sol(const Curve& c) {
  const u64 tokens = c.virtual_tokens - c.real_tokens;
  const u128 k = u128{c.virtual_sol} * c.virtual_tokens;
  return static_cast<double>(ceil_div(k, tokens)) / static_cast<double>(tokens) * 1e-3;
}
// The trade that takes the curve to `target` SOL a token: with k held, vTokens = √(k / price).
struct Toward {
  bool buy = true;
  u64 tokens = 0;
};
Toward trade_toward(const Curve& c, double target) {
  const double per_raw = target * 1e3;
  const double k = static_cast<double>(c.virtual_sol) * static_cast<double>(c.virtual_tokens);
  const auto wanted = static_cast<u64>(std::llround(std::sqrt(k / per_raw)));
  if (wanted < c.virtual_tokens) return {true, std::min(c.virtual_tokens - wanted, c.real_tokens)};
  return {false, wanted - c.virtual_tokens};
}

// ---------------------------------------------------------------- the market (lib/traders.mjs)
// Within this of its target a curve gets only small trades either way.
constexpr double kNear = 0.003;
constexpr double kSmallTradeSol[2] = {0.01, 0.1};
// How many traders take a new token from the creator's buy to its starting price.
constexpr int kOpeningTrades[2] = {2, 5};
// The traders a token sees before they start coming back.
constexpr std::size_t kTraders = 24;
// A minute after its path ends a token draws ten times fewer trades.
constexpr double kQuietAfterS = 60;
constexpr double kQuietSlower = 10;
// Milliseconds between two traders' trades on a curve: market.intervalMs's default (lib/scenario.mjs).
constexpr double kIntervalMs[2] = {200, 500};
// USD a SOL: every shipped scenario's solUsd (scenarios/*.json; lib/scenario.mjs's default).
constexpr double kSolUsd = 150;
constexpr std::string_view kWrappedSol = "So11111111111111111111111111111111111111112";

// ---------------------------------------------------------------- the day's tokens (scenarios/*.json)
using Path = std::vector<std::pair<double, double>>;  // [seconds, factor], from factor 1 at 0 s

// The path's factor at `t` (lib/scenario.mjs factorAt): straight lines between points, the last held.
double factor_at(const Path& path, double t) {
  std::pair<double, double> prev{0, 1};
  for (const auto& p : path) {
    if (t <= p.first) {
      if (p.first == prev.first) return p.second;
      return prev.second + (p.second - prev.second) * (t - prev.first) / (p.first - prev.first);
    }
    prev = p;
  }
  return prev.second;
}

// A pair as a scenario gives it (lib/scenario.mjs readPair): the demo's eight shapes.
struct PairShape {
  double liquidity_usd, volume_5m, volume_24h;
  int buys_5m, sells_5m;
};
// scenarios/demo.json: Moon Cat, Rug Dog, Thin Pool, Sleepy Frog, Trap Coin, Bot Swarm, Frozen Pup, Meh Token.
constexpr std::array<PairShape, 8> kDemoPairs{{{25000, 20000, 250000, 40, 12},
                                               {18000, 17000, 120000, 30, 15},
                                               {5000, 20000, 60000, 30, 20},
                                               {15000, 6000, 40000, 8, 5},
                                               {12000, 18000, 60000, 25, 0},
                                               {12000, 18000, 60000, 10, 1},
                                               {22000, 19000, 210000, 30, 14},
                                               {9000, 16000, 30000, 14, 2}}};
// When a token's pair shows after it is made: the shipped scenarios' pairAfter values (0 by default).
constexpr std::array<double, 6> kPairAfter{0, 0, 0.3, 0.5, 1.0, 3.0};
// A frozen mint among tokens with a pair (demo.json's Frozen Pup is one of eight).
constexpr double kFrozenShare = 0.05;

// What a token's price does, after the shipped scenarios' paths.
enum class Kind { Pump, Graduate, Rug, Slide, Riser, Flat };
struct KindShare {
  Kind kind;
  double share;
};
// Of 40 tokens in the shipped scenarios: 10 rise to ×3.8–5.5 in 12 s (Moon Cat, Curve Climber,
// Steady Rise, …), one is bought out of its curve (Graduate), two are dumped by their creator
// (Rug Dog, Creator Rug), three slide to ×0.3 (Slow Slide, …), one rises slowly (Late Bloomer),
// the rest stay where they start.
constexpr std::array<KindShare, 6> kKinds{{{Kind::Pump, 0.15},
                                           {Kind::Graduate, 0.03},
                                           {Kind::Rug, 0.10},
                                           {Kind::Slide, 0.12},
                                           {Kind::Riser, 0.05},
                                           {Kind::Flat, 0.55}}};

struct Token {
  std::string mint, creator, curve_key, signature, name, uri;
  double created_at = 0;
  std::size_t index = 0;
  bool has_pair = false;  // shows on DexScreener within the engine's look-ups, and is assessed
  double pair_after = 0;
  PairShape pair{};
  std::string pair_address;
  bool frozen = false;
  Kind kind = Kind::Flat;
  double start_usd = 0;
  Path path;
  std::vector<std::pair<double, double>> creator_sells;  // [seconds after it is made, fraction]
  // The market on its curve.
  Curve curve;
  u64 creator_held = 0;
  std::vector<std::pair<int, u64>> holders;  // trader → raw tokens held
  int traders = 0;
  double shift = 1;  // what a creator's sale took off the path
  std::optional<double> first_asked;  // the path counts from the engine's first read of its curve
  double follow_until = 0;
  bool followed = false;
  bool done = false;
};

class Rng {
 public:
  explicit Rng(u64 seed) : gen_(seed) {}
  double uniform(double lo = 0, double hi = 1) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  std::string address() {
    std::array<std::uint8_t, 32> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen_());
    return krv::solana::base58_encode(bytes);
  }
  std::string signature() {
    std::array<std::uint8_t, 64> bytes;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen_());
    return krv::solana::base58_encode(bytes);
  }

 private:
  std::mt19937_64 gen_;
};

double round2(double x) { return std::round(x * 100) / 100; }

// A price as DexScreener writes it: plain decimals, never an exponent (lib/market.mjs decimalText).
std::string decimal_text(double x) {
  if (!std::isfinite(x) || x <= 0) return "0";
  const int digits = x >= 1 ? 4 : std::min(20, static_cast<int>(std::ceil(-std::log10(x))) + 4);
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", digits, x);
  std::string text = out;
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

// ---------------------------------------------------------------- the day
class Day {
 public:
  Day(krv::Recording& recording, const krv::Settings& session, Rng& rng, double day_start)
      : rec_(recording), session_(session), rng_(rng), day_start_(day_start) {}

  void plan(std::size_t launches, double assessed_share) {
    // Launches spread over the day, each token's follow ending before midnight: one day file.
    const double last_launch = 86400 - 30 * 60 - 60;
    std::vector<double> times(launches);
    for (double& t : times) t = day_start_ + rng_.uniform(0, last_launch);
    std::sort(times.begin(), times.end());
    tokens_.resize(launches);
    for (std::size_t i = 0; i < launches; ++i) {
      Token& t = tokens_[i];
      t.index = i;
      t.created_at = times[i];
      t.mint = rng_.address();
      t.creator = rng_.address();
      t.curve_key = krv::solana::base58_encode(
          krv::solana::bonding_curve_address(krv::solana::public_key_from_base58(t.mint)));
      t.signature = rng_.signature();
      t.name = "Token " + std::to_string(i + 1);
      t.uri = "https://ipfs.io/ipfs/" + rng_.address();
      t.has_pair = rng_.uniform() < assessed_share;
      if (t.has_pair) plan_market(t);
      push(t.created_at, i, Step::Create);
    }
  }

  void run() {
    double flushed_at = day_start_;
    while (!queue_.empty()) {
      const Event e = queue_.top();
      queue_.pop();
      // The engine writes its queue once a second.
      if (e.at >= flushed_at + 1) {
        rec_.flush();
        flushed_at = std::floor(e.at);
      }
      Token& t = tokens_[e.token];
      switch (e.step) {
        case Step::Create: create(t, e.at); break;
        case Step::Lookup: lookup(t, e.at); break;
        case Step::Tick: tick(t, e.at); break;
        case Step::CreatorSell: creator_sell(t, e.at, e.arg); break;
      }
    }
    rec_.flush();
  }

  std::size_t assessed() const { return assessed_; }
  std::size_t trades() const { return trades_; }
  std::size_t follows_cut() const { return follows_cut_; }

 private:
  enum class Step : std::uint8_t { Create, Lookup, Tick, CreatorSell };
  struct Event {
    double at;
    std::uint64_t seq;
    std::uint32_t token;
    Step step;
    std::uint16_t arg;
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };

  void push(double at, std::size_t token, Step step, std::uint16_t arg = 0) {
    queue_.push(Event{at, seq_++, static_cast<std::uint32_t>(token), step, arg});
  }

  double mono(double at) const { return at - day_start_ + 1000; }  // the steady clock, from the engine's start

  void event(double at, std::string kind, const std::string& mint, std::string body) {
    rec_.add(krv::RecordedEvent{at, mono(at), std::move(kind), mint, std::move(body)});
  }

  void plan_market(Token& t) {
    t.pair = kDemoPairs[static_cast<std::size_t>(rng_.between(0, static_cast<int>(kDemoPairs.size()) - 1))];
    // Each shape scaled, so that the confidences spread around the demo's.
    t.pair.liquidity_usd = std::round(t.pair.liquidity_usd * rng_.uniform(0.7, 1.3));
    t.pair.volume_5m = std::round(t.pair.volume_5m * rng_.uniform(0.7, 1.3));
    t.pair.volume_24h = std::round(t.pair.volume_24h * rng_.uniform(0.7, 1.3));
    t.pair.buys_5m = static_cast<int>(std::lround(t.pair.buys_5m * rng_.uniform(0.7, 1.3)));
    t.pair.sells_5m = static_cast<int>(std::lround(t.pair.sells_5m * rng_.uniform(0.7, 1.3)));
    t.pair_after = kPairAfter[static_cast<std::size_t>(rng_.between(0, static_cast<int>(kPairAfter.size()) - 1))];
    t.pair_address = rng_.address();
    t.frozen = rng_.uniform() < kFrozenShare;
    double pick = rng_.uniform();
    for (const KindShare& k : kKinds) {
      t.kind = k.kind;
      if ((pick -= k.share) < 0) break;
    }
    // Starting prices as the scenarios' tokens have them: 9e-6 to 2.1e-5 USD.
    t.start_usd = rng_.uniform(9e-6, 2.1e-5);
    // A path's seconds stretched up to three times: not every pump takes 12 s.
    const double stretch = rng_.uniform(1, 3);
    switch (t.kind) {
      case Kind::Pump: t.path = {{6 * stretch, 1.8}, {12 * stretch, rng_.uniform(3.8, 5.5)}}; break;
      case Kind::Graduate:
        t.start_usd = 4e-5;
        t.path = {{30 * stretch, 4.5}};
        break;
      case Kind::Rug:
        t.start_usd = 2e-5;
        t.path = {{6, 0.7}, {12, rng_.uniform(0.3, 0.35)}};
        if (rng_.uniform() < 0.5)
          t.creator_sells = {{4, 1}};
        else
          t.creator_sells = {{6, 0.5}, {9, 1}};
        break;
      case Kind::Slide: t.path = {{6 * stretch, 0.7}, {12 * stretch, 0.3}}; break;
      case Kind::Riser: t.path = {{30 * stretch, 1.2}}; break;
      case Kind::Flat: break;
    }
  }

  // The creator's buy on the new curve, then (with a market) the traders who take it to the start.
  void create(Token& t, double at) {
    // SOL the creator's buy puts in: 0.5 to 2.5 by the token's place (lib/scenario.mjs), 5 to 6 for a rug.
    const double creator_sol = t.kind == Kind::Rug && t.has_pair ? rng_.uniform(5, 6) : 0.5 + std::fmod(t.index * 0.37, 2);
    const u64 tokens = tokens_for_sol(t.curve, static_cast<u64>(std::llround(creator_sol * kLamports)));
    const u64 sol = buy_sol(t.curve, tokens);
    const u64 paid = sol + fees_on(sol);
    bought(t.curve, tokens, sol);
    t.creator_held = tokens;
    ojson message;
    message["signature"] = t.signature;
    message["mint"] = t.mint;
    message["traderPublicKey"] = t.creator;
    message["txType"] = "create";
    message["initialBuy"] = static_cast<double>(tokens) / kRawUnits;
    message["solAmount"] = static_cast<double>(paid) / kLamports;
    message["bondingCurveKey"] = t.curve_key;
    const double v_tokens = static_cast<double>(t.curve.virtual_tokens) / kRawUnits;
    const double v_sol = static_cast<double>(t.curve.virtual_sol) / kLamports;
    message["vTokensInBondingCurve"] = v_tokens;
    message["vSolInBondingCurve"] = v_sol;
    message["marketCapSol"] = v_sol / v_tokens * (static_cast<double>(kTotalSupply) / kRawUnits);
    message["name"] = t.name;
    message["symbol"] = "TOKEN";
    message["uri"] = t.uri;
    message["pool"] = "pump";
    event(at, "stream", t.mint, message.dump());

    // The engine's look-ups: its plan's waits from the message on.
    double waited = at;
    for (std::size_t i = 0; i < lookup_waits_.size(); ++i) {
      waited += lookup_waits_[i];
      push(waited, t.index, Step::Lookup);
    }
    if (!t.has_pair) return;
    open(t, at);
    for (std::size_t i = 0; i < t.creator_sells.size(); ++i)
      push(at + t.creator_sells[i].first, t.index, Step::CreatorSell, static_cast<std::uint16_t>(i));
    push(at + next_tick_ms(t, at) / 1000, t.index, Step::Tick);
  }

  // The first traders' buys, up to the path's start.
  void open(Token& t, double at) {
    const Toward want = trade_toward(t.curve, t.start_usd / kSolUsd);
    if (!want.buy || want.tokens == 0) return;
    const int n = rng_.between(kOpeningTrades[0], kOpeningTrades[1]);
    u64 left = want.tokens;
    for (int i = 0; i < n && left > 0; ++i) {
      const u64 part =
          i == n - 1 ? left : static_cast<u64>(u128{left} * static_cast<u64>(std::llround((0.2 + rng_.uniform() * 0.5) * 1000)) / 1000);
      trade(t, at, true, part, t.traders++);
      left -= part;
    }
  }

  double path_usd(const Token& t, double at) const {
    const double base = t.first_asked.value_or(at);
    return t.start_usd * factor_at(t.path, std::max(0.0, at - base));
  }

  double next_tick_ms(Token& t, double at) {
    const double end = (t.path.empty() ? 0 : t.path.back().first) + kQuietAfterS;
    const double quiet = t.first_asked && at - *t.first_asked > end ? kQuietSlower : 1;
    return (kIntervalMs[0] + rng_.uniform() * (kIntervalMs[1] - kIntervalMs[0])) * quiet;
  }

  // One trader's trade: toward the path's price when the curve is off it, else a small one.
  void tick(Token& t, double at) {
    if (t.done || t.curve.complete) return;
    if (t.followed && at >= t.follow_until) {
      t.done = true;  // the recording no longer follows it: nothing more to play
      return;
    }
    const double target = path_usd(t, at) * t.shift / kSolUsd;
    if (target >= completion_price_sol(t.curve)) {
      trade(t, at, true, t.curve.real_tokens, some_trader(t));
    } else if (std::abs(price_sol(t.curve) / target - 1) > kNear) {
      const Toward want = trade_toward(t.curve, target);
      if (want.buy) {
        trade(t, at, true, want.tokens, some_trader(t));
      } else if (!t.holders.empty()) {
        // Only those who hold can sell: the biggest holder, what the path asks or all it has.
        const auto biggest = std::max_element(t.holders.begin(), t.holders.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
        trade(t, at, false, std::min(want.tokens, biggest->second), biggest->first);
      }
    } else {
      const auto lamports = static_cast<u64>(std::llround(rng_.uniform(kSmallTradeSol[0], kSmallTradeSol[1]) * kLamports));
      const u64 tokens = tokens_for_sol(t.curve, lamports);
      if (!t.holders.empty() && rng_.uniform() < 0.5) {
        const auto& [seller, held] = t.holders[static_cast<std::size_t>(rng_.between(0, static_cast<int>(t.holders.size()) - 1))];
        trade(t, at, false, std::min(tokens, held), seller);
      } else {
        trade(t, at, true, tokens, some_trader(t));
      }
    }
    if (!t.curve.complete) push(at + next_tick_ms(t, at) / 1000, t.index, Step::Tick);
  }

  int some_trader(Token& t) {
    if (!t.holders.empty() && (t.holders.size() >= kTraders || rng_.uniform() < 0.5))
      return t.holders[static_cast<std::size_t>(rng_.between(0, static_cast<int>(t.holders.size()) - 1))].first;
    return t.traders++;
  }

  // A trade on the curve now (trader -1: the creator); a followed curve's change is recorded.
  void trade(Token& t, double at, bool buy, u64 tokens, int trader) {
    if (t.curve.complete || tokens == 0) return;
    if (buy) {
      tokens = std::min(tokens, t.curve.real_tokens);
      bought(t.curve, tokens, buy_sol(t.curve, tokens));
    } else {
      sold(t.curve, tokens, sell_sol(t.curve, tokens));
    }
    if (trader < 0) {
      t.creator_held = buy ? t.creator_held + tokens : t.creator_held - tokens;
    } else {
      auto holder = std::find_if(t.holders.begin(), t.holders.end(), [&](const auto& h) { return h.first == trader; });
      if (holder == t.holders.end()) holder = t.holders.insert(t.holders.end(), {trader, 0});
      holder->second = buy ? holder->second + tokens : holder->second - tokens;
      if (holder->second == 0) t.holders.erase(holder);
    }
    ++trades_;
    if (t.followed && at < t.follow_until) note_curve(t, at);
  }

  // The creator sells a share of what it holds; the market does not buy the dump back.
  void creator_sell(Token& t, double at, std::size_t which) {
    if (t.done || t.curve.complete) return;
    const double fraction = std::min(1.0, t.creator_sells[which].second);
    const u64 tokens = static_cast<u64>(u128{t.creator_held} * static_cast<u64>(std::llround(fraction * 1e6)) / 1'000'000);
    const double before = price_sol(t.curve);
    trade(t, at, false, tokens, -1);
    t.shift *= price_sol(t.curve) / before;
  }

  void note_curve(const Token& t, double at) {
    rec_.add(krv::RecordedPrice{at, mono(at), t.mint, "curve", price_sol(t.curve), t.curve.virtual_tokens,
                                t.curve.virtual_sol, t.curve.complete});
  }

  // One DexScreener look-up of the engine's plan; the first that finds the pair assesses it.
  void lookup(Token& t, double at) {
    if (t.followed) return;
    if (!t.has_pair || at < t.created_at + t.pair_after) {
      event(at, "pair", t.mint, "null");
      return;
    }
    const ojson pair = pair_json(t, at);
    event(at, "pair", t.mint, pair.dump());
    // The freeze read at confirmed, then the follow's first read of the curve and the verdict.
    ojson freeze;
    freeze["found"] = true;
    freeze["authority"] = t.frozen ? ojson(t.pair_address) : ojson();
    event(at + 0.05, "freeze", t.mint, freeze.dump());
    const double assessed = at + 0.1;
    t.first_asked = assessed;
    follow(t, assessed);
    krv::TokenRisk risk = krv::risk_from_pair(session_, krv::ELITE, t.mint, nlohmann::json::parse(pair.dump()));
    if (t.frozen) {
      risk.confidence = 0;
      risk.freeze_authority = true;
      risk.reason += " | FREEZE_AUTH_DETECTED";
    }
    ojson outcome;
    outcome["passed"] = !krv::failed_filter(session_, risk);
    outcome["confidence"] = risk.confidence;
    outcome["reason"] = risk.reason;
    event(assessed, "assessment", t.mint, outcome.dump());
    note_curve(t, assessed + 0.05);
    ++assessed_;
  }

  // Its curve followed for record_follow_minutes; with record_follow_max followed already, the
  // oldest follow ends (engine/run/market_feeds.cpp).
  void follow(Token& t, double at) {
    std::erase_if(following_, [&](std::size_t i) { return tokens_[i].follow_until <= at || tokens_[i].curve.complete; });
    if (following_.size() >= static_cast<std::size_t>(session_.RECORD_FOLLOW_MAX)) {
      tokens_[following_.front()].follow_until = at;
      following_.pop_front();
      ++follows_cut_;
    }
    following_.push_back(t.index);
    t.followed = true;
    t.follow_until = at + session_.RECORD_FOLLOW_MINUTES * 60;
  }

  // The pair as the sandbox's DexScreener serves it now (lib/market.mjs pairsAt), at the curve's price.
  ojson pair_json(const Token& t, double at) const {
    const double since = at - (t.created_at + t.pair_after);
    const double price = price_sol(t.curve) * kSolUsd;
    const PairShape& p = t.pair;
    const double liq = round2(p.liquidity_usd);
    const double m5 = round2(p.volume_5m);
    const double h24 = round2(std::max(p.volume_24h, m5));
    const double h1 = round2(std::max(m5, h24 * 0.4));
    const double h6 = round2(std::max(h1, h24 * 0.8));
    auto txns = [&](double k) {
      ojson j;
      j["buys"] = std::lround(p.buys_5m * k);
      j["sells"] = std::lround(p.sells_5m * k);
      return j;
    };
    auto scale = [&](double v) { return m5 > 0 ? v / m5 : 1; };
    const double change = round2((price / t.start_usd - 1) * 100);
    const double fdv = std::round(price * static_cast<double>(kTotalSupply) / kRawUnits);
    ojson j;
    j["chainId"] = "solana";
    j["dexId"] = "pumpswap";
    std::string lower = t.pair_address;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    j["url"] = "https://dexscreener.com/solana/" + lower;
    j["pairAddress"] = t.pair_address;
    j["baseToken"] = {{"address", t.mint}, {"name", t.name}, {"symbol", "TOKEN"}};
    j["quoteToken"] = {{"address", kWrappedSol}, {"name", "Wrapped SOL"}, {"symbol", "SOL"}};
    j["priceNative"] = decimal_text(price / kSolUsd);
    j["priceUsd"] = decimal_text(price);
    j["txns"] = {{"m5", txns(1)}, {"h1", txns(scale(h1))}, {"h6", txns(scale(h6))}, {"h24", txns(scale(h24))}};
    j["volume"] = {{"h24", h24}, {"h6", h6}, {"h1", h1}, {"m5", m5}};
    j["priceChange"] = {{"m5", change}, {"h1", change}, {"h6", change}, {"h24", change}};
    j["liquidity"] = {{"usd", liq}, {"base", std::round(liq / 2 / price)}, {"quote", round2(liq / 2 / kSolUsd)}};
    j["fdv"] = fdv;
    j["marketCap"] = fdv;
    j["pairCreatedAt"] = std::llround((at - since) * 1000);
    j["info"] = {{"imageUrl", "https://dd.dexscreener.com/ds-data/tokens/solana/" + t.mint + ".png"},
                 {"websites", ojson::array()},
                 {"socials", ojson::array()}};
    return j;
  }

  krv::Recording& rec_;
  const krv::Settings& session_;
  Rng& rng_;
  double day_start_;
  std::vector<double> lookup_waits_ = krv::dex_lookup_waits(krv::ELITE);
  std::vector<Token> tokens_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue_;
  std::uint64_t seq_ = 0;
  std::deque<std::size_t> following_;  // followed tokens, oldest first
  std::size_t assessed_ = 0;
  std::size_t trades_ = 0;
  std::size_t follows_cut_ = 0;
};

// ---------------------------------------------------------------- measuring
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU seconds this process has used (user and system): beside the wall time, what a busy
// machine's other work does not inflate.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timer {
  Clock::time_point wall = Clock::now();
  double cpu = cpu_seconds();
  double wall_s() const { return seconds_since(wall); }
  double cpu_s() const { return cpu_seconds() - cpu; }
};

std::string load_average() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "unknown";
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, f) != nullptr;
  std::fclose(f);
  std::string out = read ? text : "unknown";
  // The first three figures: 1, 5 and 15 minutes.
  std::size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = out.find(' ', end + (i > 0));
  return out.substr(0, end);
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "krv_bench_replay: %s\nusage: krv_bench_replay [--launches N] [--assessed-share F] [--keep FILE]\n",
               why.c_str());
  std::exit(2);
}

// The recording's settings: the demo's (scenarios/demo.json: a minimum confidence of 50, 0.25 SOL,
// every hour), the rest config.json's defaults.
const ojson kSessionConfig = {{"dry_run", true},
                              {"buy_amount_sol", 0.25},
                              {"min_confidence_score", 50},
                              {"session_start_hour_utc", 0},
                              {"session_end_hour_utc", 0}};

struct BenchSet {
  const char* name;
  std::vector<std::string> changes;  // --set KEY=VALUE
};
// The recorded settings, and looser ones under which many of the day's tokens are bought.
const std::vector<BenchSet> kSets{
    {"recorded", {}},
    {"loose", {"min_confidence_score=3", "max_trades_per_hour=60", "max_open_positions=20", "max_hold_minutes=10"}},
    {"loosest",
     {"min_confidence_score=0", "min_liquidity_usd=0", "min_volume_5m=0", "max_trades_per_hour=100000",
      "max_open_positions=100000"}},
    {"every rule",
     {"min_confidence_score=0", "min_liquidity_usd=0", "min_volume_5m=0", "max_trades_per_hour=100000",
      "max_open_positions=100000", "trailing_stop_percent=20", "trailing_activation_percent=30",
      "partial_take_profit_percent=50", "partial_take_profit_fraction=0.5", "max_hold_minutes=5"}},
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t launches = 25'000;
  double assessed_share = 0.2;
  std::optional<std::filesystem::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--launches")
        launches = static_cast<std::size_t>(std::stoul(value()));
      else if (arg == "--assessed-share")
        assessed_share = std::stod(value());
      else if (arg == "--keep")
        keep = value();
      else
        usage_error("unknown option " + arg);
    } catch (const std::logic_error&) {
      usage_error(arg + " needs a number");
    }
  }
  if (launches == 0 || !(assessed_share >= 0 && assessed_share <= 1)) usage_error("nothing to record");

  const auto dir = std::filesystem::temp_directory_path() / ("krv-bench-replay-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // 2026-01-15, a Thursday, 00:00 UTC.
  const double day_start = 1768435200;
  const std::filesystem::path file = krv::recording_file(dir, day_start);

  // The session's settings as the engine holds them, tuned with its profile.
  const krv::Settings session = krv::replay::tuned_settings(kSessionConfig);
  const std::string recorded = krv::recorded_settings(session, krv::ELITE);

  std::printf("krv_bench_replay: %zu launches (load average %s); playing and writing the day...\n", launches,
              load_average().c_str());
  std::fflush(stdout);
  // Writing: the day played and queued, written a second at a time as the engine does.
  const auto write_start = Clock::now();
  Rng rng(20260115);
  std::size_t assessed = 0, trades = 0, follows_cut = 0;
  {
    krv::Recording recording(dir);
    recording.start_session(day_start, recorded, krv::settings_hash(recorded));
    Day day(recording, session, rng, day_start);
    day.plan(launches, assessed_share);
    day.run();
    assessed = day.assessed();
    trades = day.trades();
    follows_cut = day.follows_cut();
    if (recording.lost() > 0) {
      std::fprintf(stderr, "krv_bench_replay: %llu rows lost\n", static_cast<unsigned long long>(recording.lost()));
      return 1;
    }
  }  // closed: the WAL is checkpointed into the file
  const double write_s = seconds_since(write_start);
  const long rss_after_write = peak_rss_kb();

  const auto bytes = static_cast<std::uint64_t>(std::filesystem::file_size(file));
  std::map<std::string, std::uint64_t> events_by_kind;
  std::uint64_t sessions = 0, prices = 0, trades_rows = 0;
  {
    krv::sqlite::Database db(file.string(), krv::sqlite::Database::Access::ReadOnly);
    sessions = static_cast<std::uint64_t>(db.query_int64("SELECT count(*) FROM sessions"));
    prices = static_cast<std::uint64_t>(db.query_int64("SELECT count(*) FROM prices"));
    trades_rows = static_cast<std::uint64_t>(db.query_int64("SELECT count(*) FROM trades"));
    auto q = db.prepare("SELECT kind, count(*) FROM events GROUP BY kind ORDER BY kind");
    while (q.step()) events_by_kind[q.text(0)] = static_cast<std::uint64_t>(q.int64(1));
  }
  std::uint64_t events = 0;
  std::string kinds;
  for (const auto& [kind, n] : events_by_kind) {
    events += n;
    kinds += (kinds.empty() ? "" : ", ") + kind + " " + grouped(n);
  }

  std::printf("%zu with a pair and assessed (%.0f %%), %s trades on their curves, %zu follows cut short by "
              "record_follow_max\n",
              assessed, assessed_share * 100, grouped(trades).c_str(), follows_cut);
  std::printf("written in %.1f s through krv::Recording (flushed every recorded second)\n", write_s);
  std::printf("file %s: %s bytes (%s bytes a launch)\n", file.filename().c_str(), grouped(bytes).c_str(),
              grouped(bytes / launches).c_str());
  std::printf("rows: sessions %s, events %s (%s), prices %s (%.0f an assessed token), trades %s\n",
              grouped(sessions).c_str(), grouped(events).c_str(), kinds.c_str(), grouped(prices).c_str(),
              assessed ? static_cast<double>(prices) / static_cast<double>(assessed) : 0.0, grouped(trades_rows).c_str());

  // Reading and replaying, on this one thread.
  const Timer load_timer;
  const krv::replay::RecordedMarket market = krv::replay::load_recordings({file});
  const double load_s = load_timer.wall_s(), load_cpu_s = load_timer.cpu_s();
  std::printf("load_recordings: %.3f s (CPU %.3f s; %zu tokens seen, %zu candidates, %zu mints priced)\n", load_s,
              load_cpu_s, market.tokens_seen, market.candidates.size(), market.prices.size());

  std::printf("simulate, one core:\n");
  double recorded_simulate_s = 0, recorded_simulate_cpu_s = 0;
  for (const BenchSet& set : kSets) {
    krv::replay::SettingsChoice choice;
    for (const std::string& change : set.changes) choice.assignments.push_back(krv::replay::parse_assignment(change));
    const std::vector<krv::replay::SettingsSet> sets = krv::replay::settings_sets(market.session_config, choice);
    const Timer timer;
    const krv::replay::ReplayResult result =
        krv::replay::simulate(market, sets.front().settings, krv::ELITE, krv::replay::ReplayOptions{});
    const double s = timer.wall_s();
    if (set.changes.empty()) {
      recorded_simulate_s = s;
      recorded_simulate_cpu_s = timer.cpu_s();
    }
    std::size_t sales = 0, open = 0;
    for (const auto& t : result.trades) {
      sales += t.sales.size();
      open += t.open ? 1 : 0;
    }
    std::string changes;
    for (const std::string& change : set.changes) changes += (changes.empty() ? "" : " ") + change;
    std::printf("  %-10s %8.3f s  passed %5zu, bought %5zu, sales %5zu, open at the end %zu  (%s)\n", set.name, s,
                result.passed_filters, result.trades.size(), sales, open,
                changes.empty() ? "as recorded" : changes.c_str());
  }
  const long rss_end = peak_rss_kb();
  std::printf("peak RSS: %.1f MB after writing, %.1f MB after loading and replaying\n", rss_after_write / 1024.0,
              rss_end / 1024.0);
  const double total = load_s + recorded_simulate_s;
  std::printf("load + simulate with the recorded settings: %.3f s (CPU %.3f s) – %s 10 s\n", total,
              load_cpu_s + recorded_simulate_cpu_s, total < 10 ? "under" : "NOT under");

  if (keep) {
    std::filesystem::copy_file(file, *keep, std::filesystem::copy_options::overwrite_existing);
    std::printf("recording kept as %s\n", keep->c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
