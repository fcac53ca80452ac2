#include "engine/services/chain.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "engine/trade/engine.h"
#include "engine/text/json_values.h"
#include "engine/base/log.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/base/tasks.h"
#include "engine/text/format.h"

namespace krv {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr double kLamportsPerSol = 1'000'000'000.0;

// The account's freeze authority as text, or nothing. Throws for account data
// whose parsed part is not a mapping.
std::optional<std::string> freeze_authority_of(const json& account) {
  if (!is_truthy(account)) return std::nullopt;
  if (!account.is_object()) throw std::runtime_error("the account is not a JSON object");
  auto data = account.find("data");
  // Raw account bytes come as a list or text: there is no parsed part then.
  if (data == account.end() || !data->is_object()) return std::nullopt;
  auto parsed = data->find("parsed");
  if (parsed == data->end() || !is_truthy(*parsed)) return std::nullopt;
  if (!parsed->is_object()) throw std::runtime_error("the parsed account data is not a mapping");
  auto info = parsed->find("info");
  if (info == parsed->end() || info->is_null()) return std::nullopt;
  if (!info->is_object()) throw std::runtime_error("the parsed account info is not a mapping");
  auto authority = info->find("freezeAuthority");
  if (authority == info->end() || !is_truthy(*authority)) return std::nullopt;
  return authority->is_string() ? authority->get<std::string>() : authority->dump();
}

}  // namespace

solana::RpcClient& ensure_rpc_client(Engine& engine) {
  // Test and creation with no suspension between them: one client at most.
  if (!engine.client) {
    const Settings& s = engine.settings;
    engine.client = std::make_unique<solana::RpcClient>(*engine.http, s.RPC.empty() ? s.endpoints.solana_rpc : s.RPC);
  }
  return *engine.client;
}

void create_configured_rpc_client(Engine& engine) {
  if (!engine.client && !engine.settings.RPC.empty())
    engine.client = std::make_unique<solana::RpcClient>(*engine.http, engine.settings.RPC);
}

solana::Keypair load_wallet_keypair(const Engine& engine) {
  // Tries the 64-byte base58 secret, then the decoded bytes as a key pair or a
  // seed (and solana-keygen's JSON list); its errors never show the key.
  return solana::load_keypair_text(engine.settings.PRIVATE_KEY_STR);
}

asio::awaitable<std::optional<double>> get_wallet_sol_balance(Engine& engine) {
  if (engine.settings.PRIVATE_KEY_STR.empty()) co_return std::nullopt;
  try {
    // The secret is dropped before the wait: only the address is needed.
    const std::string address = load_wallet_keypair(engine).public_key_base58();
    solana::RpcClient& client = ensure_rpc_client(engine);
    auto lamports = co_await client.get_balance(address);
    if (!lamports) co_return std::nullopt;
    co_return static_cast<double>(*lamports) / kLamportsPerSol;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    engine.log.warning(std::string("[WALLET] Failed to fetch balance: ") + e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<bool> check_freeze_authority(Engine& engine, const std::string& mint) {
  try {
    solana::RpcClient& client = ensure_rpc_client(engine);
    solana::public_key_from_base58(mint);  // refuses text that is not an address
    json account = co_await client.get_account_info_parsed(mint);
    if (auto authority = freeze_authority_of(account)) {
      engine.log.warning("[RUG-CHECK] ⚠️ Freeze Authority DETECTED for " + text::first6(mint) +
                         "! (Auth: " + *authority + ")");
      co_return true;
    }
    co_return false;
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    // Fails open: a mint whose account cannot be read is not rejected for it.
    engine.log.warning("[RUG-CHECK] Failed to check freeze auth for " + mint + ": " + e.what());
  }
  co_return false;
}

}  // namespace krv
