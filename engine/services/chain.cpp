#include "engine/services/chain.h"

#include "engine/services/service_error.h"
#include "engine/solana/keypair.h"
#include "engine/solana/rpc_client.h"
#include "engine/text/json_values.h"

namespace krv {

namespace asio = boost::asio;
using nlohmann::json;

namespace {
constexpr double kLamportsPerSol = 1'000'000'000.0;
}

asio::awaitable<std::optional<double>> read_sol_balance(solana::RpcClient& client, const std::string& address) {
  auto lamports = co_await client.get_balance(address, solana::Commitment::confirmed);
  if (!lamports) co_return std::nullopt;
  co_return static_cast<double>(*lamports) / kLamportsPerSol;
}

asio::awaitable<MintFreezeAuthority> read_freeze_authority(solana::RpcClient& client, const std::string& mint) {
  solana::public_key_from_base58(mint);  // refuses text that is not an address
  const json account = co_await client.get_account_info_parsed(mint, solana::Commitment::confirmed);
  co_return MintFreezeAuthority{is_truthy(account), freeze_authority_of(account)};
}

std::optional<std::string> freeze_authority_of(const json& account) {
  if (!is_truthy(account)) return std::nullopt;
  if (!account.is_object()) throw ServiceError("the account is not a JSON object");
  auto data = account.find("data");
  // Raw account bytes come as a list or text: there is no parsed part then.
  if (data == account.end() || !data->is_object()) return std::nullopt;
  auto parsed = data->find("parsed");
  if (parsed == data->end() || !is_truthy(*parsed)) return std::nullopt;
  if (!parsed->is_object()) throw ServiceError("the parsed account data is not a mapping");
  auto info = parsed->find("info");
  if (info == parsed->end() || info->is_null()) return std::nullopt;
  if (!info->is_object()) throw ServiceError("the parsed account info is not a mapping");
  auto authority = info->find("freezeAuthority");
  if (authority == info->end() || !is_truthy(*authority)) return std::nullopt;
  return authority->is_string() ? authority->get<std::string>() : authority->dump();
}

}  // namespace krv
