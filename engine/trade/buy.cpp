#include "engine/trade/buy.h"

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/services/chain.h"
#include "engine/trade/engine.h"
#include "engine/base/log.h"
#include "engine/net/http_client.h"
#include "engine/trade/positions.h"
#include "engine/trade/risk_model.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/base/tasks.h"
#include "engine/text/format.h"
#include "engine/trade/trade_gate.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr auto kTradeTimeout = std::chrono::seconds(10);
constexpr int kSlippagePercent = 15;
constexpr double kPriorityFeeSol = 0.001;

// An error body is shown only when it is short readable text; the bytes of a
// transaction or a page of HTML would only clutter the record.
std::string describe_status(int status, const std::string& body) {
  std::string out = "trade service answered status " + std::to_string(status);
  bool readable = !body.empty() && body.size() <= 300;
  for (unsigned char c : body) readable = readable && (c >= 0x20 || c == '\t');
  if (readable) out += ": " + body;
  return out;
}

// The trade service builds the unsigned transaction for the wallet's own address;
// the key signs it here and the transaction goes out through our own RPC node, so
// the secret never leaves the machine.
asio::awaitable<std::string> place_live_buy(Engine& e, const std::string& mint) {
  solana::Keypair wallet = load_wallet_keypair(e);

  nlohmann::ordered_json body;
  body["publicKey"] = wallet.public_key_base58();
  body["action"] = "buy";
  body["mint"] = mint;
  body["amount"] = e.settings.BUY_AMOUNT;
  body["denominatedInSol"] = "true";
  body["slippage"] = kSlippagePercent;
  body["priorityFee"] = kPriorityFeeSol;
  body["pool"] = "auto";

  net::HttpRequest request;
  request.method = "POST";
  request.url = e.settings.endpoints.pump_api + "/api/trade-local";
  request.body = body.dump();
  request.content_type = "application/json";
  request.timeout = kTradeTimeout;
  request.max_redirects = 0;
  net::HttpResponse response = co_await e.http->send(std::move(request));
  if (response.status != 200) throw std::runtime_error(describe_status(response.status, response.body));

  const auto* data = reinterpret_cast<const std::uint8_t*>(response.body.data());
  solana::Transaction tx = solana::Transaction::parse({data, response.body.size()});
  tx.sign(wallet);
  solana::RpcClient& rpc = ensure_rpc_client(e);
  co_return co_await rpc.send_transaction(tx.serialize());
}

}  // namespace

asio::awaitable<void> execute_buy(Engine& e, const std::string& mint, const TokenRisk& risk) {
  // Tokens are assessed side by side; from the gates to the registration one buy
  // runs alone, so no other buy can slip between a limit check and its record.
  AsyncMutex::Guard one_at_a_time = co_await e.buy_lock.lock();

  const Settings& s = e.settings;
  const std::string short_mint = text::first6(mint);
  if (!in_trading_session(e)) {
    e.log.info(text::printf("[SESSION] Outside trading window (%02lld–%02lld UTC) – not buying %s",
                            static_cast<long long>(s.SESSION_START_HOUR_UTC),
                            static_cast<long long>(s.SESSION_END_HOUR_UTC), short_mint.c_str()));
    co_return;
  }
  if (!can_trade_now(e)) {
    e.log.info("[LIMIT] Max trades/hour reached – not buying " + short_mint);
    co_return;
  }

  const std::string amount = text::repr_double(s.BUY_AMOUNT);
  const std::string confidence = text::fixed(risk.confidence, 1);
  if (s.DRY_RUN) {
    e.log.info("[DRY-RUN BUY] " + short_mint + " | Amount: " + amount + " SOL | Conf " + confidence + " | " +
               risk.reason);
    e.tg("🟡 DRY RUN BUY " + short_mint + " | " + amount + " SOL\nConf " + confidence + "\n" + risk.reason);
    e.stats.dry_run_buys++;
    register_trade(e);
    co_await register_position(e, mint);
    co_return;
  }

  std::string txid;
  std::optional<std::string> failure;
  try {
    txid = co_await place_live_buy(e, mint);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    failure = ex.what();
  }
  if (failure) {
    e.log.error("[BUY] Error executing LIVE buy for " + mint + ": " + *failure);
    e.tg("❌ BUY ERROR " + short_mint + ": " + *failure);
    co_return;
  }
  e.log.info("[BUY] LIVE BUY " + short_mint + " @ " + amount + " SOL | txid=" + txid);
  e.tg("🟢 LIVE BUY " + short_mint + " | " + amount + " SOL\nConf " + confidence + "\n" + risk.reason + "\nTx: " + txid);
  e.stats.live_buys++;
  register_trade(e);
  co_await register_position(e, mint);
}

}  // namespace krv
