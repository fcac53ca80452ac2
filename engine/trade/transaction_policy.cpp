#include "engine/trade/transaction_policy.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/solana/base58.h"
#include "engine/solana/programs.h"
#include "engine/solana/transaction.h"

namespace krv {

namespace {

using solana::PublicKey;

constexpr std::uint64_t kDefaultUnitsPerInstruction = 200'000;
constexpr std::uint64_t kMaxUnits = 1'400'000;

// Compute budget instructions (the first data byte).
constexpr std::uint8_t kRequestHeapFrame = 1;
constexpr std::uint8_t kSetComputeUnitLimit = 2;
constexpr std::uint8_t kSetComputeUnitPrice = 3;
constexpr std::uint8_t kSetLoadedAccountsDataSizeLimit = 4;

// System program instructions (a u32 index).
constexpr std::uint32_t kSystemTransfer = 2;
constexpr std::array<const char*, 13> kSystemNames = {
    "CreateAccount",          "Assign",           "Transfer",         "CreateAccountWithSeed", "AdvanceNonceAccount",
    "WithdrawNonceAccount",   "InitializeNonceAccount", "AuthorizeNonceAccount", "Allocate", "AllocateWithSeed",
    "AssignWithSeed",         "TransferWithSeed", "UpgradeNonceAccount"};

// Token program instructions (the first data byte), shared by Token and Token-2022.
enum TokenInstruction : std::uint8_t {
  kInitializeAccount = 1,
  kTransfer = 3,
  kCloseAccount = 9,
  kTransferChecked = 12,
  kInitializeAccount2 = 16,
  kSyncNative = 17,
  kInitializeAccount3 = 18,
};
constexpr std::array<const char*, 25> kTokenNames = {
    "InitializeMint",   "InitializeAccount",  "InitializeMultisig", "Transfer",         "Approve",
    "Revoke",           "SetAuthority",       "MintTo",             "Burn",             "CloseAccount",
    "FreezeAccount",    "ThawAccount",        "TransferChecked",    "ApproveChecked",   "MintToChecked",
    "BurnChecked",      "InitializeAccount2", "SyncNative",         "InitializeAccount3", "InitializeMultisig2",
    "InitializeMint2",  "GetAccountDataSize", "InitializeImmutableOwner", "AmountToUiAmount", "UiAmountToAmount"};

// Associated token account program instructions (empty data is Create).
constexpr std::uint8_t kAtaCreate = 0;
constexpr std::uint8_t kAtaCreateIdempotent = 1;

PublicKey key(std::string_view text) { return solana::public_key_from_base58(text); }

struct Programs {
  PublicKey system = key(solana::system_program_id);
  PublicKey compute_budget = key(solana::compute_budget_program_id);
  PublicKey token = key(solana::token_program_id);
  PublicKey token_2022 = key(solana::token_2022_program_id);
  PublicKey associated_token = key(solana::associated_token_program_id);
  // The trade itself: its checks are the simulation's.
  std::array<PublicKey, 3> traders = {key(solana::pump_program_id), key(solana::pump_amm_program_id),
                                      key(solana::jupiter_aggregator_program_id)};
};

const Programs& programs() {
  static const Programs known;
  return known;
}

// One top-level instruction with its accounts resolved.
struct Call {
  const solana::CompiledInstruction& ix;
  std::span<const solana::MessageAccount> accounts;

  std::optional<PublicKey> account(std::size_t i) const {
    if (i >= ix.account_indexes.size() || ix.account_indexes[i] >= accounts.size()) return std::nullopt;
    return accounts[ix.account_indexes[i]].key;
  }
  bool account_is(std::size_t i, const PublicKey& expected) const { return account(i) == expected; }
};

std::string refused(const std::string& what) { return "the transaction " + what + "; not signed"; }

std::string not_needed(const std::string& call) { return refused("calls " + call + ", which a trade does not need"); }

std::string named(const char* program, std::string_view instruction) {
  return std::string("the ") + program + " program's " + std::string(instruction);
}

template <std::size_t N>
std::string instruction_name(const std::array<const char*, N>& names, std::uint64_t index) {
  return index < names.size() ? names[index] : "instruction " + std::to_string(index);
}

std::optional<std::string> compute_budget_refusal(const Call& c) {
  if (c.ix.data.empty()) return not_needed(named("compute budget", "empty instruction"));
  switch (c.ix.data[0]) {
    case kRequestHeapFrame:
    case kSetComputeUnitLimit:
    case kSetComputeUnitPrice:
    case kSetLoadedAccountsDataSizeLimit:
      return std::nullopt;
    default:
      return not_needed(named("compute budget", "instruction " + std::to_string(c.ix.data[0])));
  }
}

std::optional<std::string> system_refusal(const Call& c, const TradeIntent& intent) {
  if (c.ix.data.size() < 4) return not_needed(named("System", "instruction without its index"));
  std::uint32_t index = 0;
  std::memcpy(&index, c.ix.data.data(), sizeof index);
  if (index != kSystemTransfer) return not_needed(named("System", instruction_name(kSystemNames, index)));
  if (!c.account_is(0, intent.wallet)) return refused("makes a System program Transfer the wallet does not fund");
  return std::nullopt;
}

std::optional<std::string> associated_token_refusal(const Call& c, const TradeIntent& intent) {
  const std::uint8_t kind = c.ix.data.empty() ? kAtaCreate : c.ix.data[0];
  if (kind != kAtaCreate && kind != kAtaCreateIdempotent)
    return not_needed(named("associated token account", "instruction " + std::to_string(kind)));
  // accounts: funding, the new account, its owner, the mint, …
  if (!c.account_is(0, intent.wallet) || !c.account_is(2, intent.wallet))
    return refused("creates a token account that is not the wallet's own");
  return std::nullopt;
}

// The owner a token account is initialised for: an account for InitializeAccount,
// the data's 32 bytes after the index for InitializeAccount2 and 3.
std::optional<PublicKey> initialised_owner(const Call& c) {
  if (c.ix.data[0] == kInitializeAccount) return c.account(2);
  if (c.ix.data.size() < 1 + solana::public_key_size) return std::nullopt;
  PublicKey owner{};
  std::memcpy(owner.data(), c.ix.data.data() + 1, owner.size());
  return owner;
}

std::optional<std::string> token_refusal(const Call& c, const TradeIntent& intent, const char* program) {
  if (c.ix.data.empty()) return not_needed(named(program, "empty instruction"));
  const std::uint8_t kind = c.ix.data[0];
  switch (kind) {
    case kSyncNative:
      return std::nullopt;
    case kInitializeAccount:
    case kInitializeAccount2:
    case kInitializeAccount3:
      if (initialised_owner(c) != intent.wallet) return refused("opens a token account for someone else");
      return std::nullopt;
    case kCloseAccount:  // account, destination, owner
      if (!c.account_is(1, intent.wallet) || !c.account_is(2, intent.wallet))
        return refused("closes a token account whose rent does not come back to the wallet");
      return std::nullopt;
    case kTransfer:
    case kTransferChecked: {
      // Only the tokens the trade sells may leave, from the account they are sold from.
      const std::optional<PublicKey> source = c.account(0);
      if (!intent.sold_account || source != intent.sold_account)
        return refused("makes " + named(program, instruction_name(kTokenNames, kind)) + " out of " +
                       (source ? solana::base58_encode(*source) : std::string("an unknown account")) +
                       ", an account this trade does not sell from");
      return std::nullopt;
    }
    default:
      return not_needed(named(program, instruction_name(kTokenNames, kind)));
  }
}

std::optional<std::string> call_refusal(const Call& c, const PublicKey& program, const TradeIntent& intent) {
  const Programs& p = programs();
  if (program == p.compute_budget) return compute_budget_refusal(c);
  if (program == p.system) return system_refusal(c, intent);
  if (program == p.associated_token) return associated_token_refusal(c, intent);
  if (program == p.token) return token_refusal(c, intent, "Token");
  if (program == p.token_2022) return token_refusal(c, intent, "Token-2022");
  if (std::find(p.traders.begin(), p.traders.end(), program) != p.traders.end()) return std::nullopt;
  return not_needed("program " + solana::base58_encode(program));
}

}  // namespace

std::optional<std::string> instruction_refusal(const solana::Transaction& tx,
                                               std::span<const solana::MessageAccount> accounts,
                                               const TradeIntent& intent) {
  for (const solana::CompiledInstruction& ix : tx.instructions()) {
    const PublicKey& program = tx.account_keys().at(ix.program_id_index);
    if (auto refusal = call_refusal(Call{ix, accounts}, program, intent)) return refusal;
  }
  return std::nullopt;
}

std::uint64_t network_fee_lamports(const solana::Transaction& tx) {
  const PublicKey& compute_budget = programs().compute_budget;
  std::optional<std::uint64_t> unit_limit;
  std::uint64_t micro_lamports_per_unit = 0;
  std::uint64_t other_instructions = 0;
  for (const solana::CompiledInstruction& ix : tx.instructions()) {
    if (tx.account_keys().at(ix.program_id_index) != compute_budget) {
      ++other_instructions;
      continue;
    }
    if (ix.data.size() >= 5 && ix.data[0] == kSetComputeUnitLimit) {
      std::uint32_t units = 0;
      std::memcpy(&units, ix.data.data() + 1, sizeof units);
      unit_limit = units;
    } else if (ix.data.size() >= 9 && ix.data[0] == kSetComputeUnitPrice) {
      std::memcpy(&micro_lamports_per_unit, ix.data.data() + 1, sizeof micro_lamports_per_unit);
    }
  }
  const std::uint64_t units =
      std::min(unit_limit.value_or(kDefaultUnitsPerInstruction * other_instructions), kMaxUnits);
  // 128 bits: a hostile unit price must not wrap the fee round to a small one.
  const unsigned __int128 priority = (static_cast<unsigned __int128>(units) * micro_lamports_per_unit + 999'999) / 1'000'000;
  const unsigned __int128 total = priority + static_cast<unsigned __int128>(solana::lamports_per_signature) * tx.required_signatures();
  return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

}  // namespace krv
