#include "engine/replay/simulation.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <deque>
#include <limits>

#include "engine/solana/bonding_curve.h"
#include "engine/solana/transaction.h"
#include "engine/trade/exit_rules.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/trade_bounds.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/valuation.h"

namespace krv::replay {

namespace {

// A state first seen this soon after a decision stands for the state at it: the node
// tells only changes, so a token followed from its assessment on is often first read
// a moment after it.
constexpr double kFillWindowSeconds = 10.0;
constexpr double kSignatureFeeSol = solana::lamports_per_signature / solana::lamports_per_sol;

// The virtual tokens a pump curve holds beyond its real ones: the Global account's
// initial virtual reserves less its initial real ones (1,073,000,000 and 793,100,000
// tokens), which every trade moves together.
constexpr std::uint64_t kVirtualOnlyTokens = 279'900'000'000'000;

// A recorded state of the curve: its virtual reserves, and the real tokens they imply
// (a buy never takes more). Every pump curve has a creator, whose part of the fee it pays.
solana::BondingCurve curve_of(const PricePoint& p) {
  solana::BondingCurve c;
  c.virtual_token_reserves = p.v_tokens;
  c.virtual_sol_reserves = p.v_sol;
  c.real_token_reserves = p.v_tokens > kVirtualOnlyTokens ? p.v_tokens - kVirtualOnlyTokens : 0;
  c.creator = solana::PublicKey{1};
  return c;
}

// The fees a recorded curve's trades pay: the published ones (a recording holds no fee
// configuration of its own).
solana::CurveFeeRates rates_of(const solana::BondingCurve& curve) {
  static const solana::CurveFees published = solana::published_curve_fees();
  return solana::curve_fee_rates(published, curve);
}

// Off its curve a token trades at its price less a pool's fee; the curve's stands for it
// (a pool's is smaller: the replay stays on the safe side).
double no_curve_fee() {
  PricePoint fresh;
  fresh.v_tokens = 1'073'000'000'000'000;
  fresh.v_sol = 30'000'000'000;
  return static_cast<double>(rates_of(curve_of(fresh)).total()) / 10'000;
}

// The trade service's fee on a trade of `sol`, when the trade goes through it.
double service_fee_sol(double sol) {
  return static_cast<double>(service_fee_on(lamports_of(sol))) / solana::lamports_per_sol;
}

std::uint64_t lamports(double sol) { return static_cast<std::uint64_t>(std::llround(sol * solana::lamports_per_sol)); }

// The point a trade landing at `t` fills on: the latest at or before it that `usable`
// takes, else the first within the window after it. Null when there is none.
template <class Usable>
const PricePoint* fill_point(const std::vector<PricePoint>& points, double t, Usable usable) {
  auto after = std::upper_bound(points.begin(), points.end(), t, [](double at, const PricePoint& p) { return at < p.at; });
  for (auto it = after; it != points.begin();) {
    --it;
    if (usable(*it)) return &*it;
  }
  for (auto it = after; it != points.end() && it->at <= t + kFillWindowSeconds; ++it)
    if (usable(*it)) return &*it;
  return nullptr;
}

bool live_curve(const PricePoint& p) { return p.on_curve() && !p.complete; }
bool any_price(const PricePoint& p) { return !p.complete; }

// What selling `tokens` brings at point `p`, in SOL before the network fee: into the
// curve when the point has one (less the trade service's fee when it sells there), else
// at the price less the curve's fee (a pool's fee is smaller; the replay stays on the
// safe side).
double sale_value(const Settings& s, const PricePoint& p, std::uint64_t tokens) {
  if (!p.on_curve()) return static_cast<double>(tokens) / solana::raw_units_per_token * p.price * (1 - no_curve_fee());
  const solana::BondingCurve curve = curve_of(p);
  SaleCosts costs = sale_costs(s, true);
  costs.network_fee = 0;
  return static_cast<double>(net_sale_value(curve, tokens, rates_of(curve), costs)) / solana::lamports_per_sol;
}

std::int64_t utc_hour(double at) {
  const std::time_t t = static_cast<std::time_t>(std::floor(at));
  std::tm utc{};
  gmtime_r(&t, &utc);
  return utc.tm_hour;
}

// The gates a buy passes at `t`, on the replay's own books.
class Books {
 public:
  explicit Books(const Settings& s) : s_(s), limit_(0) {}

  bool open_at(double t, const std::string& mint) {
    if (s_.SESSION_START_HOUR_UTC != s_.SESSION_END_HOUR_UTC &&
        !in_trading_window(s_.SESSION_START_HOUR_UTC, s_.SESSION_END_HOUR_UTC, utc_hour(t)))
      return false;
    if (!limit_.can_trade_now(t, s_.MAX_TRADES_PER_HOUR)) return false;
    std::erase_if(held_until_, [t](const auto& held) { return held.second <= t; });
    if (static_cast<std::int64_t>(held_until_.size()) >= s_.MAX_OPEN_POSITIONS) return false;
    return std::none_of(held_until_.begin(), held_until_.end(), [&](const auto& held) { return held.first == mint; });
  }
  void bought(double t) { limit_.register_trade(t); }
  void hold(const std::string& mint, double until) { held_until_.emplace_back(mint, until); }

 private:
  const Settings& s_;
  TradingState limit_;
  std::vector<std::pair<std::string, double>> held_until_;
};

// A bought position walked along its recorded prices until an exit sells all of it.
class Holding {
 public:
  Holding(const Settings& s, const ReplayOptions& o, const std::vector<PricePoint>& points,
          const std::vector<double>* creator_sales, SimulatedTrade& trade)
      : s_(s), o_(o), rules_(exit_rules_of(s)), points_(points), creator_sales_(creator_sales), t_(trade) {}

  // `bought_on`: the point the buy filled on, which prices a sale until a newer one comes.
  void run(const PricePoint& bought_on, double from, double recording_end) {
    last_ = &bought_on;
    tokens_ = t_.tokens;
    // A dry run counts what the buy brought at the price, without the curve's fee or
    // its move: its exits are decided on that count, the money on the curve's.
    held_ = s_.DRY_RUN ? static_cast<std::uint64_t>(std::llround(s_.BUY_AMOUNT / t_.entry_price * solana::raw_units_per_token))
                       : tokens_;
    cost_ = s_.BUY_AMOUNT;
    auto next = std::upper_bound(points_.begin(), points_.end(), from, [](double at, const PricePoint& p) { return at < p.at; });
    std::size_t creator = first_creator_sale_after(from);
    const double deadline = rules_.max_hold_minutes > 0 ? t_.bought_at + rules_.max_hold_minutes * 60
                                                         : std::numeric_limits<double>::infinity();
    while (tokens_ > 0) {
      const double price_at = next == points_.end() ? std::numeric_limits<double>::infinity() : next->at;
      const double sale_at = creator_sale(creator);
      const double at = std::min({price_at, sale_at, deadline});
      if (!std::isfinite(at) || at > recording_end) break;
      if (at == deadline && deadline < price_at && deadline < sale_at) {
        decide(deadline);
        if (tokens_ > 0) break;  // a time limit with nothing to sell at cannot fire
        continue;
      }
      if (at == sale_at) {
        creator_sold_ = true;
        ++creator;
        decide(sale_at);
        continue;
      }
      see(*next);
      ++next;
    }
    if (tokens_ > 0) {
      t_.open = true;
      t_.closed_at = recording_end;
      t_.last_value = sale_value(s_, *last_, tokens_) - network_fee_sol(s_);
    }
  }

 private:
  std::size_t first_creator_sale_after(double from) const {
    if (!creator_sales_) return 0;
    return static_cast<std::size_t>(std::upper_bound(creator_sales_->begin(), creator_sales_->end(), from) -
                                    creator_sales_->begin());
  }
  // When the creator's `index`th sale came; never when the rule is off.
  double creator_sale(std::size_t index) const {
    if (!rules_.exit_on_creator_sell || !creator_sales_ || index >= creator_sales_->size())
      return std::numeric_limits<double>::infinity();
    return (*creator_sales_)[index];
  }

  void see(const PricePoint& p) {
    if (off_curve_ && p.on_curve()) return;  // a curve it left no longer prices it
    if (p.complete) {
      off_curve_ = true;
      return;
    }
    last_ = &p;
    priced_ = true;
    value_ = sale_value(s_, p, held_);
    peak_ = std::max(peak_, value_);
    decide(p.at);
  }

  void decide(double at) {
    PositionMark mark;
    mark.entry_price = t_.entry_price;
    mark.price = priced_ ? last_->price : 0;
    mark.cost = cost_;
    mark.value = value_;
    mark.peak_value = peak_;
    mark.held_seconds = at - t_.bought_at;
    mark.partial_taken = partial_taken_;
    mark.creator_sold = creator_sold_;
    const Exit exit = decide_exit(rules_, mark);
    if (exit == Exit::None) return;
    sell(exit, at);
  }

  void sell(Exit exit, double decided_at) {
    const double lands_at = decided_at + o_.latency_seconds;
    const PricePoint* fill = o_.latency_seconds > 0 ? fill_point(points_, lands_at, any_price) : last_;
    if (!fill) fill = last_;  // nothing newer: the last price known
    const double fraction = is_partial(exit) ? s_.PARTIAL_TP_FRACTION : 1.0;
    const auto sold = is_partial(exit) ? static_cast<std::uint64_t>(static_cast<double>(tokens_) * fraction) : tokens_;
    SimulatedSale sale;
    sale.at = lands_at;
    sale.reason = std::string(exit_reason(exit));
    // A position never priced since its buy (a time limit) is taken at its entry.
    sale.price = priced_ ? last_->price : t_.entry_price;
    sale.fraction = fraction;
    sale.proceeds = sale_value(s_, *fill, sold) - network_fee_sol(s_);
    t_.sales.push_back(sale);
    // What is kept is scaled as the engine scales it, on its own count.
    const auto held_sold = is_partial(exit) ? static_cast<std::uint64_t>(static_cast<double>(held_) * fraction) : held_;
    const double kept = held_ > 0 ? static_cast<double>(held_ - held_sold) / static_cast<double>(held_) : 0;
    tokens_ -= sold;
    held_ -= held_sold;
    cost_ *= kept;
    peak_ *= kept;
    value_ *= kept;
    partial_taken_ = partial_taken_ || is_partial(exit);
    t_.closed_at = lands_at;
  }

  const Settings& s_;
  const ReplayOptions& o_;
  ExitRules rules_;
  const std::vector<PricePoint>& points_;
  const std::vector<double>* creator_sales_;
  SimulatedTrade& t_;
  std::uint64_t tokens_ = 0;  // what the curve gave for the buy, less what was sold
  std::uint64_t held_ = 0;    // what the engine counts as held, which its exits are decided on
  double cost_ = 0;
  double value_ = 0;
  double peak_ = 0;
  const PricePoint* last_ = nullptr;
  bool priced_ = false;
  bool off_curve_ = false;
  bool partial_taken_ = false;
  bool creator_sold_ = false;
};

// The buy of a candidate that passed: filled on the recorded curve after the delay.
std::optional<SimulatedTrade> buy(const Candidate& c, const std::vector<PricePoint>* points, const Settings& s,
                                  const ReplayOptions& o, const PricePoint*& filled_on) {
  if (!points) return std::nullopt;
  const double lands_at = c.assessed_at + o.latency_seconds;
  SimulatedTrade t;
  t.mint = c.mint;
  t.decided_at = c.assessed_at;
  // A buy goes through the trade service, which takes its fee beside the curve's.
  t.cost = s.BUY_AMOUNT + service_fee_sol(s.BUY_AMOUNT) + network_fee_sol(s);
  const PricePoint* fill = fill_point(*points, lands_at, live_curve);
  if (fill) {
    const solana::BondingCurve curve = curve_of(*fill);
    t.tokens = solana::curve_buy_tokens(curve, lamports(s.BUY_AMOUNT), rates_of(curve));
  } else if ((fill = fill_point(*points, lands_at, any_price))) {
    t.tokens = static_cast<std::uint64_t>(s.BUY_AMOUNT * (1 - no_curve_fee()) / fill->price * solana::raw_units_per_token);
  }
  if (!fill || t.tokens == 0) return std::nullopt;
  filled_on = fill;
  t.bought_at = std::max(lands_at, fill->at);
  // The entry as the engine holds it: a dry run's is the curve's price at the buy; a
  // live one's what the fill cost a token.
  t.entry_price = s.DRY_RUN ? fill->price : t.cost / (static_cast<double>(t.tokens) / solana::raw_units_per_token);
  return t;
}

}  // namespace

double network_fee_sol(const Settings& s) { return kSignatureFeeSol + s.PRIORITY_FEE; }

double SimulatedTrade::proceeds() const {
  double sum = 0;
  for (const SimulatedSale& sale : sales) sum += sale.proceeds;
  return sum;
}

double SimulatedTrade::profit() const { return proceeds() + (open ? last_value : 0) - cost; }

ReplayResult simulate(const RecordedMarket& market, const Settings& s, const EngineProfile& profile,
                      const ReplayOptions& o) {
  ReplayResult result;
  Books books(s);
  for (const Candidate& c : market.candidates) {
    ++result.candidates;
    if (!c.risk) continue;
    TokenRisk risk = *c.risk;
    risk.confidence = c.freeze_rejected ? 0 : risk_confidence(risk, s, profile);
    risk.freeze_authority = c.freeze_rejected;
    if (failed_filter(s, risk)) continue;
    ++result.passed_filters;
    if (!books.open_at(c.assessed_at, c.mint)) continue;
    books.bought(c.assessed_at);
    const std::vector<PricePoint>* points = market.prices_of(c.mint);
    const PricePoint* filled_on = nullptr;
    std::optional<SimulatedTrade> trade = buy(c, points, s, o, filled_on);
    if (!trade) {
      result.unpriced.push_back(c.mint);
      continue;
    }
    const auto creator_sales = market.creator_sales.find(c.mint);
    Holding holding(s, o, *points, creator_sales == market.creator_sales.end() ? nullptr : &creator_sales->second,
                    *trade);
    holding.run(*filled_on, std::max(trade->bought_at, filled_on->at), market.last_at);
    books.hold(c.mint, trade->open ? std::numeric_limits<double>::infinity() : trade->closed_at);
    result.trades.push_back(std::move(*trade));
  }
  return result;
}

std::optional<double> session_latency(const RecordedMarket& market) {
  std::vector<double> delays;
  for (const SessionTrade& t : market.session_trades)
    if (t.live && t.landed_at >= t.decided_at) delays.push_back(t.landed_at - t.decided_at);
  if (delays.empty()) return std::nullopt;
  std::nth_element(delays.begin(), delays.begin() + static_cast<std::ptrdiff_t>(delays.size() / 2), delays.end());
  return delays[delays.size() / 2];
}

}  // namespace krv::replay
