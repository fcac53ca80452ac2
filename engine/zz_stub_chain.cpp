// TEMPORARY link stub until the chain branch lands; delete on merge.
#include <map>
#include <memory>
#include <stdexcept>

#include "engine/chain.h"
#include "engine/engine.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"

namespace krv {

solana::RpcClient& ensure_rpc_client(Engine& e) {
  static std::map<Engine*, std::unique_ptr<solana::RpcClient>> clients;
  auto& c = clients[&e];
  if (!c) c = std::make_unique<solana::RpcClient>(*e.http, e.settings.RPC);
  return *c;
}

solana::Keypair load_wallet_keypair(const Engine& e) {
  if (e.settings.PRIVATE_KEY_STR.empty()) throw std::invalid_argument("no private key");
  return solana::load_keypair_text(e.settings.PRIVATE_KEY_STR);
}

namespace solana {
RpcClient::RpcClient(net::HttpClient& http, std::string url) : http_(http), url_(std::move(url)) {}
boost::asio::awaitable<std::uint64_t> RpcClient::get_token_balance(const std::string&, const std::string&) {
  throw RpcError("stub");
  co_return 0;
}
boost::asio::awaitable<std::string> RpcClient::send_transaction(std::span<const std::uint8_t>) {
  throw RpcError("stub");
  co_return "";
}
}  // namespace solana

}  // namespace krv
