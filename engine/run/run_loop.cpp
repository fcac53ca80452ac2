#include "engine/run/run_loop.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/base/together.h"
#include "engine/net/url.h"
#include "engine/net/websocket.h"
#include "engine/run/command_channels.h"
#include "engine/run/market_feeds.h"
#include "engine/run/runtime.h"
#include "engine/run/token_pipeline.h"
#include "engine/services/block_engine.h"
#include "engine/services/notices.h"
#include "engine/solana/base58.h"
#include "engine/solana/programs.h"
#include "engine/text/format.h"
#include "engine/text/json_values.h"
#include "engine/trade/books.h"
#include "engine/trade/engine.h"
#include "engine/trade/market.h"
#include "engine/trade/landing.h"
#include "engine/trade/live_exits.h"
#include "engine/trade/positions.h"
#include "engine/trade/recording.h"
#include "engine/trade/restore.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;
using text::printf;

namespace {

constexpr auto kReconnectPause = std::chrono::seconds(3);
constexpr auto kOpenTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::milliseconds(500);

const char* mode_text(const Settings& s) { return s.DRY_RUN ? "DRY RUN" : "LIVE"; }

void write_banner(Engine& e) {
  const Settings& s = e.settings;
  const EngineProfile& p = *e.ENGINE;
  e.log.info(printf(
      "Korvane – Mode: %s | RPC: %s | Buy: %.2f SOL | TP: %.1f%% | SL: %.1f%% | Filters: Min Liq $%s, Vol 5m $%s | "
      "Limits: Max %lld trades / hour | Min Conf: %.1f | MaxOpenPos=%lld | SessionUTC=%02lld-%02lld",
      mode_text(s), shown_rpc_address(s.RPC).c_str(), s.BUY_AMOUNT, s.TP, s.SL, text::thousands(s.MIN_LIQUIDITY).c_str(),
      text::thousands(s.MIN_VOLUME_5M).c_str(), static_cast<long long>(s.MAX_TRADES_PER_HOUR), s.MIN_CONFIDENCE_TO_BUY,
      static_cast<long long>(s.MAX_OPEN_POSITIONS), static_cast<long long>(s.SESSION_START_HOUR_UTC),
      static_cast<long long>(s.SESSION_END_HOUR_UTC)));
  e.log.info(printf("Engine: %s – %s (risk_mult=%.2f, dex_initial=%.1fs, dex_max_wait=%.1fs)", p.label.c_str(),
                    p.description.c_str(), p.risk_multiplier, p.dex_initial_delay, p.dex_max_wait));
  // The trailing stop is said to be on only when it is set.
  e.log.info(printf("Ultra Features: TrailingStop=%s | EarlyEntry=%.1fs | PriorityFee=%.1fx | FullAlerts=%s",
                    s.TRAILING_STOP > 0 ? "✅" : "❌", p.early_entry_boost, p.priority_fee_mult, "✅"));
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Reads one connection until it ends; a normal close returns, anything else throws.
// Each token is announced on arrival; its assessment runs as a task of its own, so
// reading never waits for an assessment.
asio::awaitable<void> read_stream(Engine& e, net::WsClient& ws, TokenPipelines& pipelines) {
  for (;;) {
    auto frame = co_await ws.read();
    if (!frame) co_return;
    try {
      if (auto mint = handle_stream_message(e, *frame)) pipelines.submit(std::move(*mint));
    } catch (const std::exception& ex) {
      // A parse error quotes the frame: only its start goes into the record.
      e.log.error("[WS] Error processing message: " + text::excerpt(ex.what()));
    }
  }
}

// In live mode with a key: the wallet's balance as a record and a notice, and a warning
// when it cannot pay for one buy.
asio::awaitable<void> report_wallet_balance(Engine& e) {
  if (e.settings.DRY_RUN || e.settings.PRIVATE_KEY_STR.empty()) co_return;
  auto balance = co_await get_wallet_sol_balance(e);
  if (!balance) {
    e.log.warning("[WALLET] Could not fetch wallet balance.");
    co_return;
  }
  std::string line = "💰 Wallet Balance: " + text::fixed(*balance, 4) + " SOL";
  e.log.info(line);
  e.notices.tg(line);
  if (auto short_of = balance_shortfall(e.settings, *balance)) e.log.warning(*short_of);
}

// The block engine named by jito_url: its tip accounts asked once, each one of those
// published; a tip below its least one is said at once. Beside the start, never before it.
asio::awaitable<void> report_block_engine(Engine& e) {
  BlockEngine& route = *e.block_engine;
  const std::uint64_t tip = route_tip_lamports(e.settings);
  e.log.info("[JITO] Block engine " + route.shown() + ": each trade tips " + std::to_string(tip) +
             " lamports to one of its published tip accounts and is sent to it beside the node");
  if (tip < solana::jito_min_tip_lamports)
    e.log.warning("[JITO] jito_tip_sol is below the block engine's least tip of " +
                  std::to_string(solana::jito_min_tip_lamports) + " lamports: it will refuse every transaction");
  try {
    const std::vector<std::string> accounts = co_await route.tip_accounts();
    e.log.info("[JITO] The block engine lists " + std::to_string(accounts.size()) + " tip accounts, all published ones");
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    e.log.warning(std::string("[JITO] Could not confirm the block engine's tip accounts: ") + ex.what());
  }
}

}  // namespace

std::string shown_rpc_address(const std::string& rpc) {
  if (rpc.empty()) return "N/A";
  std::string shown = net::shown_address(rpc);
  return shown.empty() ? "(not a valid address)" : shown;
}

std::string startup_notice(const Engine& e) {
  const Settings& s = e.settings;
  std::string lines[] = {
      "Korvane",
      std::string("Mode: ") + mode_text(s),
      "RPC: " + shown_rpc_address(s.RPC),
      "Buy: " + text::repr_double(s.BUY_AMOUNT) + " SOL | TP: " + text::repr_double(s.TP) +
          "% | SL: " + text::repr_double(s.SL) + "%",
      "Filters: Min Liq $" + text::thousands(s.MIN_LIQUIDITY) + ", Vol 5m $" + text::thousands(s.MIN_VOLUME_5M),
      "Limits: Max " + std::to_string(s.MAX_TRADES_PER_HOUR) +
          " trades/hour | Min Conf: " + text::repr_double(s.MIN_CONFIDENCE_TO_BUY),
      "Max Open Positions: " + std::to_string(s.MAX_OPEN_POSITIONS),
      "Session (UTC): " + text::two_digits(s.SESSION_START_HOUR_UTC) + "-" + text::two_digits(s.SESSION_END_HOUR_UTC),
      "Engine: " + e.ENGINE->label + ": " + e.ENGINE->description,
  };
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

namespace {

// A member that is a number, as a double; 0 when it is missing or no number.
double number_in(const nlohmann::ordered_json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string text_in(const nlohmann::ordered_json& data, const char* name) {
  auto it = data.find(name);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string_view kind_of(const nlohmann::ordered_json& data) {
  auto it = data.find("txType");
  return it != data.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

// A new token's message, parsed (see announce_new_token).
std::optional<std::string> announce(Engine& e, const nlohmann::ordered_json& data) {
  auto it = data.find("mint");
  if (it == data.end()) return std::nullopt;
  const nlohmann::ordered_json& mint_value = *it;
  if (!to_truth(mint_value)) return std::nullopt;
  // Only an address goes on: the mint is echoed in records and notices and looked up.
  if (!mint_value.is_string() || !solana::is_address(mint_value.get_ref<const std::string&>())) {
    const std::string shown = mint_value.is_string() ? mint_value.get<std::string>() : mint_value.dump();
    e.log.warning("[WS] Dropped a token whose mint is not an address: " + text::excerpt(shown, 64));
    return std::nullopt;
  }
  std::string mint = mint_value.get<std::string>();
  // Its creator, whose sale may be an exit once it is held.
  if (const std::string creator = text_in(data, "traderPublicKey"); solana::is_address(creator))
    e.trading.note_creator(mint, creator);

  e.trading.stats.tokens_seen++;
  e.log.info(printf("\n🚀 NEW TOKEN: %s", mint.c_str()));
  e.notices.tg("🚀 NEW PUMPFUN TOKEN: " + mint);
  return mint;
}

}  // namespace

std::optional<TradeMessage> read_trade_message(const nlohmann::ordered_json& data) {
  const std::string_view kind = kind_of(data);
  if (kind != "buy" && kind != "sell") return std::nullopt;
  TradeMessage trade;
  trade.signature = text_in(data, "signature");
  trade.mint = text_in(data, "mint");
  trade.trader = text_in(data, "traderPublicKey");
  trade.sell = kind == "sell";
  trade.v_tokens = number_in(data, "vTokensInBondingCurve");
  trade.v_sol = number_in(data, "vSolInBondingCurve");
  if (trade.signature.empty() || !solana::is_address(trade.mint)) return std::nullopt;
  return trade;
}

std::optional<std::string> handle_stream_message(Engine& e, const std::string& frame) {
  auto data = nlohmann::ordered_json::parse(frame);
  if (!data.is_object()) throw std::runtime_error("message is not a JSON object");
  // Every message as received, for a replay (the recording keeps it only when on).
  if (e.recording.on()) {
    const std::string mint = text_in(data, "mint");
    e.recording.note("stream", solana::is_address(mint) ? mint : "", frame, e.clock.now());
  }
  const std::string_view kind = kind_of(data);
  if (kind == "buy" || kind == "sell") {
    // Only held tokens' trades are asked for; any other is passed over.
    if (std::optional<TradeMessage> trade = read_trade_message(data)) on_trade(e, *trade);
    return std::nullopt;
  }
  if (kind == "migrate") {
    if (const std::string mint = text_in(data, "mint"); solana::is_address(mint)) on_migration(e, mint);
    return std::nullopt;
  }
  return announce(e, data);
}

std::optional<std::string> announce_new_token(Engine& e, const std::string& frame) {
  auto data = nlohmann::ordered_json::parse(frame);
  if (!data.is_object()) throw std::runtime_error("message is not a JSON object");
  return announce(e, data);
}


// The recording's queue goes to disk every second, off the stream's and the exits' way;
// days past `record_days` are deleted at the start and at each UTC midnight.
asio::awaitable<void> write_recording(Engine& e) {
  const auto today = [&] { return static_cast<std::int64_t>(e.clock.now() / 86400); };
  std::int64_t day = today();
  remove_old_recordings(e.recording.folder(), e.clock.now(), static_cast<int>(e.settings.RECORD_DAYS));
  for (;;) {
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await tick.async_wait(asio::use_awaitable);
    e.recording.write_soon();
    if (today() != day) {
      day = today();
      remove_old_recordings(e.recording.folder(), e.clock.now(), static_cast<int>(e.settings.RECORD_DAYS));
    }
  }
}

asio::awaitable<void> pumpfun_listener(Runtime& runtime) {
  Engine& e = runtime.engine();
  net::WsClient ws(runtime.executor(), runtime.tls());
  TokenPipelines& pipelines = runtime.pipelines();
  MarketFeeds& feeds = runtime.feeds();
  // The record shows the address without the key, which the connection carries.
  const std::string& address = e.settings.endpoints.pump_ws;
  const std::string connect_to = stream_address(address, e.settings.PUMP_API_KEY);
  for (;;) {
    std::string failure;
    bool cancelled = false;
    try {
      e.log.info("[WS] Connecting to " + address + " ...");
      co_await ws.connect(connect_to, kOpenTimeout);
      co_await ws.send_text(R"({"method": "subscribeNewToken"})");
      e.log.info("[WS] Subscribed to Pump.fun new tokens.");
      e.recording.note("connection", "", "subscribed", e.clock.now());
      e.notices.tg("⚡ Connected to Pump.fun stream (Korvane).");
      feeds.stream_connected();
      // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
      auto read_and_write = until_either_ends(read_stream(e, ws, pipelines), feeds.write_stream(ws));
      co_await std::move(read_and_write);
      feeds.stream_lost();
      co_await ws.close(kCloseTimeout);
      // The close swallows its own errors, a Ctrl+C during it included.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      continue;  // a normal close: straight back to connecting
    } catch (const boost::system::system_error& ex) {
      if (ex.code() != asio::error::operation_aborted) throw;
      cancelled = true;
    } catch (const net::WsError& ex) {
      failure = ex.what();
    }
    if (cancelled) {
      // Stopped by the user: no further token starts; say goodbye to the service, then end the task.
      pipelines.stop();
      co_await asio::this_coro::reset_cancellation_state();
      co_await ws.close(kCloseTimeout);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    feeds.stream_lost();
    ws.reset();
    failure = text::excerpt(failure);
    e.recording.note("connection", "", "lost: " + failure, e.clock.now());
    e.log.error("[WS] Error: " + failure);
    e.notices.tg("⚠️ Pump.fun WS error – reconnecting in 3s...\n" + failure);
    co_await pause_for(kReconnectPause);
  }
}

asio::awaitable<void> main(Runtime& runtime) {
  Engine& e = runtime.engine();
  write_banner(e);
  if (!e.settings.DRY_RUN && e.settings.RPC.empty())
    e.log.warning("[RPC] No rpc set: live transactions go to the public node " +
                  net::shown_address(e.settings.endpoints.solana_rpc) +
                  ", which is rate-limited; set your own rpc for live trading.");
  e.notices.tg(startup_notice(e));
  // What the last run left pending is settled before anything is bought or sold.
  co_await restore_from_journal(e);
  start_command_channels(runtime);
  e.tasks.spawn(monitor_positions(e));
  e.tasks.spawn(runtime.feeds().run_account_feed());
  // The start named the tokens no position tracks; they are looked for again every few minutes.
  e.tasks.spawn(sweep_untracked_holdings(e));
  if (e.recording.on()) e.tasks.spawn(write_recording(e));
  // A live buy is held to what the curve gives, its fees as the chain publishes them; a
  // dry run values on the published rates of today.
  if (!e.settings.DRY_RUN) {
    co_await refresh_curve_fees(e);
    e.tasks.spawn(keep_curve_fees_fresh(e));
  }
  co_await report_wallet_balance(e);
  if (e.block_engine && !e.settings.DRY_RUN) e.tasks.spawn(report_block_engine(e));
  co_await pumpfun_listener(runtime);
}

}  // namespace krv
