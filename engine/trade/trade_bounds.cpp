#include "engine/trade/trade_bounds.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/program_address.h"
#include "engine/solana/programs.h"
#include "engine/solana/trade_instructions.h"
#include "engine/services/trade_service.h"
#include "engine/text/format.h"

namespace krv {

namespace {

using solana::CurveTrade;
using solana::JupiterRoute;
using solana::PublicKey;

constexpr std::uint64_t kBpsWhole = 10'000;
constexpr double kLamportsPerSol = 1e9;
constexpr std::uint32_t kSystemTransfer = 2;

PublicKey key(std::string_view text) { return solana::public_key_from_base58(text); }

std::string refused(const std::string& what) { return "the transaction " + what + "; not signed"; }

// The wallet's own accounts a trade may name: its associated accounts of the mint
// (under either token program) and of wrapped SOL.
struct WalletAccounts {
  PublicKey wallet{};
  PublicKey mint{};
  PublicKey token_account{};          // of the mint, under the Token program
  PublicKey token_2022_account{};     // of the mint, under Token-2022
  PublicKey wrapped_sol_account{};
  std::optional<PublicKey> sold_account;

  bool holds_the_token(const PublicKey& account) const {
    return account == token_account || account == token_2022_account;
  }
};

WalletAccounts wallet_accounts(const TradeCheck& check) {
  WalletAccounts w;
  w.wallet = key(check.wallet);
  w.mint = key(check.mint);
  const PublicKey token = key(solana::token_program_id);
  w.token_account = solana::associated_token_address(w.wallet, w.mint, token);
  w.token_2022_account = solana::associated_token_address(w.wallet, w.mint, key(solana::token_2022_program_id));
  w.wrapped_sol_account = solana::associated_token_address(w.wallet, key(solana::wrapped_sol_mint), token);
  if (check.side == TradeSide::Sale) w.sold_account = key(check.sold_account);
  return w;
}

std::string label(const CurveTrade& t) {
  return (t.program == "pump" ? "the pump program's " : "the pump AMM's ") + t.name;
}

// Accounts and the quote a curve trade names: the wallet's own, the mint asked for, SOL.
std::optional<std::string> curve_accounts_refusal(const CurveTrade& t, const TradeCheck& check,
                                                  const WalletAccounts& w) {
  const std::string what = label(t);
  if (t.user != w.wallet) return refused("makes " + what + " for another trader than the wallet");
  if (t.mint != w.mint) return refused("makes " + what + " of another token than " + check.mint);
  if (t.quote_mint && *t.quote_mint != key(solana::wrapped_sol_mint))
    return refused("makes " + what + " against " + solana::base58_encode(*t.quote_mint) + ", not SOL");
  if (t.user_quote_account && *t.user_quote_account != w.wrapped_sol_account)
    return refused("makes " + what + " with SOL from an account that is not the wallet's");
  const bool own = check.side == TradeSide::Buy ? w.holds_the_token(t.user_token_account)
                                                : t.user_token_account == *w.sold_account;
  if (!own) return refused("makes " + what + " with a token account that is not the one this trade uses");
  return std::nullopt;
}

std::optional<std::string> curve_buy_refusal(const CurveTrade& t, const TradeCheck& check, const WalletAccounts& w) {
  const std::string what = label(t);
  if (t.direction != solana::TradeDirection::Buy) return refused("sells with " + what + " where a buy was asked");
  if (auto refusal = curve_accounts_refusal(t, check, w)) return refusal;
  if (t.quote > check.most_buy_cost)
    return refused("lets " + what + " cost up to " + sol_text(t.quote) + " SOL, more than the " +
                   sol_text(check.most_buy_cost) + " SOL buy_amount_sol and buy_slippage_percent allow");
  if (t.tokens < check.least_tokens)
    return refused("holds " + what + " to " + std::to_string(t.tokens) + " raw tokens, fewer than the " +
                   std::to_string(check.least_tokens) + " the amount buys on the curve now less the slippage");
  return std::nullopt;
}

std::optional<std::string> curve_sale_refusal(const CurveTrade& t, const TradeCheck& check, const WalletAccounts& w) {
  const std::string what = label(t);
  if (t.direction != solana::TradeDirection::Sell) return refused("buys with " + what + " where a sale was asked");
  if (check.quote) return refused("sells with " + what + " where a sale through Jupiter was asked");
  if (auto refusal = curve_accounts_refusal(t, check, w)) return refusal;
  if (t.tokens != check.tokens_sold)
    return refused("sells " + std::to_string(t.tokens) + " raw tokens with " + what + ", not the " +
                   std::to_string(check.tokens_sold) + " asked");
  if (t.quote < check.min_out_lamports)
    return refused("lets " + what + " bring as little as " + sol_text(t.quote) + " SOL, below the floor of " +
                   sol_text(check.min_out_lamports) + " SOL");
  return std::nullopt;
}

std::optional<std::string> route_refusal(const JupiterRoute& r, const TradeCheck& check, const WalletAccounts& w) {
  const std::string what = "Jupiter's " + r.name;
  if (check.side == TradeSide::Buy || !check.quote) return refused("swaps with " + what + " where no Jupiter sale was asked");
  const CheckedQuote& q = *check.quote;
  if (r.user_transfer_authority != w.wallet) return refused("makes " + what + " for another trader than the wallet");
  if (r.source_token_account != *w.sold_account)
    return refused("makes " + what + " sell from an account that is not the one this trade sells from");
  if (r.source_mint && *r.source_mint != w.mint) return refused("makes " + what + " sell another token than " + check.mint);
  if (r.destination_mint != key(solana::wrapped_sol_mint)) return refused("makes " + what + " swap into another token than SOL");
  if (r.destination_token_account != w.wrapped_sol_account)
    return refused("makes " + what + " pay into an account that is not the wallet's");
  if (r.in_amount != check.tokens_sold || r.in_amount != q.in_amount)
    return refused("sells " + std::to_string(r.in_amount) + " raw tokens with " + what + ", not the " +
                   std::to_string(check.tokens_sold) + " quoted and asked");
  if (r.quoted_out_amount != q.out_amount)
    return refused("carries a quoted " + std::to_string(r.quoted_out_amount) + " lamports out in " + what +
                   ", not the " + std::to_string(q.out_amount) + " of the quote that was checked");
  if (q.slippage_bps < 0 || r.slippage_bps > static_cast<std::uint64_t>(q.slippage_bps))
    return refused("lets " + what + " slip " + std::to_string(r.slippage_bps) + " bps, more than the " +
                   std::to_string(q.slippage_bps) + " asked");
  if (r.platform_fee_bps != 0) return refused("takes a platform fee of " + std::to_string(r.platform_fee_bps) + " bps in " + what);
  if (less_bps(r.quoted_out_amount, r.slippage_bps) < check.min_out_lamports)
    return refused("lets " + what + " bring less than the floor of " + sol_text(check.min_out_lamports) + " SOL");
  return std::nullopt;
}

// A System Transfer out of the wallet to someone else: wrapping SOL into the wallet's own
// wrapped-SOL account is no payment.
struct Payment {
  PublicKey to{};
  std::uint64_t lamports = 0;
};

std::optional<Payment> paid_out(const solana::CompiledInstruction& ix, std::span<const solana::MessageAccount> accounts,
                                const PublicKey& wallet, const PublicKey& wrapped_sol_account) {
  if (ix.data.size() != 12 || ix.account_indexes.size() < 2) return std::nullopt;
  std::uint32_t index = 0;
  std::memcpy(&index, ix.data.data(), sizeof index);
  if (index != kSystemTransfer) return std::nullopt;
  const std::size_t from = ix.account_indexes[0], to = ix.account_indexes[1];
  if (from >= accounts.size() || to >= accounts.size() || accounts[from].key != wallet) return std::nullopt;
  if (accounts[to].key == wrapped_sol_account || accounts[to].key == wallet) return std::nullopt;
  Payment p{accounts[to].key, 0};
  std::memcpy(&p.lamports, ix.data.data() + 4, sizeof p.lamports);
  return p;
}

bool is_tip_account(const PublicKey& account) {
  return std::any_of(solana::jito_tip_accounts.begin(), solana::jito_tip_accounts.end(),
                     [&](std::string_view published) { return key(published) == account; });
}

// The payment is a tip the check allows tips for.
bool is_tip(const Payment& p, const TradeCheck& check) { return check.tip_lamports > 0 && is_tip_account(p.to); }

// What a sale's guaranteed minimum comes to before `bps` of slippage were taken off it.
std::uint64_t before_slippage(std::uint64_t minimum, std::uint64_t bps) {
  if (bps >= kBpsWhole) return minimum;
  const unsigned __int128 whole = static_cast<unsigned __int128>(minimum) * kBpsWhole / (kBpsWhole - bps);
  return saturated_lamports(whole);
}

std::vector<PublicKey> accounts_of(const solana::CompiledInstruction& ix, std::span<const solana::MessageAccount> accounts) {
  std::vector<PublicKey> keys;
  for (std::uint8_t i : ix.account_indexes) {
    if (i >= accounts.size()) throw std::invalid_argument("an instruction names an account the message does not hold");
    keys.push_back(accounts[i].key);
  }
  return keys;
}

}  // namespace

std::uint64_t most_buy_cost(std::uint64_t buy_lamports, double slippage_percent) {
  if (!(slippage_percent >= 0)) slippage_percent = 0;
  const long double most = static_cast<long double>(buy_lamports) * (100.0L + slippage_percent) / 100.0L;
  if (most >= static_cast<long double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(std::floor(most));
}

std::uint64_t lamports_of(double sol) {
  if (!(sol > 0)) return 0;
  const double lamports = std::round(sol * kLamportsPerSol);
  // 2^64: the first amount a 64-bit count cannot hold.
  if (lamports >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(lamports);
}

std::string sol_text(std::uint64_t lamports) {
  return text::fixed(static_cast<double>(lamports) / kLamportsPerSol, 4);
}

std::uint64_t saturated_lamports(unsigned __int128 lamports) {
  return lamports > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                              : static_cast<std::uint64_t>(lamports);
}

std::uint64_t bps_of_percent(double percent) {
  if (!(percent > 0)) return 0;
  if (percent >= 100) return kBpsWhole;
  return static_cast<std::uint64_t>(std::llround(percent * 100));
}

std::uint64_t less_bps(std::uint64_t amount, std::uint64_t bps) {
  if (bps >= kBpsWhole) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(amount) * (kBpsWhole - bps) / kBpsWhole);
}

std::uint64_t service_fee_on(std::uint64_t lamports) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(lamports) * TradeService::kFeeBps + kBpsWhole - 1) /
                                    kBpsWhole);
}

std::uint64_t tip_paid(const solana::Transaction& tx, std::span<const solana::MessageAccount> accounts,
                       const TradeCheck& check) {
  const WalletAccounts w = wallet_accounts(check);
  const PublicKey system = key(solana::system_program_id);
  unsigned __int128 tips = 0;
  for (const solana::CompiledInstruction& ix : tx.instructions()) {
    if (tx.account_keys().at(ix.program_id_index) != system) continue;
    const std::optional<Payment> p = paid_out(ix, accounts, w.wallet, w.wrapped_sol_account);
    if (p && is_tip(*p, check)) tips += p->lamports;
  }
  return saturated_lamports(tips);
}

std::optional<std::string> trade_terms_refusal(const solana::Transaction& tx,
                                               std::span<const solana::MessageAccount> accounts,
                                               const TradeCheck& check) {
  const WalletAccounts w = wallet_accounts(check);
  const PublicKey system = key(solana::system_program_id);
  std::size_t trades = 0;
  std::size_t tips = 0;
  unsigned __int128 paid = 0;
  std::uint64_t fee_bound = check.most_service_fee;
  for (const solana::CompiledInstruction& ix : tx.instructions()) {
    const PublicKey& program = tx.account_keys().at(ix.program_id_index);
    if (program == system) {
      const std::optional<Payment> p = paid_out(ix, accounts, w.wallet, w.wrapped_sol_account);
      if (!p) continue;
      if (!is_tip(*p, check)) {
        paid += p->lamports;
        continue;
      }
      if (++tips > 1) return refused("tips the block engine more than once");
      if (p->lamports > check.tip_lamports)
        return refused("tips the block engine " + std::to_string(p->lamports) + " lamports, more than the " +
                       std::to_string(check.tip_lamports) + " of jito_tip_sol");
      continue;
    }
    if (!solana::is_trading_program(program)) continue;
    solana::TradeInstruction trade;
    try {
      trade = solana::read_trade_instruction(program, ix.data, accounts_of(ix, accounts));
    } catch (const std::invalid_argument& ex) {
      return refused("calls " + std::string(ex.what()));
    }
    if (++trades > 1) return refused("makes more than one trade");
    std::optional<std::string> refusal;
    if (const auto* curve = std::get_if<CurveTrade>(&trade)) {
      refusal = check.side == TradeSide::Buy ? curve_buy_refusal(*curve, check, w) : curve_sale_refusal(*curve, check, w);
      if (!refusal && check.side == TradeSide::Sale)
        fee_bound = std::max(fee_bound, service_fee_on(before_slippage(curve->quote, check.slippage_bps)));
    } else
      refusal = route_refusal(std::get<JupiterRoute>(trade), check, w);
    if (refusal) return refusal;
  }
  if (trades == 0) return refused("makes no trade of a program a trade goes through");
  if (paid > fee_bound)
    return refused("pays " + sol_text(saturated_lamports(paid)) +
                   " SOL to others beside the trade, more than the trade service's fee of at most " +
                   sol_text(fee_bound) + " SOL");
  return std::nullopt;
}

}  // namespace krv
