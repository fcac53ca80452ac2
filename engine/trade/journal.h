#pragma once
// The trade journal: every buy, position and sale attempt in a SQLite file, each
// step committed (WAL, synchronous FULL) before the call returns, so that the engine
// acts only on what a restart will find again.
//
// Amounts of SOL are lamports; times are seconds since the epoch; days are UTC.
// The engine's one thread owns the journal; calls are short and local.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/trade/sqlite.h"

namespace krv {

using Lamports = std::int64_t;

// A journal call that failed: the operation and SQLite's message.
class JournalError : public std::runtime_error {
 public:
  JournalError(std::string operation, std::string message, int code = 0);
  const std::string& operation() const { return operation_; }
  const std::string& message() const { return message_; }
  // SQLite's extended result code, 0 when the journal itself refused.
  int code() const { return code_; }

 private:
  std::string operation_;
  std::string message_;
  int code_;
};

// The life of a transaction the engine sends. Dry run goes from intent straight to
// confirmed; a live one is sent (its signature journaled before it leaves) first.
enum class TxState { Intent, Sent, Confirmed, Failed, Expired };
std::string_view to_string(TxState state);

// How a transaction ended without landing.
enum class TxFailure { Failed, Expired };

enum class PositionState { Open, Closing, Closed };
std::string_view to_string(PositionState state);

// What a restart needs to follow a sent transaction to its end.
struct SentTx {
  std::string signature;
  std::string blockhash;
  // Past this height (our node's, confirmed) its blockhash cannot be valid; none in rows
  // written before the engine kept it for every transaction.
  std::optional<std::int64_t> last_valid_block_height;
  std::optional<std::string> wire;  // the signed bytes, base64: sent again until it settles
  bool operator==(const SentTx&) const = default;
};

// Whose books these are: one wallet on one cluster.
struct JournalOwner {
  std::string wallet;
  std::string cluster;  // the cluster's genesis hash
  bool operator==(const JournalOwner&) const = default;
};

// A position not closed yet (open, or closing while a sale is under way).
struct HeldPosition {
  std::int64_t id = 0;
  std::int64_t buy_id = 0;
  std::string mint;
  std::optional<double> entry_price;  // USD, as records show it; none until a price is found
  Lamports sol_spent = 0;
  std::optional<std::string> tokens_received;  // raw amount, decimal digits; none in dry run
  double opened_at = 0;
  PositionState state = PositionState::Open;
  std::optional<std::string> buy_signature;  // the live buy's; none in dry run and for an adopted holding
  std::optional<double> entry_sol;           // SOL a whole token; none in journals older than version 4
  std::uint64_t tokens_sold = 0;             // raw, by its confirmed partial sales
  bool partial_taken = false;                // a partial sale of it has confirmed
  // What its exits had seen: the highest value since the buy (none before one was
  // written), whether its creator sold, whether it left its curve.
  std::optional<Lamports> peak_value;
  bool creator_sold = false;
  bool off_curve = false;
  // Its last confirmed (partial) sale's signature, when it has one.
  std::optional<std::string> last_sale_signature;
};

// What a position's exits have seen, kept for a restart. A peak only ever rises and a
// flag once set stays set: a write never undoes a newer one.
struct ExitMarks {
  std::optional<Lamports> peak_value;
  bool creator_sold = false;
  bool off_curve = false;
};

// A held position's price as the monitor read it.
struct PositionPrice {
  std::int64_t position_id = 0;
  double price = 0;                // USD, as records show it
  std::optional<Lamports> value;  // what selling the holding would bring, when known
  ExitMarks marks;                // written with the price
};

// What a sale attempt sells: the raw tokens it asks to sell (none: the whole holding, as
// read when it is built) and whether the position stays open after it.
struct SaleSize {
  std::optional<std::string> tokens;
  bool partial = false;
};

struct PendingBuy {
  std::int64_t id = 0;
  std::string mint;
  Lamports sol_amount = 0;
  double created_at = 0;
  TxState state = TxState::Intent;  // Intent (never sent) or Sent
  std::optional<SentTx> sent;
};

struct PendingSale {
  std::int64_t id = 0;
  std::int64_t position_id = 0;
  std::string mint;
  int attempt = 0;
  std::string reason;
  TxState state = TxState::Intent;
  std::optional<SentTx> sent;
  bool partial = false;  // the position stays open when it lands
};

// The close of a sold position's emptied token account, not settled yet.
struct PendingClose {
  std::int64_t id = 0;
  std::int64_t position_id = 0;
  std::string mint;
  std::string account;
  TxState state = TxState::Intent;
  std::optional<SentTx> sent;
};

struct ClosedTrade {
  std::int64_t position_id = 0;
  std::string mint;
  double opened_at = 0;
  double closed_at = 0;
  std::string reason;  // TP, SL, MANUAL, EMPTY, ...
  Lamports sol_in = 0;
  // What its sales brought together; none: closed without a final sale, or a sale with no value known.
  std::optional<Lamports> sol_out;
  // sol_out − sol_in, plus the rent its closed account gave back less the rent its buy
  // put in, less the fees of its attempts that landed without selling; none while
  // sol_out is unknown.
  std::optional<Lamports> profit;
};

struct DailyProfit {
  std::string day;         // YYYY-MM-DD, UTC, of the close
  std::int64_t trades = 0;  // closed trades with a known profit
  Lamports profit = 0;
  bool operator==(const DailyProfit&) const = default;
};

// One step of the schema: its SQL brings a file from `version - 1` to `version`.
struct Migration {
  int version;
  std::string_view sql;
};

// The schema's steps, oldest first; the last one's version is the current one.
std::span<const Migration> journal_migrations();

// Runs the steps above the file's version, each in one transaction that also sets
// user_version. Throws JournalError when the file is newer than the last step.
void apply_migrations(sqlite::Database& db, std::span<const Migration> steps);

// A SQLite file readable by its owner only, in WAL with `synchronous` ("FULL", "NORMAL"),
// its folder made (owner-only) when missing; a file newer than `known_version` is
// refused before anything is written. Throws JournalError naming `operation`.
sqlite::Database open_owner_only_database(const std::filesystem::path& path, const std::string& operation,
                                          int known_version, std::string_view synchronous);

// data/journal.sqlite3, or data/journal-dry.sqlite3 for a dry run (in the working directory).
std::filesystem::path journal_path(bool dry_run);

class Journal {
 public:
  // Creates the folder and the file (mode 0600; an existing file keeps its mode),
  // turns on WAL, synchronous FULL and foreign keys, and brings the schema up to date.
  static Journal open(const std::filesystem::path& path);
  // The same schema in memory, gone with the process: for a dry run that cannot
  // write its file.
  static Journal in_memory();

  // The wallet and cluster the journal belongs to; nothing before the first live start wrote them.
  std::optional<JournalOwner> owner();
  // Writes them once; a journal that has an owner keeps it (JournalError).
  void set_owner(const JournalOwner& owner, double now);

  // A buy about to be built and sent; returns its id.
  std::int64_t record_buy_intent(std::string_view mint, Lamports sol_amount, double now);
  // Signed, about to be sent.
  void buy_sent(std::int64_t buy_id, const SentTx& tx, double now);
  // Did not land; `cause` says why, `fee` what it paid when it landed with an error.
  void buy_settled(std::int64_t buy_id, TxFailure outcome, std::string_view cause, double now,
                   std::optional<Lamports> fee = std::nullopt);
  // What a confirmed buy cost (without the rent of the token account it opened, `rent`,
  // which comes back at the close) and brought, as its transaction shows them, and the
  // entry that makes (SOL a token, and as records show it) when the tokens are known.
  void record_buy_fill(std::int64_t position_id, Lamports cost, Lamports rent,
                       std::optional<std::string_view> tokens_received,
                       std::optional<Lamports> fee, std::optional<double> entry_sol = std::nullopt,
                       std::optional<double> entry_shown = std::nullopt);
  // When each buy that counts against the hourly limit was made, at or after `since`,
  // oldest first: sent ones (whatever became of them), those in flight, and dry-run ones.
  std::vector<double> buy_times_since(double since);
  // The buy confirmed and its position opened, in one commit; returns the position's id.
  // `entry_price` as records show it, `entry_sol` in SOL a token; one that is not finite
  // and positive is stored as none.
  std::int64_t confirm_buy_and_open_position(std::int64_t buy_id, std::optional<double> entry_price,
                                             Lamports sol_spent, std::optional<std::string_view> tokens_received,
                                             double now, std::optional<double> entry_sol = std::nullopt);
  // The first price found for a position opened without one (as records show it, and in
  // SOL); also for one whose entry an older journal kept only as records show it.
  void set_entry_price(std::int64_t position_id, double price, std::optional<double> entry_sol = std::nullopt);

  // The prices of one monitor pass, in one commit; a price that is not finite and
  // positive, or a position closed meanwhile, is passed over.
  void record_prices(std::span<const PositionPrice> prices, double now);
  // What a held position's exits have seen, between passes (a peak that rose, a flag set).
  void record_exit_marks(std::int64_t position_id, const ExitMarks& marks);

  // A sale attempt about to be built; the position becomes closing. Returns its id.
  // `attempt` counts over the position's whole life (see sale_attempts_made).
  std::int64_t record_sale_intent(std::int64_t position_id, int attempt, std::string_view reason,
                                  std::optional<double> price, std::int64_t slippage_bps, double now,
                                  const SaleSize& size = {});
  void sale_sent(std::int64_t sale_id, const SentTx& tx, double now);
  // The attempt did not land (`fee`: what it paid when it landed with an error); the position stays held.
  void sale_settled(std::int64_t sale_id, TxFailure outcome, std::string_view cause, double now,
                    std::optional<Lamports> fee = std::nullopt);
  // The sale confirmed and its position closed with the sale's reason, in one commit.
  // `sol_received`: what it brought before its fee, from the transaction's balances (net
  // of the fee when that is unknown; dry run: the simulated value, or none); `fee`: its
  // network fee when known.
  void confirm_sale_and_close(std::int64_t sale_id, std::optional<Lamports> sol_received, double now,
                              std::optional<Lamports> fee = std::nullopt);
  // A partial sale confirmed: the position is open again, holding the rest.
  void confirm_partial_sale(std::int64_t sale_id, std::optional<Lamports> sol_received, double now,
                            std::optional<Lamports> fee = std::nullopt);
  // The sale ladder gave up: the position is open again and watched.
  void reopen_position(std::int64_t position_id, double now);
  // Closes without a sale (EMPTY: no tokens left; MANUAL). No sale may be pending.
  void close_position(std::int64_t position_id, std::string_view reason, double now);
  // A sale of the position the chain shows and the journal never took (sent while it could
  // not be written): booked as confirmed with what it brought (`sol_received` before its
  // `fee`), reason FOUND, and the position closed, in one commit. No sale may be pending.
  void record_found_sale(std::int64_t position_id, std::string_view signature, std::optional<Lamports> sol_received,
                         std::optional<Lamports> fee, double now);
  // A holding the wallet has that no position tracks, taken on as a position of its own
  // (no buy behind it: nothing spent that this journal knows of). Returns its id.
  std::int64_t adopt_position(std::string_view mint, std::optional<std::string_view> tokens, double now);

  // The close of a sold position's emptied token account `account`.
  std::int64_t record_close_intent(std::int64_t position_id, std::string_view account, double now);
  void close_sent(std::int64_t close_id, const SentTx& tx, double now);
  void close_settled(std::int64_t close_id, TxFailure outcome, std::string_view cause, double now,
                     std::optional<Lamports> fee = std::nullopt);
  // Confirmed: the rent came back (`sol_returned`, before the `fee`).
  void confirm_close(std::int64_t close_id, std::optional<Lamports> sol_returned, std::optional<Lamports> fee, double now);
  std::vector<PendingClose> pending_closes();

  // Positions not closed, in the order they were opened.
  std::vector<HeldPosition> open_positions();
  bool has_open_position(std::string_view mint);
  // A buy of `mint` that may still land.
  bool has_pending_buy(std::string_view mint);
  // The highest attempt number the position's sales used so far, 0 before the first.
  int sale_attempts_made(std::int64_t position_id);
  // Buys and sale attempts still in intent or sent, oldest first.
  std::vector<PendingBuy> pending_buys();
  std::vector<PendingSale> pending_sales();

  // Positions closed at or after `since`, in closing order.
  std::vector<ClosedTrade> closed_trades(double since = 0);
  // The sum of the known profits of trades closed at or after `since`.
  Lamports realised_profit(double since = 0);
  // Known profit per UTC day of closing, oldest day first.
  std::vector<DailyProfit> daily_profit(double since = 0);

  // The connection, for inspection (integrity checks, tests).
  sqlite::Database& database() { return db_; }

 private:
  explicit Journal(sqlite::Database db) : db_(std::move(db)) {}

  sqlite::Database db_;
};

}  // namespace krv
