#pragma once
// Keeping the books equal to the chain: the journal belongs to one wallet on one
// cluster, every token the wallet holds is known (tracked by a position or named as
// untracked, looked at every few minutes), a position is empty only when its own token
// account reads so at a slot past its last trade, a sale sells what its source account
// holds, a sale the journal never took is found on the chain, and a sold position's
// emptied token account is closed so that its rent comes back.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/trade/journal.h"

namespace krv {

struct Engine;

// A live start on a journal that belongs to another wallet or cluster.
struct ForeignJournal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Why a journal of `owner` must not be used by `current`, naming both and what to do;
// nothing when they are the same.
std::optional<std::string> foreign_journal_refusal(const JournalOwner& owner, const JournalOwner& current,
                                                   const std::string& journal_file);

// Live: the wallet and the node's cluster must be the journal's; a journal that names
// none is given them. Throws ForeignJournal; a node that cannot be read is asked again
// with a back-off for a while, then the start fails (RpcError).
boost::asio::awaitable<void> check_journal_owner(Engine& engine);

// The wallet's associated token account of `mint`, the account a sale's tokens leave
// from, and what it holds; nothing when the wallet has none.
struct SourceAccount {
  std::string address;
  std::uint64_t amount = 0;
};
boost::asio::awaitable<std::optional<SourceAccount>> read_source_account(Engine& engine, std::string owner,
                                                                         std::string mint);

enum class Holding { Empty, Holds, Unknown };

// Whether the wallet's associated account of `mint` (the held position's) is empty: the
// account itself (getAccountInfo, at confirmed) reads missing or holding nothing, at a
// context slot no older than the position's last landed trade (its buy, its last partial
// sale), and the buy's own transaction shows its tokens arriving in that account, so the
// node that reads it empty has seen them come. A list of the wallet's token accounts
// never decides it. Holds when the account holds tokens; Unknown when a read fails, a
// transaction cannot be read, the node lags behind the last trade, or the buy's balances
// do not show that account.
boost::asio::awaitable<Holding> confirm_empty(Engine& engine, std::string owner, std::string mint);

// At start, a held position whose account confirm_empty found empty: its sale is looked for
// among that account's transactions (getSignaturesForAddress, getTransaction). One the
// journal never took (sent while it could not be written) is booked as a sale after the
// fact (reason FOUND) with what it brought, and the emptied account is closed; else the
// position closes EMPTY. Never throws but for a cancellation.
boost::asio::awaitable<void> settle_emptied_position(Engine& engine, std::int64_t position_id, std::string mint);

// Live: every token the wallet holds with no position behind it is kept in
// TradingState::untracked (shown by /status, sold by /sell), one WARNING naming it when it
// is first seen; one no longer held leaves it. A node that cannot be read is one WARNING.
boost::asio::awaitable<void> report_untracked_holdings(Engine& engine);

// Live: report_untracked_holdings every few minutes, for as long as the engine runs.
inline constexpr int kUntrackedSweepSeconds = 180;
boost::asio::awaitable<void> sweep_untracked_holdings(Engine& engine);

// After the full sale of position `position_id`: the wallet's emptied token account of
// `mint` is closed by a transaction the engine builds itself, journaled, sent and
// followed like the others; its rent comes back to the wallet. Nothing when the account
// still holds tokens (or is gone). Never throws but for a cancellation.
boost::asio::awaitable<void> close_emptied_account(Engine& engine, std::int64_t position_id, std::string mint);

// At start: each close left pending by a stop is settled by the chain.
boost::asio::awaitable<void> settle_pending_closes(Engine& engine);

}  // namespace krv
