#include "engine/trade/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <utility>

#include "config/files.h"

namespace krv {

namespace {

// Version 1: buys, positions and sale attempts. The triggers keep each state
// machine moving forward and tie the three together, so that no path through the
// code can write a row a restart would misread.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE buys (
  id                      INTEGER PRIMARY KEY,
  mint                    TEXT    NOT NULL CHECK (mint <> ''),
  sol_amount              INTEGER NOT NULL CHECK (sol_amount > 0),  -- lamports asked
  created_at              REAL    NOT NULL,
  state                   TEXT    NOT NULL CHECK (state IN ('intent', 'sent', 'confirmed', 'failed', 'expired')),
  state_at                REAL    NOT NULL,
  signature               TEXT    UNIQUE,  -- none in dry run
  blockhash               TEXT,
  last_valid_block_height INTEGER,
  cause                   TEXT,
  CHECK (state <> 'sent' OR coalesce(signature, '') <> ''),
  CHECK ((state IN ('failed', 'expired')) = (cause IS NOT NULL))
) STRICT;

CREATE TABLE positions (
  id              INTEGER PRIMARY KEY,
  buy_id          INTEGER NOT NULL UNIQUE REFERENCES buys (id),
  mint            TEXT    NOT NULL,
  entry_price     REAL    CHECK (entry_price IS NULL OR entry_price > 0),
  sol_spent       INTEGER NOT NULL CHECK (sol_spent >= 0),  -- lamports
  -- raw token amount in decimal digits: a u64 does not always fit SQLite's integer
  tokens_received TEXT    CHECK (tokens_received IS NULL OR
                                 (tokens_received <> '' AND tokens_received NOT GLOB '*[^0-9]*')),
  opened_at       REAL    NOT NULL,
  state           TEXT    NOT NULL CHECK (state IN ('open', 'closing', 'closed')),
  state_at        REAL    NOT NULL,
  closed_at       REAL,
  close_reason    TEXT,
  CHECK ((state = 'closed') = (closed_at IS NOT NULL)),
  CHECK ((state = 'closed') = (close_reason IS NOT NULL AND length(close_reason) > 0))
) STRICT;

CREATE TABLE sale_attempts (
  id                      INTEGER PRIMARY KEY,
  position_id             INTEGER NOT NULL REFERENCES positions (id),
  attempt                 INTEGER NOT NULL CHECK (attempt >= 1),
  reason                  TEXT    NOT NULL CHECK (reason <> ''),
  price                   REAL,
  slippage_bps            INTEGER NOT NULL CHECK (slippage_bps >= 0),
  created_at              REAL    NOT NULL,
  state                   TEXT    NOT NULL CHECK (state IN ('intent', 'sent', 'confirmed', 'failed', 'expired')),
  state_at                REAL    NOT NULL,
  signature               TEXT    UNIQUE,
  blockhash               TEXT,
  last_valid_block_height INTEGER,
  cause                   TEXT,
  sol_received            INTEGER CHECK (sol_received IS NULL OR sol_received >= 0),  -- lamports
  UNIQUE (position_id, attempt),
  CHECK (state <> 'sent' OR coalesce(signature, '') <> ''),
  CHECK ((state IN ('failed', 'expired')) = (cause IS NOT NULL)),
  CHECK (sol_received IS NULL OR state = 'confirmed')
) STRICT;

-- A mint is held at most once, and a held mint is found by this index.
CREATE UNIQUE INDEX positions_held_by_mint ON positions (mint) WHERE state <> 'closed';
CREATE INDEX positions_closed_at ON positions (closed_at) WHERE state = 'closed';
-- One buy of a mint in flight at a time; also what a restart settles first.
CREATE UNIQUE INDEX buys_pending_by_mint ON buys (mint) WHERE state IN ('intent', 'sent');
CREATE INDEX buys_pending ON buys (id) WHERE state IN ('intent', 'sent');
-- Sale attempts of a position run one after the other, and one of them at most is counted.
CREATE UNIQUE INDEX sale_attempts_pending_by_position ON sale_attempts (position_id)
  WHERE state IN ('intent', 'sent');
CREATE UNIQUE INDEX sale_attempts_confirmed_by_position ON sale_attempts (position_id) WHERE state = 'confirmed';
CREATE INDEX sale_attempts_pending ON sale_attempts (id) WHERE state IN ('intent', 'sent');

CREATE TRIGGER buys_state_forward BEFORE UPDATE OF state ON buys
WHEN NOT ((OLD.state = 'intent' AND NEW.state IN ('sent', 'confirmed', 'failed', 'expired')) OR
          (OLD.state = 'sent' AND NEW.state IN ('confirmed', 'failed', 'expired')))
BEGIN SELECT RAISE(ABORT, 'buy state change not allowed'); END;

CREATE TRIGGER sale_attempts_state_forward BEFORE UPDATE OF state ON sale_attempts
WHEN NOT ((OLD.state = 'intent' AND NEW.state IN ('sent', 'confirmed', 'failed', 'expired')) OR
          (OLD.state = 'sent' AND NEW.state IN ('confirmed', 'failed', 'expired')))
BEGIN SELECT RAISE(ABORT, 'sale attempt state change not allowed'); END;

CREATE TRIGGER positions_need_confirmed_buy BEFORE INSERT ON positions
WHEN NOT EXISTS (SELECT 1 FROM buys WHERE id = NEW.buy_id AND state = 'confirmed' AND mint = NEW.mint)
BEGIN SELECT RAISE(ABORT, 'a position needs a confirmed buy of its mint'); END;

CREATE TRIGGER positions_closed_stays_closed BEFORE UPDATE OF state ON positions
WHEN OLD.state = 'closed'
BEGIN SELECT RAISE(ABORT, 'a closed position stays closed'); END;

-- A position leaves closing only when no attempt is in flight, so a late sale is never lost.
CREATE TRIGGER positions_no_pending_sale BEFORE UPDATE OF state ON positions
WHEN NEW.state <> 'closing' AND
     EXISTS (SELECT 1 FROM sale_attempts WHERE position_id = NEW.id AND state IN ('intent', 'sent'))
BEGIN SELECT RAISE(ABORT, 'a sale of this position is still pending'); END;

CREATE TRIGGER sale_attempts_need_closing_position BEFORE INSERT ON sale_attempts
WHEN NOT EXISTS (SELECT 1 FROM positions WHERE id = NEW.position_id AND state = 'closing')
BEGIN SELECT RAISE(ABORT, 'a sale attempt needs a position being closed'); END;
)sql";

// Version 2: the last price the monitor read for each held position, so that a
// reader of the file (the panel) sees what the position is worth now.
constexpr std::string_view kSchemaV2 = R"sql(
ALTER TABLE positions ADD COLUMN last_price REAL CHECK (last_price IS NULL OR last_price > 0);
ALTER TABLE positions ADD COLUMN last_price_at REAL;
)sql";

// Version 3: the books equal the chain. The journal names the wallet and the cluster
// it belongs to; every landed transaction's network fee and every sent one's signed
// bytes (to send them again after a restart) are kept; the emptied token account of a
// sold position is closed for its rent, in a table of its own; a holding found in the
// wallet with no position can be adopted as one (no buy behind it, so the positions
// table is rebuilt with buy_id optional); and the profit of a trade is one view that
// every reader shares.
constexpr std::string_view kSchemaV3 = R"sql(
CREATE TABLE journal_owner (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  wallet     TEXT    NOT NULL CHECK (wallet <> ''),
  cluster    TEXT    NOT NULL CHECK (cluster <> ''),  -- the genesis hash
  created_at REAL    NOT NULL
) STRICT;

ALTER TABLE buys ADD COLUMN fee INTEGER CHECK (fee IS NULL OR fee >= 0);  -- lamports, once landed
ALTER TABLE buys ADD COLUMN wire TEXT;                                    -- the signed bytes, base64
ALTER TABLE sale_attempts ADD COLUMN fee INTEGER CHECK (fee IS NULL OR fee >= 0);
ALTER TABLE sale_attempts ADD COLUMN wire TEXT;

DROP TRIGGER sale_attempts_need_closing_position;
DROP TRIGGER positions_need_confirmed_buy;
DROP TRIGGER positions_closed_stays_closed;
DROP TRIGGER positions_no_pending_sale;
DROP INDEX positions_held_by_mint;
DROP INDEX positions_closed_at;

CREATE TABLE positions_rebuilt (
  id              INTEGER PRIMARY KEY,
  buy_id          INTEGER UNIQUE REFERENCES buys (id),
  origin          TEXT    NOT NULL DEFAULT 'bought' CHECK (origin IN ('bought', 'adopted')),
  mint            TEXT    NOT NULL,
  entry_price     REAL    CHECK (entry_price IS NULL OR entry_price > 0),
  sol_spent       INTEGER NOT NULL CHECK (sol_spent >= 0),
  tokens_received TEXT    CHECK (tokens_received IS NULL OR
                                 (tokens_received <> '' AND tokens_received NOT GLOB '*[^0-9]*')),
  opened_at       REAL    NOT NULL,
  state           TEXT    NOT NULL CHECK (state IN ('open', 'closing', 'closed')),
  state_at        REAL    NOT NULL,
  closed_at       REAL,
  close_reason    TEXT,
  last_price      REAL    CHECK (last_price IS NULL OR last_price > 0),
  last_price_at   REAL,
  CHECK ((buy_id IS NULL) = (origin = 'adopted')),
  CHECK ((state = 'closed') = (closed_at IS NOT NULL)),
  CHECK ((state = 'closed') = (close_reason IS NOT NULL AND length(close_reason) > 0))
) STRICT;
INSERT INTO positions_rebuilt (id, buy_id, origin, mint, entry_price, sol_spent, tokens_received, opened_at, state,
                               state_at, closed_at, close_reason, last_price, last_price_at)
  SELECT id, buy_id, 'bought', mint, entry_price, sol_spent, tokens_received, opened_at, state, state_at, closed_at,
         close_reason, last_price, last_price_at FROM positions;
DROP TABLE positions;
ALTER TABLE positions_rebuilt RENAME TO positions;

CREATE UNIQUE INDEX positions_held_by_mint ON positions (mint) WHERE state <> 'closed';
CREATE INDEX positions_closed_at ON positions (closed_at) WHERE state = 'closed';

CREATE TRIGGER positions_need_confirmed_buy BEFORE INSERT ON positions
WHEN NEW.buy_id IS NOT NULL AND
     NOT EXISTS (SELECT 1 FROM buys WHERE id = NEW.buy_id AND state = 'confirmed' AND mint = NEW.mint)
BEGIN SELECT RAISE(ABORT, 'a position needs a confirmed buy of its mint'); END;

CREATE TRIGGER positions_closed_stays_closed BEFORE UPDATE OF state ON positions
WHEN OLD.state = 'closed'
BEGIN SELECT RAISE(ABORT, 'a closed position stays closed'); END;

CREATE TRIGGER positions_no_pending_sale BEFORE UPDATE OF state ON positions
WHEN NEW.state <> 'closing' AND
     EXISTS (SELECT 1 FROM sale_attempts WHERE position_id = NEW.id AND state IN ('intent', 'sent'))
BEGIN SELECT RAISE(ABORT, 'a sale of this position is still pending'); END;

CREATE TRIGGER sale_attempts_need_closing_position BEFORE INSERT ON sale_attempts
WHEN NOT EXISTS (SELECT 1 FROM positions WHERE id = NEW.position_id AND state = 'closing')
BEGIN SELECT RAISE(ABORT, 'a sale attempt needs a position being closed'); END;

-- Closing a sold position's emptied token account, so that its rent comes back.
CREATE TABLE account_closes (
  id                      INTEGER PRIMARY KEY,
  position_id             INTEGER NOT NULL REFERENCES positions (id),
  account                 TEXT    NOT NULL CHECK (account <> ''),
  created_at              REAL    NOT NULL,
  state                   TEXT    NOT NULL CHECK (state IN ('intent', 'sent', 'confirmed', 'failed', 'expired')),
  state_at                REAL    NOT NULL,
  signature               TEXT    UNIQUE,
  blockhash               TEXT,
  last_valid_block_height INTEGER,
  wire                    TEXT,
  cause                   TEXT,
  fee                     INTEGER CHECK (fee IS NULL OR fee >= 0),
  sol_returned            INTEGER,  -- lamports: the rent that came back, before the fee
  CHECK (state <> 'sent' OR coalesce(signature, '') <> ''),
  CHECK ((state IN ('failed', 'expired')) = (cause IS NOT NULL)),
  CHECK (sol_returned IS NULL OR state = 'confirmed')
) STRICT;
CREATE UNIQUE INDEX account_closes_pending_by_position ON account_closes (position_id)
  WHERE state IN ('intent', 'sent');
CREATE TRIGGER account_closes_state_forward BEFORE UPDATE OF state ON account_closes
WHEN NOT ((OLD.state = 'intent' AND NEW.state IN ('sent', 'confirmed', 'failed', 'expired')) OR
          (OLD.state = 'sent' AND NEW.state IN ('confirmed', 'failed', 'expired')))
BEGIN SELECT RAISE(ABORT, 'account close state change not allowed'); END;

-- What each closed trade made: what its sale brought and its account's rent came back
-- with, less what it cost and every fee its sale and close paid, landed or failed. From
-- this version a sale's sol_received is what it brought before its fee (kept in fee);
-- an older row holds it net of the fee, with no fee. Unknown (null) while what the sale
-- brought is unknown.
CREATE VIEW trade_profits AS
SELECT p.id AS position_id, p.closed_at,
       s.sol_received + coalesce((SELECT sum(c.sol_returned) FROM account_closes c
                                  WHERE c.position_id = p.id AND c.state = 'confirmed'), 0)
         - p.sol_spent
         - coalesce((SELECT sum(f.fee) FROM sale_attempts f WHERE f.position_id = p.id), 0)
         - coalesce((SELECT sum(c.fee) FROM account_closes c WHERE c.position_id = p.id), 0)
         AS profit
FROM positions p
LEFT JOIN sale_attempts s ON s.position_id = p.id AND s.state = 'confirmed'
WHERE p.state = 'closed';
)sql";

// Version 4: exits on every trade. A position's entry is kept in SOL a token, the unit
// its exits are decided in, next to the USD price records show (entry_price), with what
// selling it would bring as last seen; a sale attempt may sell part of the holding (its
// `tokens`, raw; `partial`: the position stays open after it), so a position may have
// several confirmed sales, of which one at most is final, and its profit counts them all.
constexpr std::string_view kSchemaV4 = R"sql(
ALTER TABLE positions ADD COLUMN entry_sol REAL CHECK (entry_sol IS NULL OR entry_sol > 0);
ALTER TABLE positions ADD COLUMN last_value INTEGER CHECK (last_value IS NULL OR last_value >= 0);  -- lamports
ALTER TABLE sale_attempts ADD COLUMN tokens TEXT
  CHECK (tokens IS NULL OR (tokens <> '' AND tokens NOT GLOB '*[^0-9]*'));
ALTER TABLE sale_attempts ADD COLUMN partial INTEGER NOT NULL DEFAULT 0 CHECK (partial IN (0, 1));

DROP INDEX sale_attempts_confirmed_by_position;
CREATE UNIQUE INDEX sale_attempts_final_by_position ON sale_attempts (position_id)
  WHERE state = 'confirmed' AND partial = 0;

-- What each closed trade's sales brought together, and what it made: those, and the rent
-- its closed account gave back, less what it cost and every fee its sales and close
-- paid, landed or failed. Both unknown (null) without a final sale, or while what one of
-- its sales brought is unknown.
DROP VIEW trade_profits;
CREATE VIEW trade_profits AS
SELECT position_id, closed_at, sol_out,
       sol_out + returned - sol_spent - sale_fees - close_fees AS profit
FROM (
  SELECT p.id AS position_id, p.closed_at, p.sol_spent,
         CASE WHEN EXISTS (SELECT 1 FROM sale_attempts s
                           WHERE s.position_id = p.id AND s.state = 'confirmed' AND s.partial = 0)
               AND NOT EXISTS (SELECT 1 FROM sale_attempts s
                               WHERE s.position_id = p.id AND s.state = 'confirmed' AND s.sol_received IS NULL)
              THEN (SELECT sum(s.sol_received) FROM sale_attempts s
                    WHERE s.position_id = p.id AND s.state = 'confirmed') END AS sol_out,
         coalesce((SELECT sum(c.sol_returned) FROM account_closes c
                   WHERE c.position_id = p.id AND c.state = 'confirmed'), 0) AS returned,
         coalesce((SELECT sum(f.fee) FROM sale_attempts f WHERE f.position_id = p.id), 0) AS sale_fees,
         coalesce((SELECT sum(c.fee) FROM account_closes c WHERE c.position_id = p.id), 0) AS close_fees
  FROM positions p
  WHERE p.state = 'closed'
);
)sql";

// Version 5: the books on a position's true cost. The rent a buy puts into its new token
// account is a deposit that comes back when the account is closed, not a cost: from this
// version `sol_spent` is what the position cost without it, and `rent_deposit` the rent
// (null on older rows, whose sol_spent holds it). A trade's profit books the rent where
// it comes back, at the close: what the close returned, less the deposit.
constexpr std::string_view kSchemaV5 = R"sql(
ALTER TABLE positions ADD COLUMN rent_deposit INTEGER CHECK (rent_deposit IS NULL OR rent_deposit >= 0);

DROP VIEW trade_profits;
CREATE VIEW trade_profits AS
SELECT position_id, closed_at, sol_out,
       sol_out + returned - deposit - sol_spent - sale_fees - close_fees AS profit
FROM (
  SELECT p.id AS position_id, p.closed_at, p.sol_spent, coalesce(p.rent_deposit, 0) AS deposit,
         CASE WHEN EXISTS (SELECT 1 FROM sale_attempts s
                           WHERE s.position_id = p.id AND s.state = 'confirmed' AND s.partial = 0)
               AND NOT EXISTS (SELECT 1 FROM sale_attempts s
                               WHERE s.position_id = p.id AND s.state = 'confirmed' AND s.sol_received IS NULL)
              THEN (SELECT sum(s.sol_received) FROM sale_attempts s
                    WHERE s.position_id = p.id AND s.state = 'confirmed') END AS sol_out,
         coalesce((SELECT sum(c.sol_returned) FROM account_closes c
                   WHERE c.position_id = p.id AND c.state = 'confirmed'), 0) AS returned,
         coalesce((SELECT sum(f.fee) FROM sale_attempts f WHERE f.position_id = p.id), 0) AS sale_fees,
         coalesce((SELECT sum(c.fee) FROM account_closes c WHERE c.position_id = p.id), 0) AS close_fees
  FROM positions p
  WHERE p.state = 'closed'
);
)sql";

// A sale that has not landed is replaced while it may still land, so a position can have
// several attempts in flight; one final sale at most is still counted, and the position
// closes with it while the attempts it made needless are still in flight (they can only
// fail: the account is empty). What a position's exits have seen is kept for a restart:
// the highest value since the buy (lamports), whether its creator sold, and whether it
// left its curve.
constexpr std::string_view kSchemaV6 = R"sql(
DROP INDEX sale_attempts_pending_by_position;
CREATE INDEX sale_attempts_pending_by_position ON sale_attempts (position_id) WHERE state IN ('intent', 'sent');
DROP TRIGGER positions_no_pending_sale;
CREATE TRIGGER positions_no_pending_sale BEFORE UPDATE OF state ON positions
WHEN NEW.state <> 'closing' AND
     EXISTS (SELECT 1 FROM sale_attempts WHERE position_id = NEW.id AND state IN ('intent', 'sent')) AND
     NOT (NEW.state = 'closed' AND
          EXISTS (SELECT 1 FROM sale_attempts WHERE position_id = NEW.id AND state = 'confirmed' AND partial = 0))
BEGIN SELECT RAISE(ABORT, 'a sale of this position is still pending'); END;
ALTER TABLE positions ADD COLUMN peak_value INTEGER CHECK (peak_value IS NULL OR peak_value >= 0);
ALTER TABLE positions ADD COLUMN creator_sold INTEGER NOT NULL DEFAULT 0 CHECK (creator_sold IN (0, 1));
ALTER TABLE positions ADD COLUMN off_curve INTEGER NOT NULL DEFAULT 0 CHECK (off_curve IN (0, 1));
)sql";

constexpr std::array kMigrations{
    Migration{1, kSchemaV1},
    Migration{2, kSchemaV2},
    Migration{3, kSchemaV3},
    Migration{4, kSchemaV4},
    Migration{5, kSchemaV5},
    Migration{6, kSchemaV6},
};

constexpr std::array<std::string_view, 5> kTxStates{"intent", "sent", "confirmed", "failed", "expired"};
constexpr std::array<std::string_view, 3> kPositionStates{"open", "closing", "closed"};

TxState tx_state_from(const std::string& text) {
  for (std::size_t i = 0; i < kTxStates.size(); ++i)
    if (kTxStates[i] == text) return static_cast<TxState>(i);
  throw JournalError("read", "unknown transaction state '" + text + "'");
}

PositionState position_state_from(const std::string& text) {
  for (std::size_t i = 0; i < kPositionStates.size(); ++i)
    if (kPositionStates[i] == text) return static_cast<PositionState>(i);
  throw JournalError("read", "unknown position state '" + text + "'");
}

std::string_view failure_state(TxFailure outcome) {
  return outcome == TxFailure::Failed ? to_string(TxState::Failed) : to_string(TxState::Expired);
}

// The three tables of sent transactions (buys, sale attempts, account closes) move
// through the same steps; `noun` names a row in an error.
struct TxTable {
  const char* table;
  const char* noun;
};
constexpr TxTable kBuys{"buys", "buy"};
constexpr TxTable kSales{"sale_attempts", "sale attempt"};
constexpr TxTable kCloses{"account_closes", "account close"};

// Signed, about to be sent: its signature, blockhash, last valid height and bytes.
void mark_sent(sqlite::Database& db, const TxTable& t, const char* operation, std::int64_t id, const SentTx& tx,
               double now) {
  db.prepare(std::string("UPDATE ") + t.table +
             " SET state = 'sent', signature = ?, blockhash = ?, last_valid_block_height = ?, wire = ?, state_at = ? "
             "WHERE id = ?")
      .bind_all(tx.signature, tx.blockhash, tx.last_valid_block_height, tx.wire, now, id)
      .run();
  if (db.changes() == 0) throw JournalError(operation, std::string("no ") + t.noun + " " + std::to_string(id));
}

// Did not land, with why and the fee it paid when it landed with an error.
void mark_settled(sqlite::Database& db, const TxTable& t, const char* operation, std::int64_t id, TxFailure outcome,
                  std::string_view cause, std::optional<Lamports> fee, double now) {
  db.prepare(std::string("UPDATE ") + t.table + " SET state = ?, cause = ?, fee = ?, state_at = ? WHERE id = ?")
      .bind_all(failure_state(outcome), cause, fee, now, id)
      .run();
  if (db.changes() == 0) throw JournalError(operation, std::string("no ") + t.noun + " " + std::to_string(id));
}

// SQLite's failures become JournalError naming the operation; the journal's own pass through.
template <class F>
auto guarded(std::string_view operation, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const sqlite::Error& e) {
    throw JournalError(std::string(operation), e.what(), e.code());
  }
}

// A price that is not finite and positive is no price.
std::optional<double> usable_price(std::optional<double> price) {
  if (price && std::isfinite(*price) && *price > 0) return price;
  return std::nullopt;
}

// signature, blockhash, last_valid_block_height, wire from `column` on.
std::optional<SentTx> sent_from(const sqlite::Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  return SentTx{row.text(column), row.optional_text(column + 1).value_or(""), row.optional_int64(column + 2),
                row.optional_text(column + 3)};
}

// A peak only rises and a flag once set stays set, whatever order the writes come in.
void write_exit_marks(sqlite::Database& db, std::int64_t position_id, const ExitMarks& marks) {
  std::optional<Lamports> peak;
  if (marks.peak_value && *marks.peak_value >= 0) peak = marks.peak_value;
  db.prepare(
        "UPDATE positions SET peak_value = max(coalesce(peak_value, 0), coalesce(?1, 0)), "
        "creator_sold = max(creator_sold, ?2), off_curve = max(off_curve, ?3) "
        "WHERE id = ?4 AND state <> 'closed' AND (?1 IS NOT NULL OR ?2 = 1 OR ?3 = 1)")
      .bind_all(peak, static_cast<std::int64_t>(marks.creator_sold), static_cast<std::int64_t>(marks.off_curve),
                position_id)
      .run();
}

// Migrations run with foreign keys off (a step may rebuild a table others refer to,
// which SQLite allows only so) and must leave every reference sound.
void migrate(sqlite::Database& db, const std::string& operation) {
  db.exec("PRAGMA foreign_keys = OFF");
  apply_migrations(db, journal_migrations());
  if (db.prepare("PRAGMA foreign_key_check").step())
    throw JournalError(operation, "the journal's references do not hold after its migration");
  db.exec("PRAGMA foreign_keys = ON");
}

std::int64_t user_version(sqlite::Database& db) { return db.query_int64("PRAGMA user_version"); }

std::string newer_than_known(std::int64_t found, int known) {
  return "the journal's schema version is " + std::to_string(found) + ", newer than " + std::to_string(known) +
         ", the newest this program knows";
}

}  // namespace

JournalError::JournalError(std::string operation, std::string message, int code)
    : std::runtime_error("journal " + operation + ": " + message),
      operation_(std::move(operation)),
      message_(std::move(message)),
      code_(code) {}

std::string_view to_string(TxState state) { return kTxStates.at(static_cast<std::size_t>(state)); }

std::string_view to_string(PositionState state) { return kPositionStates.at(static_cast<std::size_t>(state)); }

std::span<const Migration> journal_migrations() { return kMigrations; }

void apply_migrations(sqlite::Database& db, std::span<const Migration> steps) {
  const int known = steps.empty() ? 0 : steps.back().version;
  std::int64_t found = guarded("read schema version", [&] { return user_version(db); });
  if (found > known) throw JournalError("open", newer_than_known(found, known));

  int previous = 0;
  for (const Migration& step : steps) {
    if (step.version != previous + 1)
      throw JournalError("migrate", "schema steps out of order at version " + std::to_string(step.version));
    previous = step.version;
    if (step.version <= found) continue;

    guarded("migrate to schema version " + std::to_string(step.version), [&] {
      sqlite::Transaction transaction(db);
      // Read again under the write lock: another process may have moved it meanwhile.
      found = user_version(db);
      if (found >= step.version) return;
      if (found != step.version - 1)
        throw JournalError("migrate", "schema version " + std::to_string(found) + " cannot take step " +
                                          std::to_string(step.version));
      db.exec(step.sql);
      db.exec("PRAGMA user_version = " + std::to_string(step.version));
      transaction.commit();
      found = step.version;
    });
  }
}

std::filesystem::path journal_path(bool dry_run) {
  return std::filesystem::path(config::journal_file(dry_run));
}

sqlite::Database open_owner_only_database(const std::filesystem::path& path, const std::string& operation,
                                          int known_version, std::string_view synchronous) {
  std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code error;
    if (std::filesystem::create_directories(folder, error))
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error) throw JournalError(operation, "cannot create " + folder.string() + ": " + error.message());
  }
  // SQLite would create the file with the umask's mode; what it holds tells what the
  // wallet does, so it is created readable by its owner only.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw JournalError(operation, std::strerror(errno));
  ::close(fd);

  sqlite::Database db = guarded(operation, [&] { return sqlite::Database(path.string()); });
  guarded(operation, [&] {
    db.exec("PRAGMA busy_timeout = 5000");
    // Refuse a newer file before anything here writes to it.
    std::int64_t found = user_version(db);
    if (found > known_version) throw JournalError(operation, newer_than_known(found, known_version));
    std::string mode = db.query_text("PRAGMA journal_mode = WAL");
    if (mode != "wal") throw JournalError(operation, "journal mode is " + mode + ", not wal");
    db.exec("PRAGMA synchronous = " + std::string(synchronous));
  });
  return db;
}

Journal Journal::open(const std::filesystem::path& path) {
  const std::string operation = "open " + path.string();
  sqlite::Database db = open_owner_only_database(path, operation, journal_migrations().back().version, "FULL");
  guarded(operation, [&] { migrate(db, operation); });
  return Journal(std::move(db));
}

Journal Journal::in_memory() {
  sqlite::Database db = guarded("open in memory", [] { return sqlite::Database(":memory:"); });
  guarded("open in memory", [&] { migrate(db, "open in memory"); });
  return Journal(std::move(db));
}

std::optional<JournalOwner> Journal::owner() {
  return guarded("owner", [&]() -> std::optional<JournalOwner> {
    auto row = db_.prepare("SELECT wallet, cluster FROM journal_owner WHERE id = 1");
    if (!row.step()) return std::nullopt;
    return JournalOwner{row.text(0), row.text(1)};
  });
}

void Journal::set_owner(const JournalOwner& owner, double now) {
  guarded("set_owner", [&] {
    db_.prepare("INSERT INTO journal_owner (id, wallet, cluster, created_at) VALUES (1, ?, ?, ?)")
        .bind_all(owner.wallet, owner.cluster, now)
        .run();
  });
}

std::int64_t Journal::record_buy_intent(std::string_view mint, Lamports sol_amount, double now) {
  return guarded("record_buy_intent", [&] {
    db_.prepare(
           "INSERT INTO buys (mint, sol_amount, created_at, state, state_at) VALUES (?, ?, ?, 'intent', ?)")
        .bind_all(mint, sol_amount, now, now)
        .run();
    return db_.last_insert_rowid();
  });
}

void Journal::buy_sent(std::int64_t buy_id, const SentTx& tx, double now) {
  guarded("buy_sent", [&] { mark_sent(db_, kBuys, "buy_sent", buy_id, tx, now); });
}

void Journal::buy_settled(std::int64_t buy_id, TxFailure outcome, std::string_view cause, double now,
                          std::optional<Lamports> fee) {
  guarded("buy_settled", [&] { mark_settled(db_, kBuys, "buy_settled", buy_id, outcome, cause, fee, now); });
}

void Journal::record_buy_fill(std::int64_t position_id, Lamports cost, Lamports rent,
                              std::optional<std::string_view> tokens_received, std::optional<Lamports> fee,
                              std::optional<double> entry_sol, std::optional<double> entry_shown) {
  guarded("record_buy_fill", [&] {
    sqlite::Transaction transaction(db_);
    db_.prepare(
           "UPDATE positions SET sol_spent = ?, rent_deposit = ?, tokens_received = coalesce(?, tokens_received), "
           "entry_sol = coalesce(?, entry_sol), entry_price = coalesce(?, entry_price) WHERE id = ?")
        .bind_all(cost, rent, tokens_received, usable_price(entry_sol), usable_price(entry_shown), position_id)
        .run();
    if (db_.changes() == 0) throw JournalError("record_buy_fill", "no position " + std::to_string(position_id));
    if (fee)
      db_.prepare("UPDATE buys SET fee = ? WHERE id = (SELECT buy_id FROM positions WHERE id = ?)")
          .bind_all(*fee, position_id)
          .run();
    transaction.commit();
  });
}

std::vector<double> Journal::buy_times_since(double since) {
  return guarded("buy_times_since", [&] {
    auto row = db_.prepare(
        "SELECT created_at FROM buys WHERE created_at >= ? AND "
        "(signature IS NOT NULL OR state IN ('intent', 'sent', 'confirmed')) ORDER BY created_at, id");
    row.bind(1, since);
    std::vector<double> times;
    while (row.step()) times.push_back(row.real(0));
    return times;
  });
}

std::int64_t Journal::confirm_buy_and_open_position(std::int64_t buy_id, std::optional<double> entry_price,
                                                    Lamports sol_spent,
                                                    std::optional<std::string_view> tokens_received, double now,
                                                    std::optional<double> entry_sol) {
  return guarded("confirm_buy_and_open_position", [&] {
    sqlite::Transaction transaction(db_);
    db_.prepare("UPDATE buys SET state = 'confirmed', state_at = ? WHERE id = ?").bind_all(now, buy_id).run();
    if (db_.changes() == 0)
      throw JournalError("confirm_buy_and_open_position", "no buy " + std::to_string(buy_id));
    db_.prepare(
           "INSERT INTO positions (buy_id, mint, entry_price, entry_sol, sol_spent, tokens_received, opened_at, state, "
           "state_at) SELECT id, mint, ?, ?, ?, ?, ?, 'open', ? FROM buys WHERE id = ?")
        .bind_all(usable_price(entry_price), usable_price(entry_sol), sol_spent, tokens_received, now, now, buy_id)
        .run();
    std::int64_t position_id = db_.last_insert_rowid();
    transaction.commit();
    return position_id;
  });
}

void Journal::set_entry_price(std::int64_t position_id, double price, std::optional<double> entry_sol) {
  if (!usable_price(price))
    throw JournalError("set_entry_price", "price " + std::to_string(price) + " is not finite and positive");
  guarded("set_entry_price", [&] {
    // Fills in what is missing and never overwrites: an entry is set once.
    const std::optional<double> sol = usable_price(entry_sol);
    db_.prepare(
           "UPDATE positions SET entry_price = coalesce(entry_price, ?), entry_sol = coalesce(entry_sol, ?) "
           "WHERE id = ? AND (entry_price IS NULL OR (entry_sol IS NULL AND ? IS NOT NULL)) AND state <> 'closed'")
        .bind_all(price, sol, position_id, sol)
        .run();
    if (db_.changes() == 0)
      throw JournalError("set_entry_price",
                         "position " + std::to_string(position_id) + " is not held without an entry price");
  });
}

void Journal::record_prices(std::span<const PositionPrice> prices, double now) {
  if (prices.empty()) return;
  guarded("record_prices", [&] {
    sqlite::Transaction transaction(db_);
    auto update =
        db_.prepare(
            "UPDATE positions SET last_price = ?, last_value = coalesce(?, last_value), last_price_at = ? "
            "WHERE id = ? AND state <> 'closed'");
    for (const PositionPrice& p : prices) {
      if (!usable_price(p.price)) continue;
      std::optional<Lamports> value;
      if (p.value && *p.value >= 0) value = p.value;
      update.bind_all(p.price, value, now, p.position_id).run();
      update.reset();
      write_exit_marks(db_, p.position_id, p.marks);
    }
    transaction.commit();
  });
}

void Journal::record_exit_marks(std::int64_t position_id, const ExitMarks& marks) {
  guarded("record_exit_marks", [&] { write_exit_marks(db_, position_id, marks); });
}

std::int64_t Journal::record_sale_intent(std::int64_t position_id, int attempt, std::string_view reason,
                                         std::optional<double> price, std::int64_t slippage_bps, double now,
                                         const SaleSize& size) {
  return guarded("record_sale_intent", [&] {
    sqlite::Transaction transaction(db_);
    db_.prepare(
           "UPDATE positions SET state = 'closing', state_at = CASE state WHEN 'open' THEN ? ELSE state_at END "
           "WHERE id = ? AND state IN ('open', 'closing')")
        .bind_all(now, position_id)
        .run();
    if (db_.changes() == 0)
      throw JournalError("record_sale_intent", "position " + std::to_string(position_id) + " is not held");
    db_.prepare(
           "INSERT INTO sale_attempts (position_id, attempt, reason, price, slippage_bps, created_at, state, "
           "state_at, tokens, partial) VALUES (?, ?, ?, ?, ?, ?, 'intent', ?, ?, ?)")
        .bind_all(position_id, attempt, reason, usable_price(price), slippage_bps, now, now, size.tokens,
                  static_cast<std::int64_t>(size.partial))
        .run();
    std::int64_t sale_id = db_.last_insert_rowid();
    transaction.commit();
    return sale_id;
  });
}

void Journal::sale_sent(std::int64_t sale_id, const SentTx& tx, double now) {
  guarded("sale_sent", [&] { mark_sent(db_, kSales, "sale_sent", sale_id, tx, now); });
}

void Journal::sale_settled(std::int64_t sale_id, TxFailure outcome, std::string_view cause, double now,
                           std::optional<Lamports> fee) {
  guarded("sale_settled", [&] { mark_settled(db_, kSales, "sale_settled", sale_id, outcome, cause, fee, now); });
}

void Journal::confirm_sale_and_close(std::int64_t sale_id, std::optional<Lamports> sol_received, double now,
                                     std::optional<Lamports> fee) {
  guarded("confirm_sale_and_close", [&] {
    sqlite::Transaction transaction(db_);
    // A partial sale that sold everything left (the wallet held less than the journal
    // thought) closes the position like a final one.
    db_.prepare(
           "UPDATE sale_attempts SET state = 'confirmed', sol_received = ?, fee = ?, state_at = ?, partial = 0 "
           "WHERE id = ?")
        .bind_all(sol_received, fee, now, sale_id)
        .run();
    if (db_.changes() == 0)
      throw JournalError("confirm_sale_and_close", "no sale attempt " + std::to_string(sale_id));
    db_.prepare(
           "UPDATE positions SET state = 'closed', state_at = ?1, closed_at = ?1, "
           "close_reason = (SELECT reason FROM sale_attempts WHERE id = ?2) "
           "WHERE id = (SELECT position_id FROM sale_attempts WHERE id = ?2)")
        .bind_all(now, sale_id)
        .run();
    transaction.commit();
  });
}

void Journal::confirm_partial_sale(std::int64_t sale_id, std::optional<Lamports> sol_received, double now,
                                   std::optional<Lamports> fee) {
  guarded("confirm_partial_sale", [&] {
    sqlite::Transaction transaction(db_);
    db_.prepare(
           "UPDATE sale_attempts SET state = 'confirmed', sol_received = ?, fee = ?, state_at = ? "
           "WHERE id = ? AND partial = 1")
        .bind_all(sol_received, fee, now, sale_id)
        .run();
    if (db_.changes() == 0)
      throw JournalError("confirm_partial_sale", "no partial sale attempt " + std::to_string(sale_id));
    // The peak was the whole holding's: what is left keeps its share of it.
    db_.prepare(
           "UPDATE positions SET peak_value = CAST(round(peak_value * max(0.0, 1.0 - sold / held)) AS INTEGER) "
           "FROM (SELECT CAST(s.tokens AS REAL) AS sold, CAST(p.tokens_received AS REAL) - "
           "        coalesce((SELECT sum(CAST(o.tokens AS REAL)) FROM sale_attempts o WHERE o.position_id = p.id "
           "                  AND o.state = 'confirmed' AND o.id <> s.id), 0) AS held, p.id AS position_id "
           "      FROM sale_attempts s JOIN positions p ON p.id = s.position_id WHERE s.id = ?1) AS part "
           "WHERE positions.id = part.position_id AND peak_value IS NOT NULL AND part.sold IS NOT NULL "
           "  AND part.held > 0")
        .bind_all(sale_id)
        .run();
    db_.prepare(
           "UPDATE positions SET state = 'open', state_at = ?1 "
           "WHERE id = (SELECT position_id FROM sale_attempts WHERE id = ?2) AND state = 'closing'")
        .bind_all(now, sale_id)
        .run();
    transaction.commit();
  });
}

void Journal::reopen_position(std::int64_t position_id, double now) {
  guarded("reopen_position", [&] {
    db_.prepare("UPDATE positions SET state = 'open', state_at = ? WHERE id = ? AND state = 'closing'")
        .bind_all(now, position_id)
        .run();
    if (db_.changes() == 0)
      throw JournalError("reopen_position", "position " + std::to_string(position_id) + " is not closing");
  });
}

void Journal::close_position(std::int64_t position_id, std::string_view reason, double now) {
  guarded("close_position", [&] {
    db_.prepare("UPDATE positions SET state = 'closed', state_at = ?1, closed_at = ?1, close_reason = ?2 WHERE id = ?3")
        .bind_all(now, reason, position_id)
        .run();
    if (db_.changes() == 0) throw JournalError("close_position", "no position " + std::to_string(position_id));
  });
}

void Journal::record_found_sale(std::int64_t position_id, std::string_view signature,
                                std::optional<Lamports> sol_received, std::optional<Lamports> fee, double now) {
  guarded("record_found_sale", [&] {
    sqlite::Transaction transaction(db_);
    db_.prepare(
           "UPDATE positions SET state = 'closing', state_at = ? WHERE id = ? AND state IN ('open', 'closing')")
        .bind_all(now, position_id)
        .run();
    if (db_.changes() == 0)
      throw JournalError("record_found_sale", "position " + std::to_string(position_id) + " is not held");
    const int attempt = sale_attempts_made(position_id) + 1;
    std::optional<Lamports> received;
    if (sol_received && *sol_received >= 0) received = sol_received;
    db_.prepare(
           "INSERT INTO sale_attempts (position_id, attempt, reason, slippage_bps, created_at, state, state_at, "
           "signature, cause, sol_received, fee) VALUES (?, ?, 'FOUND', 0, ?, 'confirmed', ?, ?, NULL, ?, ?)")
        .bind_all(position_id, attempt, now, now, signature, received, fee)
        .run();
    db_.prepare(
           "UPDATE positions SET state = 'closed', state_at = ?1, closed_at = ?1, close_reason = 'FOUND' WHERE id = ?2")
        .bind_all(now, position_id)
        .run();
    transaction.commit();
  });
}

std::int64_t Journal::adopt_position(std::string_view mint, std::optional<std::string_view> tokens, double now) {
  return guarded("adopt_position", [&] {
    db_.prepare(
           "INSERT INTO positions (buy_id, origin, mint, sol_spent, tokens_received, opened_at, state, state_at) "
           "VALUES (NULL, 'adopted', ?, 0, ?, ?, 'open', ?)")
        .bind_all(mint, tokens, now, now)
        .run();
    return db_.last_insert_rowid();
  });
}

std::int64_t Journal::record_close_intent(std::int64_t position_id, std::string_view account, double now) {
  return guarded("record_close_intent", [&] {
    db_.prepare(
           "INSERT INTO account_closes (position_id, account, created_at, state, state_at) "
           "VALUES (?, ?, ?, 'intent', ?)")
        .bind_all(position_id, account, now, now)
        .run();
    return db_.last_insert_rowid();
  });
}

void Journal::close_sent(std::int64_t close_id, const SentTx& tx, double now) {
  guarded("close_sent", [&] { mark_sent(db_, kCloses, "close_sent", close_id, tx, now); });
}

void Journal::close_settled(std::int64_t close_id, TxFailure outcome, std::string_view cause, double now,
                            std::optional<Lamports> fee) {
  guarded("close_settled", [&] { mark_settled(db_, kCloses, "close_settled", close_id, outcome, cause, fee, now); });
}

void Journal::confirm_close(std::int64_t close_id, std::optional<Lamports> sol_returned, std::optional<Lamports> fee,
                            double now) {
  guarded("confirm_close", [&] {
    db_.prepare("UPDATE account_closes SET state = 'confirmed', sol_returned = ?, fee = ?, state_at = ? WHERE id = ?")
        .bind_all(sol_returned, fee, now, close_id)
        .run();
    if (db_.changes() == 0) throw JournalError("confirm_close", "no account close " + std::to_string(close_id));
  });
}

std::vector<PendingClose> Journal::pending_closes() {
  return guarded("pending_closes", [&] {
    auto row = db_.prepare(
        "SELECT c.id, c.position_id, p.mint, c.account, c.state, c.signature, c.blockhash, c.last_valid_block_height, "
        "c.wire FROM account_closes c JOIN positions p ON p.id = c.position_id "
        "WHERE c.state IN ('intent', 'sent') ORDER BY c.id");
    std::vector<PendingClose> closes;
    while (row.step())
      closes.push_back(PendingClose{row.int64(0), row.int64(1), row.text(2), row.text(3), tx_state_from(row.text(4)),
                                    sent_from(row, 5)});
    return closes;
  });
}

std::vector<HeldPosition> Journal::open_positions() {
  return guarded("open_positions", [&] {
    auto row = db_.prepare(
        "SELECT p.id, coalesce(p.buy_id, 0), p.mint, p.entry_price, p.sol_spent, p.tokens_received, p.opened_at, "
        "p.state, b.signature, p.entry_sol, "
        "  (SELECT count(*) FROM sale_attempts s WHERE s.position_id = p.id AND s.state = 'confirmed'), "
        "  p.peak_value, p.creator_sold, p.off_curve, "
        "  (SELECT s.signature FROM sale_attempts s WHERE s.position_id = p.id AND s.state = 'confirmed' "
        "   ORDER BY s.state_at DESC, s.id DESC LIMIT 1) "
        "FROM positions p LEFT JOIN buys b ON b.id = p.buy_id "
        "WHERE p.state <> 'closed' ORDER BY p.opened_at, p.id");
    auto sold = db_.prepare("SELECT tokens FROM sale_attempts WHERE position_id = ? AND state = 'confirmed'");
    std::vector<HeldPosition> positions;
    while (row.step()) {
      HeldPosition held{row.int64(0), row.int64(1), row.text(2), row.optional_real(3), row.int64(4),
                        row.optional_text(5), row.real(6), position_state_from(row.text(7)), row.optional_text(8),
                        row.optional_real(9)};
      held.partial_taken = row.int64(10) > 0;
      held.peak_value = row.optional_int64(11);
      held.creator_sold = row.int64(12) != 0;
      held.off_curve = row.int64(13) != 0;
      held.last_sale_signature = row.optional_text(14);
      // Raw amounts are kept as digits (a u64 does not always fit SQLite's integer).
      if (held.partial_taken) {
        sold.bind(1, held.id);
        while (sold.step())
          if (std::optional<std::string> tokens = sold.optional_text(0)) held.tokens_sold += std::stoull(*tokens);
        sold.reset();
      }
      positions.push_back(std::move(held));
    }
    return positions;
  });
}

bool Journal::has_open_position(std::string_view mint) {
  return guarded("has_open_position", [&] {
    auto row = db_.prepare("SELECT 1 FROM positions WHERE mint = ? AND state <> 'closed'");
    row.bind(1, mint);
    return row.step();
  });
}

bool Journal::has_pending_buy(std::string_view mint) {
  return guarded("has_pending_buy", [&] {
    auto row = db_.prepare("SELECT 1 FROM buys WHERE mint = ? AND state IN ('intent', 'sent')");
    row.bind(1, mint);
    return row.step();
  });
}

int Journal::sale_attempts_made(std::int64_t position_id) {
  return guarded("sale_attempts_made", [&] {
    auto row = db_.prepare("SELECT coalesce(max(attempt), 0) FROM sale_attempts WHERE position_id = ?");
    row.bind(1, position_id);
    row.step();
    return static_cast<int>(row.int64(0));
  });
}

std::vector<PendingBuy> Journal::pending_buys() {
  return guarded("pending_buys", [&] {
    auto row = db_.prepare(
        "SELECT id, mint, sol_amount, created_at, state, signature, blockhash, last_valid_block_height, wire "
        "FROM buys WHERE state IN ('intent', 'sent') ORDER BY id");
    std::vector<PendingBuy> buys;
    while (row.step())
      buys.push_back(PendingBuy{row.int64(0), row.text(1), row.int64(2), row.real(3), tx_state_from(row.text(4)),
                                sent_from(row, 5)});
    return buys;
  });
}

std::vector<PendingSale> Journal::pending_sales() {
  return guarded("pending_sales", [&] {
    auto row = db_.prepare(
        "SELECT s.id, s.position_id, p.mint, s.attempt, s.reason, s.state, s.signature, s.blockhash, "
        "s.last_valid_block_height, s.wire, s.partial FROM sale_attempts s JOIN positions p ON p.id = s.position_id "
        "WHERE s.state IN ('intent', 'sent') ORDER BY s.id");
    std::vector<PendingSale> sales;
    while (row.step())
      sales.push_back(PendingSale{row.int64(0), row.int64(1), row.text(2), static_cast<int>(row.int64(3)),
                                  row.text(4), tx_state_from(row.text(5)), sent_from(row, 6), row.int64(10) != 0});
    return sales;
  });
}

std::vector<ClosedTrade> Journal::closed_trades(double since) {
  return guarded("closed_trades", [&] {
    auto row = db_.prepare(
        "SELECT p.id, p.mint, p.opened_at, p.closed_at, p.close_reason, p.sol_spent, t.sol_out, t.profit "
        "FROM positions p JOIN trade_profits t ON t.position_id = p.id "
        "WHERE p.state = 'closed' AND p.closed_at >= ? ORDER BY p.closed_at, p.id");
    row.bind(1, since);
    std::vector<ClosedTrade> trades;
    while (row.step())
      trades.push_back(ClosedTrade{row.int64(0), row.text(1), row.real(2), row.real(3), row.text(4), row.int64(5),
                                   row.optional_int64(6), row.optional_int64(7)});
    return trades;
  });
}

Lamports Journal::realised_profit(double since) {
  return guarded("realised_profit", [&] {
    // Known trade profits, less the fees of buys that landed without buying.
    auto row = db_.prepare(
        "SELECT coalesce((SELECT sum(profit) FROM trade_profits WHERE closed_at >= ?1), 0) - "
        "coalesce((SELECT sum(fee) FROM buys WHERE state <> 'confirmed' AND state_at >= ?1), 0)");
    row.bind(1, since);
    row.step();
    return row.int64(0);
  });
}

std::vector<DailyProfit> Journal::daily_profit(double since) {
  return guarded("daily_profit", [&] {
    // A failed buy's fee counts on its day without being a trade.
    auto row = db_.prepare(
        "SELECT day, sum(trades), sum(profit) FROM ("
        "  SELECT date(closed_at, 'unixepoch') AS day, 1 AS trades, profit FROM trade_profits "
        "  WHERE closed_at >= ?1 AND profit IS NOT NULL "
        "  UNION ALL SELECT date(state_at, 'unixepoch'), 0, -fee FROM buys "
        "  WHERE state <> 'confirmed' AND fee IS NOT NULL AND state_at >= ?1"
        ") GROUP BY day ORDER BY day");
    row.bind(1, since);
    std::vector<DailyProfit> days;
    while (row.step()) days.push_back(DailyProfit{row.text(0), row.int64(1), row.int64(2)});
    return days;
  });
}

}  // namespace krv
