#include "engine/trade/sell.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/services/chain.h"
#include "engine/trade/engine.h"
#include "engine/base/log.h"
#include "engine/net/http_client.h"
#include "engine/net/url.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/base/tasks.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr int kMaxAttempts = 5;
constexpr std::int64_t kFirstSlippageBps = 200;
constexpr std::int64_t kSlippageStepBps = 100;
constexpr auto kRetryPause = std::chrono::milliseconds(1000);
constexpr double kBasePriorityFeeLamports = 100000;
constexpr const char* kWrappedSol = "So11111111111111111111111111111111111111112";
constexpr auto kQuoteTimeout = std::chrono::seconds(5);
constexpr auto kSwapTimeout = std::chrono::seconds(10);
constexpr auto kSendTimeout = std::chrono::seconds(5);

// How one attempt ended when it did not fail.
enum class Outcome { Sent, NoRpc, NothingToSell };

struct SellContext {
  Engine& e;
  const std::string& mint;
  std::string short_mint;
  double entry;
  double price;
};

// A Jupiter request; the API key travels as a header only, never in a URL or a record.
net::HttpRequest jupiter_request(const Engine& e, std::string method, std::string url,
                                 std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  // A redirect to another host must not carry the key along.
  request.max_redirects = 0;
  if (!e.settings.jupiter_api_key.empty()) request.headers.emplace_back("x-api-key", e.settings.jupiter_api_key);
  return request;
}

nlohmann::json parse_reply(const std::string& body, const char* what) {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) throw std::runtime_error(std::string(what) + " reply is not JSON");
  return value;
}

// swapTransaction is base64; base58 is tried only when base64 gives no transaction.
solana::Transaction read_swap_transaction(const std::string& text) {
  std::string base64_failure;
  try {
    return solana::Transaction::parse(solana::base64_decode(text));
  } catch (const std::invalid_argument& ex) {
    base64_failure = ex.what();
  }
  try {
    return solana::Transaction::parse(solana::base58_decode(text));
  } catch (const std::invalid_argument&) {
  }
  throw std::runtime_error("swapTransaction is not a transaction: " + base64_failure);
}

std::string render_txid(const nlohmann::json& reply) {
  auto it = reply.find("result");
  if (it == reply.end() || it->is_null()) return "None";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

asio::awaitable<Outcome> attempt_sell(SellContext& c, int attempt, std::int64_t slippage_bps) {
  Engine& e = c.e;
  solana::Keypair wallet = load_wallet_keypair(e);
  const std::string owner = wallet.public_key_base58();

  // The wallet's real holding, read afresh at every attempt: an earlier send that
  // the node reported as failed may still have landed.
  solana::RpcClient& rpc = ensure_rpc_client(e);
  const std::uint64_t token_amount = co_await rpc.get_token_balance(owner, c.mint);
  if (token_amount == 0) co_return Outcome::NothingToSell;

  e.log.info("[SELL] Attempt " + std::to_string(attempt) + "/" + std::to_string(kMaxAttempts) + " | Slippage " +
             text::repr_double(static_cast<double>(slippage_bps) / 100) + "%");

  const std::string& base = e.settings.endpoints.jupiter_swap;
  net::HttpResponse quote = co_await e.http->send(jupiter_request(
      e, "GET",
      base + "/quote?inputMint=" + net::percent_encode(c.mint) + "&outputMint=" + kWrappedSol +
          "&amount=" + std::to_string(token_amount) + "&slippageBps=" + std::to_string(slippage_bps),
      kQuoteTimeout));
  if (quote.status != 200) throw std::runtime_error("Quote failed: " + quote.body);
  nlohmann::json quote_json = parse_reply(quote.body, "Quote");

  const auto fee = static_cast<std::int64_t>(kBasePriorityFeeLamports * e.ENGINE->priority_fee_mult);
  nlohmann::ordered_json swap_body;
  swap_body["quoteResponse"] = quote_json;
  swap_body["userPublicKey"] = owner;
  swap_body["wrapAndUnwrapSol"] = true;
  swap_body["prioritizationFeeLamports"] = fee;
  net::HttpRequest swap_request = jupiter_request(e, "POST", base + "/swap", kSwapTimeout);
  swap_request.body = swap_body.dump();
  swap_request.content_type = "application/json";
  net::HttpResponse swap = co_await e.http->send(std::move(swap_request));
  if (swap.status != 200) throw std::runtime_error("Swap build failed: " + swap.body);
  nlohmann::json swap_json = parse_reply(swap.body, "Swap");
  if (!swap_json.is_object() || !swap_json.contains("swapTransaction") || !swap_json["swapTransaction"].is_string())
    throw std::runtime_error("Swap reply has no swapTransaction");

  solana::Transaction tx = read_swap_transaction(swap_json["swapTransaction"].get<std::string>());
  tx.sign(wallet);
  const std::vector<std::uint8_t> wire = tx.serialize();

  if (e.settings.RPC.empty()) co_return Outcome::NoRpc;

  // A signed transaction goes to the node the user named or nowhere.
  net::HttpResponse sent = co_await rpc.post("sendTransaction", solana::RpcClient::send_transaction_params(wire),
                                             kSendTimeout, /*follow_redirects=*/false);
  // Only the body decides, whatever the status.
  nlohmann::json reply = parse_reply(sent.body, "RPC");
  if (!reply.is_object()) throw std::runtime_error("RPC reply is not a JSON object");
  // The node's error is shown as it came, but a node may echo its address and the API key in it.
  if (auto it = reply.find("error"); it != reply.end()) throw std::runtime_error(rpc.screened("RPC Error: " + it->dump()));
  const std::string txid = render_txid(reply);

  e.log.info("[SELL] LIVE SELL SENT! Tx: " + txid);
  e.tg("🟠 LIVE SELL " + c.short_mint + "\nEntry: " + text::fixed(c.entry, 8) + "\nNow: " + text::fixed(c.price, 8) +
       "\nTx: " + txid);
  co_return Outcome::Sent;
}

}  // namespace

asio::awaitable<void> execute_sell(Engine& e, const std::string& mint, const std::string& reason, double price) {
  std::optional<Position> record = e.positions.find(mint);
  if (!record) co_return;
  const double entry = record->entry_price;
  const double multiple = entry > 0 ? price / entry : 1.0;
  SellContext c{e, mint, text::first6(mint), entry, price};

  if (e.settings.DRY_RUN) {
    e.log.info("[DRY-RUN SELL] " + c.short_mint + " | reason=" + reason + " | entry=" + text::fixed(entry, 8) +
               " | price=" + text::fixed(price, 8) + " | x" + text::fixed(multiple, 2));
    e.tg("🟡 DRY-RUN SELL " + c.short_mint + " (" + reason + ")\nEntry: " + text::fixed(entry, 8) +
         "\nNow: " + text::fixed(price, 8) + " (x" + text::fixed(multiple, 2) + ")");
    e.positions.erase(mint);
    co_return;
  }

  e.log.info("[SELL] Attempting LIVE SELL for " + c.short_mint + " via Jupiter...");
  if (e.settings.PRIVATE_KEY_STR.empty()) {
    e.log.error("[SELL] No private key configured! Cannot sell.");
    e.tg("🔴 SELL FAILED " + c.short_mint + ": No Private Key");
    co_return;
  }

  std::int64_t slippage_bps = kFirstSlippageBps;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::optional<std::string> failure;
    Outcome outcome{};
    try {
      outcome = co_await attempt_sell(c, attempt, slippage_bps);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      failure = ex.what();
    }
    if (!failure) {
      switch (outcome) {
        case Outcome::Sent:
          e.positions.erase(mint);  // by mint: a record filed meanwhile goes too
          break;
        case Outcome::NothingToSell:
          e.log.warning("[SELL] No " + c.short_mint + " tokens in wallet – closing position.");
          e.positions.erase(mint);
          break;
        case Outcome::NoRpc:
          e.log.error("RPC not configured, cannot send tx.");
          break;
      }
      co_return;
    }
    e.log.error("[SELL] Attempt " + std::to_string(attempt) + " failed: " + *failure);
    if (attempt == kMaxAttempts) {
      e.tg("🔴 SELL ERROR " + c.short_mint + " (Final): " + *failure);
      co_return;
    }
    slippage_bps += kSlippageStepBps;
    asio::steady_timer pause(co_await asio::this_coro::executor, kRetryPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace krv
