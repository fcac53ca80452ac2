#pragma once
// Keeping the books equal to the chain: the journal belongs to one wallet on one
// cluster, every token the wallet holds is known (tracked by a position or named as
// untracked), a position is empty only when the chain says so three times, a sale
// sells what its source account holds, and a sold position's emptied token account is
// closed so that its rent comes back.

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

// Whether the wallet's source account of `mint` is empty: three reads at confirmed,
// a second apart; empty only when all three read nothing. A read that fails makes it
// Unknown.
boost::asio::awaitable<Holding> confirm_empty(Engine& engine, std::string owner, std::string mint);

// Live, at start: every token the wallet holds with no position behind it is one
// WARNING naming it, and is kept in TradingState::untracked (shown by /status, sold by
// /sell). A node that cannot be read is one WARNING.
boost::asio::awaitable<void> report_untracked_holdings(Engine& engine);

// After the full sale of position `position_id`: the wallet's emptied token account of
// `mint` is closed by a transaction the engine builds itself, journaled, sent and
// followed like the others; its rent comes back to the wallet. Nothing when the account
// still holds tokens (or is gone). Never throws but for a cancellation.
boost::asio::awaitable<void> close_emptied_account(Engine& engine, std::int64_t position_id, std::string mint);

// At start: each close left pending by a stop is settled by the chain.
boost::asio::awaitable<void> settle_pending_closes(Engine& engine);

}  // namespace krv
