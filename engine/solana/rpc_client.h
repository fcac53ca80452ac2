#pragma once
// A Solana JSON-RPC client over the engine's HTTP client.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace krv::net {
class HttpClient;
struct HttpResponse;
}

namespace krv::solana {

// A failed call: no answer, an answer that is not JSON-RPC, or its `error` member.
// The message never holds the node's address beyond scheme, host and port.
struct RpcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The node answered with a JSON-RPC `error`: it has refused the call (for a sent
// transaction: it did not take it), as opposed to giving no usable answer.
struct RpcRefusal : RpcError {
  RpcRefusal(const std::string& what, std::optional<std::int64_t> code) : RpcError(what), code(code) {}
  std::optional<std::int64_t> code;  // the error's code, when it gave a number
};

// The node's codes for a transaction it will not take as sent: a failed preflight,
// a signature that does not verify, bytes it cannot read. Anything else (a rate
// limit, an unhealthy node) says nothing about whether the transaction went on.
bool is_definite_refusal(const RpcRefusal& refusal);

// How settled the state a read sees must be. The node's own default is finalized,
// about 13 s behind: too late to see a trade just made.
enum class Commitment { node_default, processed, confirmed, finalized };

// Where a sent transaction stands, as getSignatureStatuses reports it.
struct SignatureStatus {
  std::uint64_t slot = 0;
  std::optional<std::uint64_t> confirmations;  // nothing once the block is rooted
  nlohmann::json err;                          // null when the transaction succeeded
  std::string confirmation_status;             // "processed", "confirmed", "finalized" or empty
};

struct LatestBlockhash {
  std::string blockhash;  // base58
  std::uint64_t last_valid_block_height = 0;
};

// An account's raw state (getMultipleAccounts, base64).
struct RawAccount {
  std::string owner;
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  std::uint64_t slot = 0;  // the slot the node read it at; 0 when it did not say
};

// A token account as a jsonParsed read shows it.
struct TokenAccountState {
  std::string mint;
  std::string owner;
  std::uint64_t amount = 0;
  std::optional<std::string> delegate;
  std::uint64_t delegated_amount = 0;
  std::optional<std::string> close_authority;
  std::optional<int> decimals;
  bool operator==(const TokenAccountState&) const = default;
};

// One of an owner's token accounts: its address and state.
struct OwnedTokenAccount {
  std::string address;
  TokenAccountState state;
};

// One account as getAccountInfo read it (base64), with the slot the node read it at.
struct AccountAtSlot {
  std::uint64_t slot = 0;             // the answer's context slot; 0 when it did not say
  std::optional<RawAccount> account;  // nothing: the account does not exist
};

// One of an address's transactions, as getSignaturesForAddress lists it.
struct AddressSignature {
  std::string signature;
  std::uint64_t slot = 0;
  bool failed = false;  // it landed with an error
};

// What simulateTransaction says the transaction would do.
struct SimulationResult {
  nlohmann::json err;             // null when it would succeed
  std::vector<std::string> logs;  // empty when the node gave none
  // The state after the transaction of each requested address, in the order
  // asked (jsonParsed; null for an account that would not exist). A failed
  // simulation carries no states: every entry is null then.
  std::vector<nlohmann::json> accounts;
  std::optional<std::uint64_t> units_consumed;
};

// A transaction as getTransaction found it.
struct ConfirmedTransaction {
  // The network fee it paid (meta.fee), landed with an error or not; nothing when not given.
  std::optional<std::uint64_t> fee() const;
  std::uint64_t slot = 0;
  nlohmann::json meta;  // err, fee, pre/postBalances, pre/postTokenBalances, …
  // Every account the balances are indexed by: the message's keys, then the
  // writable and read-only addresses loaded from lookup tables.
  std::vector<std::string> account_keys;
};

class RpcClient {
 public:
  // The HTTP client's time-out for each step of a call: connecting, sending the
  // request and reading the whole answer. Long enough for a busy public node,
  // short enough that a dead one does not hold up an assessment for long.
  static constexpr std::chrono::milliseconds kCallTimeout{10000};

  // Never throws: an address that cannot be used fails at the first call.
  RpcClient(net::HttpClient& http, std::string url);

  const std::string& url() const { return url_; }

  // The call's `result`; throws RpcError. A call that carries a signed transaction
  // follows no redirect: it goes to the node the user named or nowhere.
  boost::asio::awaitable<nlohmann::json> call(const std::string& method, nlohmann::json params,
                                              bool follow_redirects = true,
                                              std::chrono::milliseconds timeout = kCallTimeout);

  // One JSON-RPC request, its answer unread: for a caller with its own reading of
  // the reply. Throws net::HttpError when no answer came.
  boost::asio::awaitable<net::HttpResponse> post(const std::string& method, nlohmann::json params,
                                                 std::chrono::milliseconds timeout, bool follow_redirects);

  // `text` with every secret part of the address taken out, for texts about this
  // node that did not come through `call` (a node may echo its address).
  std::string screened(std::string text) const;

  // The reads below take their texts by value: the returned call may first run
  // after the caller's strings are gone.

  // The balance in lamports; nothing when the answer carries no value.
  boost::asio::awaitable<std::optional<std::uint64_t>> get_balance(std::string address,
                                                                   Commitment commitment = Commitment::node_default);

  // getAccountInfo with jsonParsed: the `value` (null when the account does not exist).
  boost::asio::awaitable<nlohmann::json> get_account_info_parsed(std::string address,
                                                                 Commitment commitment = Commitment::node_default);

  // getAccountInfo in base64: the account and the slot it was read at.
  boost::asio::awaitable<AccountAtSlot> get_account_at(std::string address,
                                                       Commitment commitment = Commitment::confirmed);

  // getSignaturesForAddress at confirmed: at most `limit` (1 to 1,000) of the transactions
  // that touched `address`, newest first.
  boost::asio::awaitable<std::vector<AddressSignature>> get_signatures_for_address(std::string address,
                                                                                   std::size_t limit);

  // The owner's raw balance of `mint`: the sum of tokenAmount.amount over its token accounts.
  boost::asio::awaitable<std::uint64_t> get_token_balance(std::string owner, std::string mint,
                                                          Commitment commitment = Commitment::node_default);

  // The addresses of the owner's token accounts for `mint` (either token program).
  boost::asio::awaitable<std::vector<std::string>> get_token_accounts(std::string owner, std::string mint,
                                                                      Commitment commitment = Commitment::confirmed);

  // The owner's token accounts of `mint` (either token program), with their states.
  boost::asio::awaitable<std::vector<OwnedTokenAccount>> get_token_accounts_of_mint(
      std::string owner, std::string mint, Commitment commitment = Commitment::confirmed);

  // Every token account the owner has under `token_program`, with its state.
  boost::asio::awaitable<std::vector<OwnedTokenAccount>> get_token_accounts_of_program(
      std::string owner, std::string token_program, Commitment commitment = Commitment::confirmed);

  // At most this many addresses go into one getMultipleAccounts call.
  static constexpr std::size_t kMaxMultipleAccounts = 100;

  // getMultipleAccounts in base64: one state per address, in the order given; nothing
  // for an account that does not exist. More than kMaxMultipleAccounts throw std::invalid_argument.
  boost::asio::awaitable<std::vector<std::optional<RawAccount>>> get_multiple_accounts(
      std::vector<std::string> addresses, Commitment commitment = Commitment::confirmed);

  // Those of `addresses` that are token accounts (Token or Token-2022) of `owner`, as a
  // jsonParsed getMultipleAccounts shows them, in the order asked; any other account, or
  // one that does not exist, is left out. At most kMaxMultipleAccounts addresses.
  boost::asio::awaitable<std::vector<OwnedTokenAccount>> get_token_accounts_among(
      std::string owner, std::vector<std::string> addresses, Commitment commitment = Commitment::confirmed);

  // The cluster's genesis hash (base58): which chain the node serves.
  boost::asio::awaitable<std::string> get_genesis_hash();

  // At most this many signatures go into one getSignatureStatuses call.
  static constexpr std::size_t kMaxSignatureStatuses = 256;

  // One status per signature, in the order given; nothing for a signature the
  // node has not seen. Only recent transactions are searched unless
  // `search_transaction_history` (for old signatures, at a restart). More than
  // kMaxSignatureStatuses signatures throw std::invalid_argument.
  boost::asio::awaitable<std::vector<std::optional<SignatureStatus>>> get_signature_statuses(
      std::vector<std::string> signatures, bool search_transaction_history = false);

  boost::asio::awaitable<std::uint64_t> get_block_height(Commitment commitment = Commitment::confirmed);

  // Whether a transaction made with `blockhash` can still land.
  boost::asio::awaitable<bool> is_blockhash_valid(std::string blockhash,
                                                  Commitment commitment = Commitment::confirmed);

  boost::asio::awaitable<LatestBlockhash> get_latest_blockhash(Commitment commitment = Commitment::confirmed);

  // simulateTransaction at commitment confirmed, signatures unchecked and the
  // blockhash kept, with the post-state of `addresses` (jsonParsed).
  boost::asio::awaitable<SimulationResult> simulate_transaction(std::span<const std::uint8_t> wire,
                                                                std::vector<std::string> addresses);

  // getTransaction at commitment confirmed; nothing when the node has not got it.
  boost::asio::awaitable<std::optional<ConfirmedTransaction>> get_transaction(std::string signature);

  // sendTransaction (base64, skipPreflight, maxRetries 0: the engine re-sends itself):
  // the first signature as the node returns it. Any answer but a base58 signature
  // under `result` is an RpcError.
  boost::asio::awaitable<std::string> send_transaction(std::span<const std::uint8_t> wire,
                                                       std::chrono::milliseconds timeout = kCallTimeout);

  // The params of that sendTransaction, for a caller that reads the answer itself.
  static nlohmann::json send_transaction_params(std::span<const std::uint8_t> wire);

 private:
  // Throws RpcError with `what`, every secret part of the address taken out.
  [[noreturn]] void fail(std::string what) const;
  // An answer of `method` that could not be read: `e` says why.
  [[noreturn]] void fail_reading(const char* method, const std::exception& e) const;

  net::HttpClient& http_;
  std::string url_;
  std::string origin_;                // scheme://host:port, safe to show
  std::vector<std::string> secrets_;  // user part, path, query and its values
  std::uint64_t next_id_ = 1;
};

// Reading the accounts and transaction metas those calls return. Each throws
// std::invalid_argument for a value that does not have the expected shape.

// The lamports of an account (getAccountInfo's value, a simulated account);
// null, an account that does not exist, holds none.
std::uint64_t account_lamports(const nlohmann::json& account);

// A jsonParsed token account: data.parsed.info's mint, owner, raw tokenAmount.amount,
// delegate and close authority.
TokenAccountState token_account_state(const nlohmann::json& account);
// The raw amount of a jsonParsed token account; null, one that does not exist, holds none.
std::uint64_t token_account_amount(const nlohmann::json& account);

// A raw token amount's text ("12345") as a number; anything but plain digits
// that fit 64 bits throws.
std::uint64_t raw_amount(const nlohmann::json& text);

// The change of `wallet`'s lamports in a transaction (postBalances − preBalances,
// the fee included); `account_keys` as in ConfirmedTransaction.
std::int64_t wallet_sol_change(const nlohmann::json& meta, const std::vector<std::string>& account_keys,
                               const std::string& wallet);

// `owner`'s raw balance of `mint` before and after a transaction, summed over its
// token accounts (an account the transaction opened counts 0 before it).
struct TokenBalanceChange {
  std::uint64_t before = 0;
  std::uint64_t after = 0;
};
TokenBalanceChange token_balance_change(const nlohmann::json& meta, const std::string& owner,
                                        const std::string& mint);

// The lamports a transaction put into the token accounts of `owner` for `mint` that it
// opened (no balance before it): their rent, which comes back when they are closed.
std::uint64_t opened_account_rent(const nlohmann::json& meta, const std::string& owner, const std::string& mint);

}  // namespace krv::solana
