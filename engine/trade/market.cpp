#include "engine/trade/market.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>

#include "engine/base/log.h"
#include "engine/base/clock.h"
#include "engine/base/tasks.h"
#include "engine/services/dexscreener.h"
#include "engine/services/jupiter.h"
#include "engine/solana/base58.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"
#include "engine/solana/pump_fees.h"
#include "engine/solana/rpc_client.h"
#include "engine/text/format.h"
#include "engine/text/json_values.h"
#include "engine/trade/engine.h"
#include "engine/trade/recording.h"
#include "engine/trade/failures.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/valuation.h"

namespace krv {

namespace asio = boost::asio;

asio::awaitable<std::optional<nlohmann::json>> fetch_dex_data(Engine& e, const std::string& mint) {
  auto pair =
      co_await or_warning(e.log, "[DEX] Error fetching DexScreener for " + mint + ": ", e.dex.most_liquid_pair(mint));
  // The pair the assessment judges (null: none yet), as the service gave it.
  if (pair && !pair->is_null()) e.recording.note("pair", mint, pair->dump(), e.clock.now());
  if (pair && pair->is_null()) co_return std::nullopt;
  co_return pair;
}

asio::awaitable<std::optional<double>> get_price(Engine& e, const std::string& mint) {
  co_return co_await or_warning(e.log, "[PRICE] Failed to fetch price for " + mint + ": ", e.jupiter.price(mint));
}

namespace {

// A pair's usable price under `field` (text or number), or nothing.
std::optional<double> pair_price(const nlohmann::json& pair, const char* field) {
  if (!pair.is_object()) return std::nullopt;
  auto it = pair.find(field);
  if (it == pair.end()) return std::nullopt;
  try {
    return to_price(*it, field);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The address of a pair's token under `side` ("baseToken", "quoteToken"), or empty.
std::string pair_token(const nlohmann::json& pair, const char* side) {
  const auto token = pair.find(side);
  if (token == pair.end() || !token->is_object()) return {};
  const auto address = token->find("address");
  return address != token->end() && address->is_string() ? address->get<std::string>() : std::string();
}

}  // namespace

std::optional<double> pair_price_usd(const nlohmann::json& pair) { return pair_price(pair, "priceUsd"); }

std::optional<double> pair_price_sol(const nlohmann::json& pair, const std::string& mint, double sol_usd) {
  if (!pair.is_object() || pair_token(pair, "baseToken") != mint) return std::nullopt;
  // priceNative is the base token in the pair's quote: SOL only when the quote is wrapped SOL.
  if (pair_token(pair, "quoteToken") == solana::wrapped_sol_mint) return pair_price(pair, "priceNative");
  if (!sane_sol_usd(sol_usd)) return std::nullopt;
  const std::optional<double> usd = pair_price_usd(pair);
  if (!usd) return std::nullopt;
  return *usd / sol_usd;
}

namespace {

// A price that is no price is said once a position and reason, not at every pass.
void note_unusable_prices(Engine& e, const PriceBatch& batch) {
  for (const auto& [mint, reason] : batch.unusable) {
    Position* position = e.trading.positions.get(mint);
    if (!position || position->told_unusable_price == reason) continue;
    position->told_unusable_price = reason;
    e.log.warning("[PRICE] Unusable Jupiter price for " + mint + ": " + text::excerpt(reason) +
                  " – asking DexScreener");
  }
  for (const auto& [mint, price] : batch.prices)
    if (Position* position = e.trading.positions.get(mint)) position->told_unusable_price.clear();
}


// The pair's price in SOL, or nothing: a fallback that fails is as good as no answer,
// and the monitor says so when a position goes a minute without any price.
asio::awaitable<std::optional<double>> dex_price_sol(Engine& e, std::string mint) {
  try {
    const nlohmann::json pair = co_await e.dex.most_liquid_pair(mint);
    co_return pair_price_sol(pair, mint, e.trading.sol_usd);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
  }
  co_return std::nullopt;
}

bool sol_price_due(const Engine& e) { return e.clock.now() - e.trading.sol_usd_at >= kSolPriceLife; }

// SOL's price, when it can be true: every price in SOL from a USD one goes through it,
// so one that cannot is said once and the last sound one is kept.
void note_sol_price(Engine& e, const PriceBatch& batch) {
  auto sol = batch.prices.find(std::string(solana::wrapped_sol_mint));
  if (sol == batch.prices.end()) return;
  if (!sane_sol_usd(sol->second)) {
    if (!e.trading.told_insane_sol_price)
      e.log.warning("[PRICE] Jupiter priced SOL at " + text::repr_double(sol->second) +
                    " USD, outside 1 to 100,000 USD – not used; prices in SOL wait for a sound one");
    e.trading.told_insane_sol_price = true;
    return;
  }
  e.trading.told_insane_sol_price = false;
  e.trading.sol_usd = sol->second;
  e.trading.sol_usd_at = e.clock.now();
}

// A curve's state as read, for a replay: the node notifies only changes, so a read is
// often the only state known at a buy.
void note_curve_read(Engine& e, const std::string& mint, const solana::BondingCurve& curve) {
  if (!e.recording.on() || !curve.sol_paired) return;
  const std::optional<double> price = solana::curve_price_sol(curve);
  if (!price) return;
  e.recording.note_curve(mint, "curve", *price, curve.virtual_token_reserves, curve.virtual_sol_reserves,
                         curve.complete, e.clock.now());
}

}  // namespace

asio::awaitable<std::optional<solana::BondingCurve>> read_curve(Engine& e, const std::string& mint) {
  std::vector<std::string> one{mint};  // named: GCC 12 mishandles a braced temporary in a co_await
  std::map<std::string, solana::BondingCurve> curves = co_await read_curves(e, std::move(one));
  if (curves.empty()) co_return std::nullopt;
  co_return curves.begin()->second;
}

asio::awaitable<std::map<std::string, solana::BondingCurve>> read_curves(Engine& e, std::vector<std::string> mints) {
  std::map<std::string, solana::BondingCurve> curves;
  for (auto& [mint, state] : co_await read_curve_states(e, std::move(mints))) curves.emplace(mint, state.curve);
  co_return curves;
}

std::vector<std::vector<std::string>> in_read_batches(const std::vector<std::string>& mints) {
  std::vector<std::vector<std::string>> batches;
  for (std::size_t first = 0; first < mints.size(); first += solana::RpcClient::kMaxMultipleAccounts) {
    const std::size_t end = std::min(mints.size(), first + solana::RpcClient::kMaxMultipleAccounts);
    batches.emplace_back(mints.begin() + static_cast<std::ptrdiff_t>(first),
                         mints.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return batches;
}

namespace {

asio::awaitable<std::map<std::string, CurveState>> read_curve_states_at(Engine& e, std::vector<std::string> mints,
                                                                       solana::Commitment commitment) {
  std::vector<std::string> addresses;
  for (const std::string& mint : mints)
    addresses.push_back(solana::base58_encode(solana::bonding_curve_address(solana::public_key_from_base58(mint))));
  const auto accounts = co_await e.client.get_multiple_accounts(addresses, commitment);
  std::map<std::string, CurveState> curves;
  for (std::size_t i = 0; i < accounts.size() && i < mints.size(); ++i) {
    if (!accounts[i] || accounts[i]->owner != solana::pump_program_id) continue;
    if (std::optional<solana::BondingCurve> curve = solana::decode_bonding_curve(accounts[i]->data)) {
      note_curve_read(e, mints[i], *curve);
      curves.emplace(mints[i], CurveState{*curve, accounts[i]->slot});
    }
  }
  co_return curves;
}

}  // namespace

asio::awaitable<std::map<std::string, CurveState>> read_curve_states(Engine& e, std::vector<std::string> mints) {
  co_return co_await read_curve_states_at(e, std::move(mints), solana::Commitment::confirmed);
}

asio::awaitable<std::optional<solana::BondingCurve>> read_newest_curve(Engine& e, const std::string& mint) {
  std::vector<std::string> one{mint};  // named: GCC 12 mishandles a braced temporary in a co_await
  std::map<std::string, CurveState> curves = co_await read_curve_states_at(e, std::move(one), solana::Commitment::processed);
  if (curves.empty()) co_return std::nullopt;
  co_return curves.begin()->second.curve;
}

asio::awaitable<void> keep_curve_fees_fresh(Engine& e) {
  for (;;) {
    asio::steady_timer pause(co_await asio::this_coro::executor, kCurveFeesLife);
    co_await pause.async_wait(asio::use_awaitable);
    co_await refresh_curve_fees(e);
  }
}

asio::awaitable<void> refresh_curve_fees(Engine& e) {
  std::vector<std::string> addresses{solana::base58_encode(solana::pump_fee_config_address()),
                                     solana::base58_encode(solana::pump_global_address())};
  auto read = co_await or_warning(e.log, "[FEES] Could not read the curve's fees from the chain: ",
                                  e.client.get_multiple_accounts(std::move(addresses), solana::Commitment::confirmed));
  if (!read || read->size() != 2) co_return;
  const auto& [config, global] = std::tie((*read)[0], (*read)[1]);
  std::optional<solana::GlobalFees> global_fees;
  if (global && global->owner == solana::pump_program_id) global_fees = solana::decode_global_fees(global->data);
  if (!global_fees) {
    e.log.warning("[FEES] The pump program's Global account could not be read – the fees stay as they were");
    co_return;
  }
  e.trading.curve_fees.global = *global_fees;
  // No FeeConfig published: the curve pays Global's rates.
  e.trading.curve_fees.config.reset();
  if (config && config->owner == solana::pump_fee_program_id)
    e.trading.curve_fees.config = solana::decode_fee_config(config->data);
}

asio::awaitable<std::map<std::string, double>> price_positions_in_sol(Engine& e, std::vector<std::string> mints) {
  std::map<std::string, double> found;
  if (mints.empty()) co_return found;  // the SOL price is only shown with positions
  const bool sol_due = sol_price_due(e);
  std::vector<std::string> asked = mints;
  if (sol_due) asked.emplace_back(solana::wrapped_sol_mint);
  if (auto batch = co_await or_warning(e.log, "[PRICE] Failed to fetch prices: ", e.jupiter.prices(asked))) {
    note_sol_price(e, *batch);
    note_unusable_prices(e, *batch);
    if (e.trading.sol_usd > 0)
      for (const std::string& mint : mints)
        if (auto usd = batch->prices.find(mint); usd != batch->prices.end()) {
          found.emplace(mint, usd->second / e.trading.sol_usd);
          e.recording.note_price(mint, "jupiter", usd->second / e.trading.sol_usd, e.clock.now());
        }
  }
  std::vector<std::string> missing;
  for (const std::string& mint : mints)
    if (!found.contains(mint)) missing.push_back(mint);
  if (missing.empty()) co_return found;

  // Asked side by side, so that the batcher carries them in one request.
  const auto executor = co_await asio::this_coro::executor;
  using Lookup = decltype(asio::co_spawn(executor, dex_price_sol(e, missing.front()), asio::deferred));
  std::vector<Lookup> lookups;
  for (const std::string& mint : missing) lookups.push_back(asio::co_spawn(executor, dex_price_sol(e, mint), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(lookups));
  auto [order, errors, prices] =
      co_await std::move(group).async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);  // only a cancellation gets out of a look-up
    if (!prices[i]) continue;
    found.emplace(missing[i], *prices[i]);
    e.recording.note_price(missing[i], "dexscreener", *prices[i], e.clock.now());
  }
  co_return found;
}

asio::awaitable<void> refresh_sol_price(Engine& e) {
  if (!sol_price_due(e)) co_return;
  std::vector<std::string> sol{std::string(solana::wrapped_sol_mint)};
  if (auto batch = co_await or_warning(e.log, "[PRICE] Failed to fetch the SOL price: ", e.jupiter.prices(sol)))
    note_sol_price(e, *batch);
}

asio::awaitable<std::optional<double>> entry_price_in_sol(Engine& e, std::string mint) {
  std::optional<double> on_curve;
  try {
    if (std::optional<solana::BondingCurve> curve = co_await read_curve(e, mint);
        curve && !curve->complete && curve->sol_paired)
      on_curve = solana::curve_price_sol(*curve);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
  }
  // Records show prices in USD, so the SOL price is kept fresh either way.
  co_await refresh_sol_price(e);
  if (on_curve) co_return on_curve;
  std::optional<double> usd = co_await get_price(e, mint);
  if (!usd || !(e.trading.sol_usd > 0)) co_return std::nullopt;
  const double in_sol = *usd / e.trading.sol_usd;
  e.recording.note_price(mint, "jupiter", in_sol, e.clock.now());
  co_return in_sol;
}

}  // namespace krv
