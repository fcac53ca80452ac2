// TEMPORARY stand-in until the chain branch lands; delete on merge.
#include <map>
#include <memory>
#include <stdexcept>

#include "engine/chain.h"
#include "engine/engine.h"
#include "engine/net/http_client.h"
#include "engine/solana/base64.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"

namespace krv {

solana::RpcClient& ensure_rpc_client(Engine& e) {
  static std::map<Engine*, std::unique_ptr<solana::RpcClient>> clients;
  auto& c = clients[&e];
  if (!c)
    c = std::make_unique<solana::RpcClient>(*e.http,
                                            e.settings.RPC.empty() ? e.settings.endpoints.solana_rpc : e.settings.RPC);
  return *c;
}

solana::Keypair load_wallet_keypair(const Engine& e) {
  if (e.settings.PRIVATE_KEY_STR.empty()) throw std::invalid_argument("no private key");
  return solana::load_keypair_text(e.settings.PRIVATE_KEY_STR);
}

namespace solana {
RpcClient::RpcClient(net::HttpClient& http, std::string url) : http_(http), url_(std::move(url)) {}
boost::asio::awaitable<nlohmann::json> RpcClient::call(const std::string& method, nlohmann::json params) {
  nlohmann::json body = nlohmann::json::object();
  body["jsonrpc"] = "2.0";
  body["id"] = next_id_++;
  body["method"] = method;
  body["params"] = params;
  auto r = co_await http_.post_json(url_, body.dump(), std::chrono::seconds(10));
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object()) throw RpcError("bad reply");
  if (j.contains("error")) throw RpcError(j["error"].dump());
  co_return j["result"];
}
boost::asio::awaitable<std::uint64_t> RpcClient::get_token_balance(const std::string& owner, const std::string& mint) {
  nlohmann::json params = nlohmann::json::array();
  params.push_back(owner);
  params.push_back(nlohmann::json{{"mint", mint}});
  params.push_back(nlohmann::json{{"encoding", "jsonParsed"}});
  auto r = co_await call("getTokenAccountsByOwner", params);
  std::uint64_t sum = 0;
  for (auto& a : r.at("value"))
    sum += std::stoull(a.at("account").at("data").at("parsed").at("info").at("tokenAmount").at("amount").get<std::string>());
  co_return sum;
}
boost::asio::awaitable<std::string> RpcClient::send_transaction(std::span<const std::uint8_t> wire) {
  nlohmann::json params = nlohmann::json::array();
  params.push_back(base64_encode(wire));
  params.push_back(nlohmann::json{{"encoding", "base64"}, {"skipPreflight", true}});
  auto r = co_await call("sendTransaction", params);
  co_return r.get<std::string>();
}
}  // namespace solana

}  // namespace krv
