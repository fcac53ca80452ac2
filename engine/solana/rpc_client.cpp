#include "engine/solana/rpc_client.h"

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <limits>

#include "engine/net/http_client.h"
#include "engine/net/url.h"
#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/keypair.h"
#include "engine/solana/programs.h"

namespace krv::solana {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// Shorter pieces of an address are no secret worth hiding, and hiding them
// would garble ordinary words of the message.
constexpr std::size_t kShortestSecretPiece = 6;
// A node's own error text is shown, but not without bound.
constexpr std::size_t kLongestNodeText = 300;

void add_secret(std::vector<std::string>& out, std::string piece, std::size_t shortest) {
  if (piece.size() >= shortest) out.push_back(std::move(piece));
}

// The parts of an RPC address that may carry an API key: its user part, path
// and query as a whole, and the pieces a node might echo on their own.
std::vector<std::string> address_secrets(const std::string& url) {
  std::vector<std::string> out;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // Not an address at all: hide all of it, and whatever follows a '?' or precedes an '@'.
    add_secret(out, url, 1);
    if (auto q = url.find('?'); q != std::string::npos) add_secret(out, url.substr(q + 1), 1);
    if (auto at = url.rfind('@'); at != std::string::npos) add_secret(out, url.substr(0, at), 1);
  } else {
    const boost::urls::url_view u = *parsed;
    if (u.has_userinfo()) {
      add_secret(out, std::string(u.encoded_userinfo()), 1);
      add_secret(out, std::string(u.encoded_user()), kShortestSecretPiece);
      add_secret(out, std::string(u.encoded_password()), kShortestSecretPiece);
      add_secret(out, u.user(), kShortestSecretPiece);
      add_secret(out, u.password(), kShortestSecretPiece);
    }
    if (u.encoded_path().size() > 1) add_secret(out, std::string(u.encoded_path()), 1);
    for (auto segment : u.encoded_segments()) add_secret(out, std::string(segment), kShortestSecretPiece);
    for (auto segment : u.segments()) add_secret(out, segment, kShortestSecretPiece);
    if (u.has_query()) {
      add_secret(out, std::string(u.encoded_query()), 1);
      for (auto param : u.encoded_params()) add_secret(out, std::string(param.value), kShortestSecretPiece);
      for (auto param : u.params()) add_secret(out, param.value, kShortestSecretPiece);
    }
  }
  // Longest first, so that a whole part goes before a piece of it.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  }
  return text;
}

// A node's text made fit for one log line: no line breaks, bounded length,
// never cut inside a UTF-8 sequence.
std::string node_text(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  if (text.size() <= kLongestNodeText) return text;
  std::size_t cut = kLongestNodeText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

std::string error_text(const json& error) {
  if (error.is_object() && error.contains("code") && error.contains("message")) {
    const json& code = error["code"];
    const json& message = error["message"];
    return "RPC error " + node_text(code.is_string() ? code.get<std::string>() : code.dump()) + ": " +
           node_text(message.is_string() ? message.get<std::string>() : message.dump());
  }
  return "RPC error: " + node_text(error.dump());
}

std::optional<std::int64_t> error_code(const json& error) {
  if (!error.is_object()) return std::nullopt;
  auto code = error.find("code");
  if (code == error.end() || !code->is_number_integer()) return std::nullopt;
  return code->get<std::int64_t>();
}

// --- Reading answers: each reader throws std::invalid_argument saying what is wrong.

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

// The member `key`, or null when `object` has none.
const json& member(const json& object, const char* key) {
  static const json absent;
  auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

const json& object_of(const json& value, const std::string& what) {
  if (!value.is_object()) bad(what + " is not an object");
  return value;
}

const json& list_of(const json& value, const std::string& what) {
  if (!value.is_array()) bad(what + " is not a list");
  return value;
}

// Parsed JSON holds a whole number ≥ 0 as unsigned; JSON built in code may hold it signed.
std::uint64_t whole_number(const json& value, const std::string& what) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  bad(what + " is not a whole number");
}

std::optional<std::uint64_t> optional_whole_number(const json& value, const std::string& what) {
  if (value.is_null()) return std::nullopt;
  return whole_number(value, what);
}

const std::string& text_of(const json& value, const std::string& what) {
  if (!value.is_string()) bad(what + " is not text");
  return value.get_ref<const std::string&>();
}

std::vector<std::string> texts_of(const json& value, const std::string& what) {
  std::vector<std::string> out;
  for (const json& item : list_of(value, what)) out.push_back(text_of(item, what + " entry"));
  return out;
}

// The `value` of a result that carries a context.
const json& context_value(const json& result) {
  object_of(result, "the result");
  if (!result.contains("value")) bad("the result has no value");
  return result.at("value");
}

std::uint64_t add_amounts(std::uint64_t total, std::uint64_t amount) {
  if (amount > std::numeric_limits<std::uint64_t>::max() - total) bad("the token amounts overflow");
  return total + amount;
}

const char* commitment_name(Commitment commitment) {
  switch (commitment) {
    case Commitment::processed:
      return "processed";
    case Commitment::confirmed:
      return "confirmed";
    case Commitment::finalized:
      return "finalized";
    case Commitment::node_default:
      break;
  }
  return nullptr;
}

// `config` with the commitment added; the node's default adds nothing.
json with_commitment(json config, Commitment commitment) {
  if (const char* name = commitment_name(commitment)) config["commitment"] = name;
  return config;
}

// Params of a call whose only argument is its config: none at the node's default.
json config_only_params(Commitment commitment) {
  json config = with_commitment(json::object(), commitment);
  return config.empty() ? json::array() : json::array({std::move(config)});
}

std::optional<SignatureStatus> read_signature_status(const json& entry) {
  if (entry.is_null()) return std::nullopt;
  object_of(entry, "a status");
  SignatureStatus status;
  status.slot = whole_number(member(entry, "slot"), "a status's slot");
  status.confirmations = optional_whole_number(member(entry, "confirmations"), "a status's confirmations");
  status.err = member(entry, "err");
  const json& level = member(entry, "confirmationStatus");
  if (!level.is_null()) {
    status.confirmation_status = text_of(level, "a status's confirmationStatus");
    if (status.confirmation_status != "processed" && status.confirmation_status != "confirmed" &&
        status.confirmation_status != "finalized")
      bad("a status's confirmationStatus is not processed, confirmed or finalized");
  }
  return status;
}

SimulationResult read_simulation(const json& result, std::size_t requested) {
  const json& value = object_of(context_value(result), "the value");
  SimulationResult out;
  out.err = member(value, "err");
  if (const json& logs = member(value, "logs"); !logs.is_null()) out.logs = texts_of(logs, "logs");
  out.units_consumed = optional_whole_number(member(value, "unitsConsumed"), "unitsConsumed");
  if (requested == 0) return out;

  const json& accounts = member(value, "accounts");
  if (accounts.is_null()) {
    // Only a failed simulation comes back without the states asked for.
    if (out.err.is_null()) bad("a successful simulation has no account states");
    out.accounts.assign(requested, nullptr);
    return out;
  }
  if (list_of(accounts, "accounts").size() != requested) bad("the account states do not match the addresses");
  for (const json& account : accounts) {
    if (!account.is_null()) object_of(account, "an account state");
    out.accounts.push_back(account);
  }
  return out;
}

// getTokenAccountsByOwner's value: each entry's pubkey and jsonParsed state.
std::vector<OwnedTokenAccount> owned_token_accounts(const json& result) {
  std::vector<OwnedTokenAccount> accounts;
  for (const json& entry : list_of(context_value(result), "the value")) {
    object_of(entry, "a token account");
    const std::string& address = text_of(member(entry, "pubkey"), "a pubkey");
    if (!is_valid_public_key_text(address)) bad("a pubkey is not an address");
    accounts.push_back({address, token_account_state(member(entry, "account"))});
  }
  return accounts;
}

std::optional<RawAccount> read_raw_account(const json& entry) {
  if (entry.is_null()) return std::nullopt;
  object_of(entry, "an account");
  RawAccount account;
  account.owner = text_of(member(entry, "owner"), "an account's owner");
  account.lamports = whole_number(member(entry, "lamports"), "an account's lamports");
  const json& data = list_of(member(entry, "data"), "an account's data");
  if (data.size() != 2 || text_of(data[1], "the data's encoding") != "base64") bad("an account's data is not base64");
  account.data = base64_decode(text_of(data[0], "an account's data"));
  return account;
}

ConfirmedTransaction read_confirmed_transaction(const json& result) {
  object_of(result, "the result");
  ConfirmedTransaction out;
  out.slot = whole_number(member(result, "slot"), "the slot");
  out.meta = object_of(member(result, "meta"), "the meta");
  const json& message = object_of(member(object_of(member(result, "transaction"), "the transaction"), "message"),
                                  "the message");
  out.account_keys = texts_of(member(message, "accountKeys"), "accountKeys");
  // A v0 transaction's balances go on through the accounts its lookups loaded.
  if (const json& loaded = member(out.meta, "loadedAddresses"); !loaded.is_null()) {
    object_of(loaded, "loadedAddresses");
    for (const char* kind : {"writable", "readonly"}) {
      const json& addresses = member(loaded, kind);
      if (addresses.is_null()) continue;
      for (auto& key : texts_of(addresses, std::string("loadedAddresses.") + kind)) out.account_keys.push_back(key);
    }
  }
  return out;
}

}  // namespace

RpcClient::RpcClient(net::HttpClient& http, std::string url) : http_(http), url_(std::move(url)) {
  try {
    origin_ = net::parse_url(url_).origin();
  } catch (const std::exception&) {
    origin_ = "the RPC address";
  }
  secrets_ = address_secrets(url_);
}

std::string RpcClient::screened(std::string text) const { return redact(std::move(text), secrets_); }

void RpcClient::fail(std::string what) const { throw RpcError(screened(std::move(what))); }

asio::awaitable<net::HttpResponse> RpcClient::post(const std::string& method, json params,
                                                   std::chrono::milliseconds timeout, bool follow_redirects) {
  json body = {{"jsonrpc", "2.0"}, {"id", next_id_++}, {"method", method}, {"params", std::move(params)}};
  net::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.body = body.dump();
  request.content_type = "application/json";
  request.timeout = timeout;
  if (!follow_redirects) request.max_redirects = 0;
  co_return co_await http_.send(std::move(request));
}

asio::awaitable<json> RpcClient::call(const std::string& method, json params, bool follow_redirects,
                                      std::chrono::milliseconds timeout) {
  net::HttpResponse response;
  try {
    response = co_await post(method, std::move(params), timeout, follow_redirects);
  } catch (const net::HttpError& e) {
    fail("RPC " + method + ": " + e.what());
  }

  json answer = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  // Nodes answer errors (rate limits above all) with a JSON-RPC error under a
  // non-200 status too; that error says more than the status.
  if (answer.is_object()) {
    auto error = answer.find("error");
    if (error != answer.end() && !error->is_null()) throw RpcRefusal(screened(error_text(*error)), error_code(*error));
  }
  if (response.status != 200) fail("RPC " + method + ": HTTP " + std::to_string(response.status) + " from " + origin_);
  if (!answer.is_object()) fail("RPC " + method + ": the answer from " + origin_ + " is not a JSON-RPC object");
  auto result = answer.find("result");
  if (result == answer.end()) fail("RPC " + method + ": the answer from " + origin_ + " has no result");
  co_return std::move(*result);
}

void RpcClient::fail_reading(const char* method, const std::exception& e) const {
  fail(std::string("RPC ") + method + ": " + node_text(e.what()));
}

asio::awaitable<std::optional<std::uint64_t>> RpcClient::get_balance(std::string address,
                                                                      Commitment commitment) {
  // Params are built apart from the co_await: GCC 12 cannot keep an
  // initializer list's array alive across a suspension.
  json params = json::array({address});
  if (json config = with_commitment(json::object(), commitment); !config.empty()) params.push_back(std::move(config));
  json result = co_await call("getBalance", std::move(params));
  if (!result.is_object()) fail("RPC getBalance: the result is not an object");
  auto value = result.find("value");
  if (value == result.end() || value->is_null()) co_return std::nullopt;
  if (!value->is_number_unsigned()) fail("RPC getBalance: the value is not a whole number of lamports");
  co_return value->get<std::uint64_t>();
}

asio::awaitable<json> RpcClient::get_account_info_parsed(std::string address, Commitment commitment) {
  json params = json::array({address, with_commitment({{"encoding", "jsonParsed"}}, commitment)});
  json result = co_await call("getAccountInfo", std::move(params));
  if (!result.is_object()) fail("RPC getAccountInfo: the result is not an object");
  auto value = result.find("value");
  co_return value == result.end() ? json(nullptr) : std::move(*value);
}

asio::awaitable<AccountAtSlot> RpcClient::get_account_at(std::string address, Commitment commitment) {
  json params = json::array({std::move(address), with_commitment({{"encoding", "base64"}}, commitment)});
  json result = co_await call("getAccountInfo", std::move(params));
  try {
    AccountAtSlot read;
    read.account = read_raw_account(context_value(result));
    if (const auto context = result.find("context"); context != result.end() && context->is_object())
      if (const auto at = context->find("slot"); at != context->end() && at->is_number_unsigned())
        read.slot = at->get<std::uint64_t>();
    if (read.account) read.account->slot = read.slot;
    co_return read;
  } catch (const std::invalid_argument& e) {
    fail_reading("getAccountInfo", e);
  }
}

asio::awaitable<std::vector<AddressSignature>> RpcClient::get_signatures_for_address(std::string address,
                                                                                    std::size_t limit) {
  if (limit < 1 || limit > 1000) throw std::invalid_argument("getSignaturesForAddress takes a limit of 1 to 1,000");
  json params = json::array({std::move(address), {{"limit", limit}, {"commitment", "confirmed"}}});
  json result = co_await call("getSignaturesForAddress", std::move(params));
  try {
    std::vector<AddressSignature> found;
    for (const json& entry : list_of(result, "the result")) {
      const json& item = object_of(entry, "a signature's entry");
      AddressSignature one;
      one.signature = text_of(member(item, "signature"), "a signature");
      one.slot = whole_number(member(item, "slot"), "a signature's slot");
      const auto err = item.find("err");
      one.failed = err != item.end() && !err->is_null();
      found.push_back(std::move(one));
    }
    co_return found;
  } catch (const std::invalid_argument& e) {
    fail_reading("getSignaturesForAddress", e);
  }
}

asio::awaitable<std::uint64_t> RpcClient::get_token_balance(std::string owner, std::string mint,
                                                           Commitment commitment) {
  json params =
      json::array({owner, {{"mint", mint}}, with_commitment({{"encoding", "jsonParsed"}}, commitment)});
  json result = co_await call("getTokenAccountsByOwner", std::move(params));
  const json* accounts = result.is_object() && result.contains("value") ? &result["value"] : nullptr;
  if (!accounts || !accounts->is_array()) fail("RPC getTokenAccountsByOwner: the value is not a list");

  // Raw amounts are text because they exceed what a JSON double holds exactly.
  static const json::json_pointer amount_at("/account/data/parsed/info/tokenAmount/amount");
  std::uint64_t total = 0;
  for (const json& entry : *accounts) {
    const json* amount = entry.is_object() && entry.contains(amount_at) ? &entry.at(amount_at) : nullptr;
    if (!amount || !amount->is_string()) fail("RPC getTokenAccountsByOwner: a token account has no amount text");
    try {
      total = add_amounts(total, raw_amount(*amount));
    } catch (const std::invalid_argument& e) {
      fail_reading("getTokenAccountsByOwner", e);
    }
  }
  co_return total;
}

asio::awaitable<std::vector<std::string>> RpcClient::get_token_accounts(std::string owner, std::string mint,
                                                                        Commitment commitment) {
  json params =
      json::array({owner, {{"mint", mint}}, with_commitment({{"encoding", "jsonParsed"}}, commitment)});
  json result = co_await call("getTokenAccountsByOwner", std::move(params));
  try {
    std::vector<std::string> addresses;
    for (const json& entry : list_of(context_value(result), "the value")) {
      const std::string& address = text_of(member(object_of(entry, "a token account"), "pubkey"), "a pubkey");
      if (!is_valid_public_key_text(address)) bad("a pubkey is not an address");
      addresses.push_back(address);
    }
    co_return addresses;
  } catch (const std::invalid_argument& e) {
    fail_reading("getTokenAccountsByOwner", e);
  }
}

asio::awaitable<std::vector<OwnedTokenAccount>> RpcClient::get_token_accounts_of_mint(std::string owner, std::string mint,
                                                                                   Commitment commitment) {
  json params =
      json::array({owner, {{"mint", mint}}, with_commitment({{"encoding", "jsonParsed"}}, commitment)});
  json result = co_await call("getTokenAccountsByOwner", std::move(params));
  try {
    co_return owned_token_accounts(result);
  } catch (const std::invalid_argument& e) {
    fail_reading("getTokenAccountsByOwner", e);
  }
}

asio::awaitable<std::vector<OwnedTokenAccount>> RpcClient::get_token_accounts_of_program(std::string owner,
                                                                                      std::string token_program,
                                                                                      Commitment commitment) {
  json params = json::array(
      {owner, {{"programId", token_program}}, with_commitment({{"encoding", "jsonParsed"}}, commitment)});
  json result = co_await call("getTokenAccountsByOwner", std::move(params));
  try {
    co_return owned_token_accounts(result);
  } catch (const std::invalid_argument& e) {
    fail_reading("getTokenAccountsByOwner", e);
  }
}

asio::awaitable<std::vector<std::optional<RawAccount>>> RpcClient::get_multiple_accounts(std::vector<std::string> addresses,
                                                                                        Commitment commitment) {
  if (addresses.size() > kMaxMultipleAccounts)
    throw std::invalid_argument("more than 100 addresses for one getMultipleAccounts");
  if (addresses.empty()) co_return std::vector<std::optional<RawAccount>>{};
  const std::size_t count = addresses.size();
  json params = json::array({std::move(addresses), with_commitment({{"encoding", "base64"}}, commitment)});
  json result = co_await call("getMultipleAccounts", std::move(params));
  try {
    const json& value = list_of(context_value(result), "the value");
    if (value.size() != count) bad("the accounts do not match the addresses");
    // Every account of one answer was read at the same slot, when the node says which.
    std::uint64_t slot = 0;
    if (const auto context = result.find("context"); context != result.end() && context->is_object())
      if (const auto at = context->find("slot"); at != context->end() && at->is_number_unsigned())
        slot = at->get<std::uint64_t>();
    std::vector<std::optional<RawAccount>> accounts;
    for (const json& entry : value) {
      accounts.push_back(read_raw_account(entry));
      if (accounts.back()) accounts.back()->slot = slot;
    }
    co_return accounts;
  } catch (const std::invalid_argument& e) {
    fail_reading("getMultipleAccounts", e);
  }
}

asio::awaitable<std::vector<OwnedTokenAccount>> RpcClient::get_token_accounts_among(std::string owner,
                                                                                  std::vector<std::string> addresses,
                                                                                  Commitment commitment) {
  if (addresses.size() > kMaxMultipleAccounts)
    throw std::invalid_argument("more than 100 addresses for one getMultipleAccounts");
  std::vector<OwnedTokenAccount> owned;
  if (addresses.empty()) co_return owned;
  json params = json::array({addresses, with_commitment({{"encoding", "jsonParsed"}}, commitment)});
  json result = co_await call("getMultipleAccounts", std::move(params));
  try {
    const json& value = list_of(context_value(result), "the value");
    if (value.size() != addresses.size()) bad("the accounts do not match the addresses");
    for (std::size_t i = 0; i < value.size(); ++i) {
      const json& entry = value[i];
      if (entry.is_null()) continue;
      const std::string& program = text_of(member(object_of(entry, "an account"), "owner"), "an account's owner");
      if (program != token_program_id && program != token_2022_program_id) continue;
      TokenAccountState state = token_account_state(entry);
      if (state.owner == owner) owned.push_back({addresses[i], std::move(state)});
    }
    co_return owned;
  } catch (const std::invalid_argument& e) {
    fail_reading("getMultipleAccounts", e);
  }
}

asio::awaitable<std::string> RpcClient::get_genesis_hash() {
  json result = co_await call("getGenesisHash", json::array());
  try {
    const std::string& hash = text_of(result, "the result");
    if (!is_valid_public_key_text(hash)) bad("the genesis hash is not base58 of 32 bytes");
    co_return hash;
  } catch (const std::invalid_argument& e) {
    fail_reading("getGenesisHash", e);
  }
}

asio::awaitable<std::vector<std::optional<SignatureStatus>>> RpcClient::get_signature_statuses(
    std::vector<std::string> signatures, bool search_transaction_history) {
  if (signatures.size() > kMaxSignatureStatuses)
    throw std::invalid_argument("more than 256 signatures for one getSignatureStatuses");
  if (signatures.empty()) co_return std::vector<std::optional<SignatureStatus>>{};
  const std::size_t count = signatures.size();
  json params = json::array({std::move(signatures), {{"searchTransactionHistory", search_transaction_history}}});
  json result = co_await call("getSignatureStatuses", std::move(params));
  try {
    const json& value = list_of(context_value(result), "the value");
    if (value.size() != count) bad("the statuses do not match the signatures");
    std::vector<std::optional<SignatureStatus>> statuses;
    for (const json& entry : value) statuses.push_back(read_signature_status(entry));
    co_return statuses;
  } catch (const std::invalid_argument& e) {
    fail_reading("getSignatureStatuses", e);
  }
}

asio::awaitable<std::uint64_t> RpcClient::get_block_height(Commitment commitment) {
  json result = co_await call("getBlockHeight", config_only_params(commitment));
  try {
    co_return whole_number(result, "the result");
  } catch (const std::invalid_argument& e) {
    fail_reading("getBlockHeight", e);
  }
}

asio::awaitable<bool> RpcClient::is_blockhash_valid(std::string blockhash, Commitment commitment) {
  json params = json::array({std::move(blockhash)});
  if (json config = with_commitment(json::object(), commitment); !config.empty()) params.push_back(std::move(config));
  json result = co_await call("isBlockhashValid", std::move(params));
  try {
    const json& value = context_value(result);
    if (!value.is_boolean()) bad("the value is not true or false");
    co_return value.get<bool>();
  } catch (const std::invalid_argument& e) {
    fail_reading("isBlockhashValid", e);
  }
}

asio::awaitable<LatestBlockhash> RpcClient::get_latest_blockhash(Commitment commitment) {
  json result = co_await call("getLatestBlockhash", config_only_params(commitment));
  try {
    const json& value = object_of(context_value(result), "the value");
    LatestBlockhash latest;
    latest.blockhash = text_of(member(value, "blockhash"), "the blockhash");
    if (!is_valid_public_key_text(latest.blockhash)) bad("the blockhash is not base58 of 32 bytes");
    latest.last_valid_block_height = whole_number(member(value, "lastValidBlockHeight"), "lastValidBlockHeight");
    co_return latest;
  } catch (const std::invalid_argument& e) {
    fail_reading("getLatestBlockhash", e);
  }
}

asio::awaitable<SimulationResult> RpcClient::simulate_transaction(std::span<const std::uint8_t> wire,
                                                                   std::vector<std::string> addresses) {
  json config = {{"encoding", "base64"},
                 {"sigVerify", false},
                 {"replaceRecentBlockhash", false},
                 {"commitment", "confirmed"}};
  const std::size_t requested = addresses.size();
  if (requested > 0) config["accounts"] = {{"encoding", "jsonParsed"}, {"addresses", std::move(addresses)}};
  json params = json::array({base64_encode(wire), std::move(config)});
  json result = co_await call("simulateTransaction", std::move(params));
  try {
    co_return read_simulation(result, requested);
  } catch (const std::invalid_argument& e) {
    fail_reading("simulateTransaction", e);
  }
}

asio::awaitable<std::optional<ConfirmedTransaction>> RpcClient::get_transaction(std::string signature) {
  json params = json::array(
      {std::move(signature), {{"encoding", "json"}, {"maxSupportedTransactionVersion", 0}, {"commitment", "confirmed"}}});
  json result = co_await call("getTransaction", std::move(params));
  if (result.is_null()) co_return std::nullopt;
  try {
    co_return read_confirmed_transaction(result);
  } catch (const std::invalid_argument& e) {
    fail_reading("getTransaction", e);
  }
}

json RpcClient::send_transaction_params(std::span<const std::uint8_t> wire) {
  return json::array({base64_encode(wire), {{"encoding", "base64"}, {"skipPreflight", true}, {"maxRetries", 0}}});
}

bool is_definite_refusal(const RpcRefusal& refusal) {
  // -32002: the preflight simulation failed; -32003: a signature does not verify;
  // -32602: the node cannot read the transaction.
  return refusal.code == -32002 || refusal.code == -32003 || refusal.code == -32602;
}

std::optional<std::uint64_t> ConfirmedTransaction::fee() const {
  auto fee = meta.find("fee");
  if (fee == meta.end() || !fee->is_number_unsigned()) return std::nullopt;
  return fee->get<std::uint64_t>();
}

asio::awaitable<std::string> RpcClient::send_transaction(std::span<const std::uint8_t> wire,
                                                         std::chrono::milliseconds timeout) {
  json result = co_await call("sendTransaction", send_transaction_params(wire), /*follow_redirects=*/false, timeout);
  bool is_signature = false;
  if (result.is_string()) {
    try {
      is_signature = base58_decode(result.get_ref<const std::string&>()).size() == signature_size;
    } catch (const std::invalid_argument&) {
    }
  }
  if (!is_signature) fail("RPC sendTransaction: the result is not a signature");
  co_return result.get<std::string>();
}

std::uint64_t account_lamports(const json& account) {
  if (account.is_null()) return 0;
  return whole_number(member(object_of(account, "the account"), "lamports"), "the account's lamports");
}

TokenAccountState token_account_state(const json& account) {
  const json& data = object_of(member(object_of(account, "the token account"), "data"), "the account data");
  const json& parsed = object_of(member(data, "parsed"), "the parsed account data");
  const json& info = object_of(member(parsed, "info"), "the parsed account info");
  TokenAccountState state;
  state.mint = text_of(member(info, "mint"), "the token account's mint");
  state.owner = text_of(member(info, "owner"), "the token account's owner");
  const json& amount = object_of(member(info, "tokenAmount"), "the tokenAmount");
  state.amount = raw_amount(member(amount, "amount"));
  if (const json& decimals = member(amount, "decimals"); !decimals.is_null())
    state.decimals = static_cast<int>(whole_number(decimals, "the tokenAmount's decimals"));
  // A node writes the delegate and the close authority only when they are set.
  if (const json& delegate = member(info, "delegate"); !delegate.is_null()) {
    state.delegate = text_of(delegate, "the token account's delegate");
    const json& delegated = member(info, "delegatedAmount");
    if (!delegated.is_null()) state.delegated_amount = raw_amount(member(object_of(delegated, "delegatedAmount"), "amount"));
  }
  if (const json& authority = member(info, "closeAuthority"); !authority.is_null())
    state.close_authority = text_of(authority, "the token account's closeAuthority");
  return state;
}

std::uint64_t token_account_amount(const json& account) {
  return account.is_null() ? 0 : token_account_state(account).amount;
}

std::uint64_t raw_amount(const json& text) {
  const std::string& digits = text_of(text, "a token amount");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    bad("a token amount is not a whole number");
  return value;
}

std::int64_t wallet_sol_change(const json& meta, const std::vector<std::string>& account_keys,
                               const std::string& wallet) {
  const auto found = std::find(account_keys.begin(), account_keys.end(), wallet);
  if (found == account_keys.end()) bad("the wallet is not an account of the transaction");
  const auto index = static_cast<std::size_t>(found - account_keys.begin());
  object_of(meta, "the meta");
  auto balance_at = [&](const char* key) {
    const json& balances = list_of(member(meta, key), key);
    if (index >= balances.size()) bad(std::string(key) + " has no entry for the wallet");
    const std::uint64_t lamports = whole_number(balances[index], std::string("the wallet's ") + key);
    // No account holds more lamports than exist (under 2^63).
    if (lamports > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      bad(std::string("the wallet's ") + key + " is out of range");
    return static_cast<std::int64_t>(lamports);
  };
  return balance_at("postBalances") - balance_at("preBalances");
}

TokenBalanceChange token_balance_change(const json& meta, const std::string& owner, const std::string& mint) {
  object_of(meta, "the meta");
  auto sum = [&](const char* key) {
    std::uint64_t total = 0;
    for (const json& entry : list_of(member(meta, key), key)) {
      object_of(entry, std::string("a ") + key + " entry");
      if (text_of(member(entry, "mint"), "a token balance's mint") != mint) continue;
      // Without its owner a balance of the mint could be the wallet's: it cannot be left out.
      if (text_of(member(entry, "owner"), "a token balance's owner") != owner) continue;
      const json& amount = object_of(member(entry, "uiTokenAmount"), "a token balance's uiTokenAmount");
      total = add_amounts(total, raw_amount(member(amount, "amount")));
    }
    return total;
  };
  return {sum("preTokenBalances"), sum("postTokenBalances")};
}

std::uint64_t opened_account_rent(const json& meta, const std::string& owner, const std::string& mint) {
  object_of(meta, "the meta");
  auto indexes_of = [&](const char* key) {
    std::vector<std::uint64_t> found;
    for (const json& entry : list_of(member(meta, key), key)) {
      object_of(entry, std::string("a ") + key + " entry");
      if (text_of(member(entry, "mint"), "a token balance's mint") != mint) continue;
      if (text_of(member(entry, "owner"), "a token balance's owner") != owner) continue;
      found.push_back(whole_number(member(entry, "accountIndex"), "a token balance's accountIndex"));
    }
    return found;
  };
  const std::vector<std::uint64_t> before = indexes_of("preTokenBalances");
  const json& pre = list_of(member(meta, "preBalances"), "preBalances");
  const json& post = list_of(member(meta, "postBalances"), "postBalances");
  std::uint64_t rent = 0;
  for (std::uint64_t index : indexes_of("postTokenBalances")) {
    if (std::find(before.begin(), before.end(), index) != before.end()) continue;
    if (index >= pre.size() || index >= post.size()) bad("the balances have no entry for an opened token account");
    const std::uint64_t was = whole_number(pre[index], "an opened account's preBalance");
    const std::uint64_t is = whole_number(post[index], "an opened account's postBalance");
    if (is > was) rent = add_amounts(rent, is - was);
  }
  return rent;
}

}  // namespace krv::solana
