// The trade journal on a real SQLite file in a temporary folder: the file and its
// settings, the schema's versions, each state machine with the steps it refuses,
// profit read back, and a writer killed at random moments.

#include "engine/trade/journal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/trade/sqlite.h"

namespace krv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr double t0 = 1'700'000'000.0;      // 2023-11-14 22:13:20 UTC
constexpr double nov15 = 1'700'006'400.0;   // 2023-11-15 00:00:00 UTC
constexpr double hour = 3600.0;
constexpr double day = 86400.0;
constexpr Lamports sol = 1'000'000'000;

int current_version() { return journal_migrations().back().version; }

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Every row of the three tables, as text: equal snapshots mean nothing was written.
std::string snapshot(sqlite::Database& db) {
  std::string out;
  for (const char* table : {"buys", "positions", "sale_attempts"}) {
    auto row = db.prepare(std::string("SELECT * FROM ") + table + " ORDER BY id");
    out += table;
    out += '\n';
    while (row.step()) {
      for (int c = 0; c < row.column_count(); ++c) out += row.optional_text(c).value_or("NULL") + '|';
      out += '\n';
    }
  }
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "krv-journal-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path path(const std::string& name = "journal.sqlite3") const { return dir_ / "data" / name; }

  fs::path dir_;
};

// ---- the file ----

TEST_F(JournalTest, FileIsOwnerOnlyInWalWithFullSyncAndTheSchemaVersion) {
  // Without the journal's own mode, a zero umask would leave the file readable by all.
  mode_t old_umask = ::umask(0);
  std::optional<Journal> journal;
  try {
    journal.emplace(Journal::open(path()));
  } catch (...) {
    ::umask(old_umask);
    throw;
  }
  ::umask(old_umask);

  EXPECT_EQ(mode_of(path()), 0600u);
  EXPECT_EQ(mode_of(path().parent_path()), 0700u);
  auto& db = journal->database();
  EXPECT_EQ(db.query_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(db.query_int64("PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(db.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_GT(db.query_int64("PRAGMA busy_timeout"), 0);
  EXPECT_EQ(db.query_int64("PRAGMA user_version"), current_version());

  // SQLite gives the write-ahead log the database file's mode.
  journal->record_buy_intent("Mint", sol / 10, t0);
  fs::path wal = path().string() + "-wal";
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_EQ(mode_of(wal), 0600u);
}

TEST_F(JournalTest, PathsForLiveAndDryRun) {
  EXPECT_EQ(journal_path(false), fs::path("data/journal.sqlite3"));
  EXPECT_EQ(journal_path(true), fs::path("data/journal-dry.sqlite3"));
}

TEST_F(JournalTest, AnEmptyFileIsBroughtToTheCurrentSchema) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();  // version 0: a database with nothing in it

  Journal journal = Journal::open(path());
  EXPECT_EQ(journal.database().query_int64("PRAGMA user_version"), current_version());
  EXPECT_EQ(journal.database().query_int64(
                "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND "
                "name IN ('buys', 'positions', 'sale_attempts')"),
            3);
  EXPECT_TRUE(journal.open_positions().empty());
}

TEST_F(JournalTest, MigrationStepsRunInOrderAndEachIsAllOrNothing) {
  std::int64_t position_id = 0;
  {
    Journal journal = Journal::open(path());
    auto buy = journal.record_buy_intent("Mint", sol / 10, t0);
    position_id = journal.confirm_buy_and_open_position(buy, 0.5, sol / 10, "1000", t0);
  }
  const int current = current_version();
  const int next = current + 1;
  auto with_next_step = [&](std::string_view sql) {
    std::vector<Migration> steps(journal_migrations().begin(), journal_migrations().end());
    steps.push_back(Migration{next, sql});
    return steps;
  };
  const auto failing = with_next_step("ALTER TABLE positions ADD COLUMN note TEXT; CREATE TABLE buys (x);");
  const auto working = with_next_step("ALTER TABLE positions ADD COLUMN note TEXT; UPDATE positions SET note = 'moved';");
  sqlite::Database db(path().string());

  // The step fails at its second statement: its first is undone and the version stays.
  try {
    apply_migrations(db, failing);
    FAIL() << "the failing step went through";
  } catch (const JournalError& e) {
    EXPECT_EQ(e.operation(), "migrate to schema version " + std::to_string(next));
    EXPECT_THAT(e.message(), HasSubstr("already exists"));
  }
  EXPECT_EQ(db.query_int64("PRAGMA user_version"), current);
  EXPECT_THROW(db.query_text("SELECT note FROM positions"), sqlite::Error);

  apply_migrations(db, working);
  EXPECT_EQ(db.query_int64("PRAGMA user_version"), next);
  EXPECT_EQ(db.query_text("SELECT note FROM positions WHERE id = " + std::to_string(position_id)), "moved");
  apply_migrations(db, working);  // nothing left to do
  EXPECT_EQ(db.query_int64("PRAGMA user_version"), next);

  // This program knows the versions up to the current one only.
  try {
    Journal::open(path());
    FAIL() << "a newer journal was opened";
  } catch (const JournalError& e) {
    EXPECT_THAT(e.what(), HasSubstr("schema version is " + std::to_string(next) + ", newer than " +
                                    std::to_string(current)));
  }
}

TEST_F(JournalTest, AVersionOneFileKeepsItsPositionsAndGainsTheirLastPrice) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();
  std::int64_t held = 0, closed = 0;
  {
    sqlite::Database db(path().string());
    apply_migrations(db, journal_migrations().first(1));
    db.exec("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at) VALUES "
            "(1, 'Held', 100000000, 1, 'confirmed', 1), (2, 'Gone', 100000000, 1, 'confirmed', 1)");
    db.exec("INSERT INTO positions (id, buy_id, mint, entry_price, sol_spent, opened_at, state, state_at) VALUES "
            "(1, 1, 'Held', 0.5, 100000000, 1, 'open', 1), (2, 2, 'Gone', 0.5, 100000000, 1, 'open', 1)");
    db.exec("UPDATE positions SET state = 'closed', state_at = 2, closed_at = 2, close_reason = 'EMPTY' WHERE id = 2");
    held = 1;
    closed = 2;
  }
  Journal journal = Journal::open(path());
  ASSERT_EQ(journal.open_positions().size(), 1u);
  EXPECT_EQ(journal.open_positions()[0].mint, "Held");

  // One pass's prices: the held position takes its price, a closed one and a price that
  // is no price are passed over.
  const std::array<PositionPrice, 3> pass{{{held, 0.75}, {closed, 0.9}, {held, std::nan("")}}};
  journal.record_prices(pass, t0);
  auto& db = journal.database();
  EXPECT_EQ(db.query_int64("SELECT last_price = 0.75 AND last_price_at = 1700000000.0 FROM positions WHERE id = 1"), 1);
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM positions WHERE id = 2 AND last_price IS NULL"), 1);
  EXPECT_THROW(db.exec("UPDATE positions SET last_price = 0 WHERE id = 1"), sqlite::Error);
}

// The third version rebuilds the positions table (a holding may be adopted without a
// buy): every row, reference and rule of a second-version file comes through it.
TEST_F(JournalTest, AVersionTwoFileIsRebuiltWithEveryRowAndRuleKept) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();
  {
    sqlite::Database db(path().string());
    db.exec("PRAGMA foreign_keys = ON");
    apply_migrations(db, journal_migrations().first(2));
    db.exec("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at, signature) VALUES "
            "(1, 'Sold', 100000000, 1, 'confirmed', 1, 'S1'), (2, 'Selling', 100000000, 1, 'confirmed', 1, 'S2')");
    db.exec("INSERT INTO positions (id, buy_id, mint, entry_price, sol_spent, opened_at, state, state_at, last_price) "
            "VALUES (1, 1, 'Sold', 0.5, 100005000, 1, 'open', 1, 0.7), (2, 2, 'Selling', 0.5, 100005000, 1, 'open', 1, NULL)");
    db.exec("UPDATE positions SET state = 'closing', state_at = 2 WHERE id IN (1, 2)");
    db.exec("INSERT INTO sale_attempts (position_id, attempt, reason, slippage_bps, created_at, state, state_at) "
            "VALUES (1, 1, 'TP', 200, 2, 'intent', 2), (2, 1, 'SL', 200, 2, 'intent', 2)");
    // The old sale's proceeds are net of its fee, and it has none apart.
    db.exec("UPDATE sale_attempts SET state = 'confirmed', sol_received = 150000000, state_at = 3 WHERE id = 1");
    db.exec("UPDATE positions SET state = 'closed', state_at = 3, closed_at = 3, close_reason = 'TP' WHERE id = 1");
  }
  Journal journal = Journal::open(path());
  auto& db = journal.database();
  EXPECT_EQ(db.query_int64("PRAGMA user_version"), current_version());
  EXPECT_EQ(db.query_int64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.query_text("SELECT group_concat(id || ':' || buy_id || ':' || origin || ':' || state || ':' || "
                          "coalesce(last_price, '-'), ' ') FROM positions"),
            "1:1:bought:closed:0.7 2:2:bought:closing:-");
  EXPECT_EQ(journal.closed_trades().at(0).profit, 150000000 - 100005000);
  ASSERT_EQ(journal.pending_sales().size(), 1u);
  // The rules still hold on the rebuilt table.
  EXPECT_THROW(journal.reopen_position(1, t0), JournalError);                  // closed stays closed
  EXPECT_THROW(db.exec("UPDATE positions SET state = 'open' WHERE id = 2"), sqlite::Error);  // its sale is pending
  EXPECT_THROW(db.exec("INSERT INTO positions (buy_id, mint, sol_spent, opened_at, state, state_at) "
                       "VALUES (2, 'Selling', 1, 1, 'open', 1)"),
               sqlite::Error);  // one position a buy
  EXPECT_THROW(db.exec("DELETE FROM positions WHERE id = 2"), sqlite::Error);  // its sale attempt refers to it
}

// The fourth version: a sale may sell a part and leave the position open; a trade's sales
// are counted together, and the trades of a third-version file keep their profit.
TEST_F(JournalTest, AVersionThreeFileKeepsItsTradesAndPartSalesCountTogether) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();
  {
    sqlite::Database db(path().string());
    apply_migrations(db, journal_migrations().first(3));
    db.exec("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at) VALUES "
            "(1, 'Sold', 100000000, 1, 'confirmed', 1), (2, 'Held', 100000000, 1, 'confirmed', 1)");
    db.exec("INSERT INTO positions (id, buy_id, mint, entry_price, sol_spent, tokens_received, opened_at, state, "
            "state_at) VALUES (1, 1, 'Sold', 0.5, 100000000, '1000', 1, 'closing', 1), "
            "(2, 2, 'Held', 0.5, 100000000, '1000', 1, 'open', 1)");
    db.exec("INSERT INTO sale_attempts (position_id, attempt, reason, slippage_bps, created_at, state, state_at, "
            "sol_received, fee) VALUES (1, 1, 'TP', 200, 2, 'confirmed', 2, 150000000, 5000)");
    db.exec("UPDATE positions SET state = 'closed', state_at = 2, closed_at = 2, close_reason = 'TP' WHERE id = 1");
  }
  Journal journal = Journal::open(path());
  auto& db = journal.database();
  EXPECT_EQ(db.query_int64("PRAGMA user_version"), current_version());
  ASSERT_EQ(journal.closed_trades().size(), 1u);
  EXPECT_EQ(journal.closed_trades()[0].sol_out, 150000000);
  EXPECT_EQ(journal.closed_trades()[0].profit, 150000000 - 100000000 - 5000);
  EXPECT_EQ(db.query_text("SELECT coalesce(tokens, '-') || ':' || partial FROM sale_attempts"), "-:0");

  // Two parts of the held one, then the rest.
  const auto part = [&](int attempt, const char* tokens, Lamports got) {
    const std::int64_t sale = journal.record_sale_intent(2, attempt, "PARTIAL", 0.9, 200, t0, SaleSize{tokens, true});
    journal.confirm_partial_sale(sale, got, t0 + attempt, 5000);
  };
  part(1, "250", 40000000);
  ASSERT_EQ(journal.open_positions().size(), 1u);
  EXPECT_EQ(journal.open_positions()[0].state, PositionState::Open);
  EXPECT_EQ(journal.open_positions()[0].tokens_sold, 250u);
  EXPECT_TRUE(journal.open_positions()[0].partial_taken);
  part(2, "250", 30000000);
  EXPECT_EQ(journal.open_positions()[0].tokens_sold, 500u);
  EXPECT_TRUE(journal.closed_trades().size() == 1u);  // a part closes nothing

  const std::int64_t last = journal.record_sale_intent(2, 3, "SL", 0.2, 200, t0, SaleSize{"500", false});
  journal.confirm_sale_and_close(last, 20000000, t0 + 3, 5000);
  const std::vector<ClosedTrade> closed = journal.closed_trades();
  ASSERT_EQ(closed.size(), 2u);
  const ClosedTrade& held = closed[0].mint == "Held" ? closed[0] : closed[1];
  EXPECT_EQ(held.reason, "SL");
  EXPECT_EQ(held.sol_out, 90000000);
  EXPECT_EQ(held.profit, 90000000 - 100000000 - 3 * 5000);
  EXPECT_EQ(journal.realised_profit(), (150000000 - 100000000 - 5000) + (90000000 - 100000000 - 3 * 5000));

  // One final sale a position: a second one is refused.
  EXPECT_THROW(db.exec("UPDATE sale_attempts SET partial = 0 WHERE position_id = 2 AND attempt = 1"), sqlite::Error);
}

// A version 5 file: its held positions gain what their exits saw, none yet; from then on a
// peak only rises (a pass's write after a feed's never undoes it), flags stay set, a part
// sold leaves the rest its share of the peak, and a sale the chain shows closes a position.
TEST_F(JournalTest, AVersionFiveFileKeepsWhatEachPositionsExitsSaw) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();
  {
    sqlite::Database db(path().string());
    apply_migrations(db, journal_migrations().first(5));
    db.exec("INSERT INTO buys (id, mint, sol_amount, created_at, state, state_at, signature) VALUES "
            "(1, 'Peak', 100000000, 1, 'confirmed', 1, 'SigPeak'), (2, 'Sold', 100000000, 1, 'confirmed', 1, 'SigSold')");
    db.exec("INSERT INTO positions (id, buy_id, mint, entry_price, entry_sol, sol_spent, tokens_received, opened_at, "
            "state, state_at) VALUES (1, 1, 'Peak', 0.5, 0.001, 100000000, '1000', 1, 'open', 1), "
            "(2, 2, 'Sold', 0.5, 0.001, 100000000, '1000', 1, 'open', 1)");
  }
  Journal journal = Journal::open(path());
  EXPECT_EQ(journal.database().query_int64("PRAGMA user_version"), current_version());
  std::vector<HeldPosition> held = journal.open_positions();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].peak_value, std::nullopt);
  EXPECT_FALSE(held[0].creator_sold);
  EXPECT_FALSE(held[0].off_curve);
  EXPECT_EQ(held[0].buy_signature, "SigPeak");

  journal.record_exit_marks(1, ExitMarks{300000000, false, false});
  const PositionPrice older{1, 0.7, 200000000, ExitMarks{250000000, true, false}};
  journal.record_prices(std::span(&older, 1), t0);
  journal.record_exit_marks(1, ExitMarks{std::nullopt, false, true});
  held = journal.open_positions();
  EXPECT_EQ(held[0].peak_value, 300000000);
  EXPECT_TRUE(held[0].creator_sold);
  EXPECT_TRUE(held[0].off_curve);

  // A quarter sold: the rest keeps three quarters of the peak; its sale is the last one landed.
  const std::int64_t part = journal.record_sale_intent(1, 1, "PARTIAL", 0.9, 200, t0, SaleSize{"250", true});
  journal.sale_sent(part, SentTx{"SigPart", "Hash", 300, std::nullopt}, t0);
  journal.confirm_partial_sale(part, 40000000, t0 + 1, 5000);
  held = journal.open_positions();
  EXPECT_EQ(held[0].peak_value, 225000000);
  EXPECT_EQ(held[0].last_sale_signature, "SigPart");

  // A sale the journal never took, found on the chain: booked, and the trade's profit counts it.
  journal.record_found_sale(2, "SigFound", 150000000, 5000, t0 + 2);
  const std::vector<ClosedTrade> closed = journal.closed_trades();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, "FOUND");
  EXPECT_EQ(closed[0].sol_out, 150000000);
  EXPECT_EQ(closed[0].profit, 150000000 - 100000000 - 5000);
  EXPECT_THROW(journal.record_found_sale(2, "SigAgain", 1, 5000, t0 + 3), JournalError);
}

TEST_F(JournalTest, APartWhoseProceedsAreUnknownLeavesTheTradesProfitUnknown) {
  Journal journal = Journal::open(path());
  const std::int64_t buy = journal.record_buy_intent("Mint", sol / 10, t0);
  const std::int64_t id = journal.confirm_buy_and_open_position(buy, 0.5, sol / 10, "1000", t0);
  const std::int64_t part = journal.record_sale_intent(id, 1, "PARTIAL", 0.9, 200, t0, SaleSize{"500", true});
  journal.confirm_partial_sale(part, std::nullopt, t0 + 1);
  const std::int64_t rest = journal.record_sale_intent(id, 2, "TP", 1.5, 200, t0 + 2, SaleSize{"500", false});
  journal.confirm_sale_and_close(rest, sol / 5, t0 + 3);
  ASSERT_EQ(journal.closed_trades().size(), 1u);
  EXPECT_FALSE(journal.closed_trades()[0].sol_out);
  EXPECT_FALSE(journal.closed_trades()[0].profit);
  EXPECT_EQ(journal.realised_profit(), 0);
}

TEST_F(JournalTest, ANewerFileIsRefusedBeforeAnythingIsWritten) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()).close();
  {
    sqlite::Database db(path().string());
    db.exec("PRAGMA user_version = 99");
  }
  try {
    Journal::open(path());
    FAIL() << "a newer journal was opened";
  } catch (const JournalError& e) {
    EXPECT_EQ(e.operation(), "open " + path().string());
    EXPECT_THAT(e.message(), HasSubstr("99"));
    EXPECT_THAT(e.message(), HasSubstr(std::to_string(current_version())));
  }
  sqlite::Database db(path().string());
  EXPECT_EQ(db.query_text("PRAGMA journal_mode"), "delete");
  EXPECT_EQ(db.query_int64("SELECT count(*) FROM sqlite_schema"), 0);
}

TEST_F(JournalTest, AFileThatIsNotADatabaseIsAnError) {
  fs::create_directories(path().parent_path());
  std::ofstream(path()) << "this is not a SQLite database, only some text that is long enough to have a header";
  try {
    Journal::open(path());
    FAIL() << "opened a text file";
  } catch (const JournalError& e) {
    EXPECT_EQ(e.operation(), "open " + path().string());
    EXPECT_THAT(e.message(), HasSubstr("not a database"));
  }
}

// ---- a trade's life ----

TEST_F(JournalTest, LiveBuyAndSaleRoundTrip) {
  const std::string mint = "So1anaMint111";
  const std::string huge_amount = "18446744073709551615";  // u64 max: more than SQLite's integer holds
  std::int64_t buy = 0;
  std::int64_t position = 0;
  {
    Journal journal = Journal::open(path());
    buy = journal.record_buy_intent(mint, sol / 10, t0);
    ASSERT_EQ(journal.pending_buys().size(), 1u);
    EXPECT_EQ(journal.pending_buys()[0].state, TxState::Intent);
    EXPECT_FALSE(journal.pending_buys()[0].sent);
    EXPECT_TRUE(journal.has_pending_buy(mint));
    EXPECT_FALSE(journal.has_open_position(mint));

    const SentTx buy_tx{"buy-signature", "buy-blockhash", 250'000'150};
    journal.buy_sent(buy, buy_tx, t0 + 1);
    auto pending = journal.pending_buys();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].id, buy);
    EXPECT_EQ(pending[0].mint, mint);
    EXPECT_EQ(pending[0].sol_amount, sol / 10);
    EXPECT_EQ(pending[0].created_at, t0);
    EXPECT_EQ(pending[0].state, TxState::Sent);
    EXPECT_EQ(pending[0].sent, buy_tx);

    // Confirmed before a price was found: kept, without an entry.
    position = journal.confirm_buy_and_open_position(buy, std::nullopt, 100'005'000, huge_amount, t0 + 3);
    EXPECT_TRUE(journal.pending_buys().empty());
    EXPECT_FALSE(journal.has_pending_buy(mint));
    EXPECT_TRUE(journal.has_open_position(mint));
    auto held = journal.open_positions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].id, position);
    EXPECT_EQ(held[0].buy_id, buy);
    EXPECT_EQ(held[0].mint, mint);
    EXPECT_FALSE(held[0].entry_price);
    EXPECT_EQ(held[0].sol_spent, 100'005'000);
    EXPECT_EQ(held[0].tokens_received, huge_amount);
    EXPECT_EQ(held[0].opened_at, t0 + 3);
    EXPECT_EQ(held[0].state, PositionState::Open);

    journal.set_entry_price(position, 0.000042);
    EXPECT_EQ(journal.open_positions()[0].entry_price, 0.000042);

    // First attempt expires; the position stays held and closing.
    auto first = journal.record_sale_intent(position, 1, "TP", 0.00009, 300, t0 + 60);
    EXPECT_EQ(journal.open_positions()[0].state, PositionState::Closing);
    const SentTx sale_tx{"sale-1", "sale-blockhash", std::nullopt};
    journal.sale_sent(first, sale_tx, t0 + 61);
    auto sales = journal.pending_sales();
    ASSERT_EQ(sales.size(), 1u);
    EXPECT_EQ(sales[0].id, first);
    EXPECT_EQ(sales[0].position_id, position);
    EXPECT_EQ(sales[0].mint, mint);
    EXPECT_EQ(sales[0].attempt, 1);
    EXPECT_EQ(sales[0].reason, "TP");
    EXPECT_EQ(sales[0].state, TxState::Sent);
    EXPECT_EQ(sales[0].sent, sale_tx);
    journal.sale_settled(first, TxFailure::Expired, "block height exceeded", t0 + 90);
    EXPECT_TRUE(journal.pending_sales().empty());
    EXPECT_TRUE(journal.has_open_position(mint));

    auto second = journal.record_sale_intent(position, 2, "TP", 0.00009, 500, t0 + 91);
    journal.sale_sent(second, {"sale-2", "sale-blockhash-2", 250'000'400}, t0 + 92);
    journal.confirm_sale_and_close(second, 180'000'000, t0 + 95);
  }

  // All of it is in the file.
  Journal journal = Journal::open(path());
  EXPECT_TRUE(journal.open_positions().empty());
  EXPECT_FALSE(journal.has_open_position(mint));
  EXPECT_TRUE(journal.pending_buys().empty());
  EXPECT_TRUE(journal.pending_sales().empty());
  auto trades = journal.closed_trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].position_id, position);
  EXPECT_EQ(trades[0].mint, mint);
  EXPECT_EQ(trades[0].opened_at, t0 + 3);
  EXPECT_EQ(trades[0].closed_at, t0 + 95);
  EXPECT_EQ(trades[0].reason, "TP");
  EXPECT_EQ(trades[0].sol_in, 100'005'000);
  EXPECT_EQ(trades[0].sol_out, 180'000'000);
  EXPECT_EQ(trades[0].profit, 79'995'000);

  auto& db = journal.database();
  auto row = db.prepare("SELECT attempt, state, slippage_bps, signature, cause FROM sale_attempts ORDER BY id");
  std::vector<std::string> attempts;
  while (row.step())
    attempts.push_back(std::to_string(row.int64(0)) + " " + row.text(1) + " " + std::to_string(row.int64(2)) +
                       " " + row.text(3) + " " + row.optional_text(4).value_or("-"));
  EXPECT_THAT(attempts, ::testing::ElementsAre("1 expired 300 sale-1 block height exceeded",
                                               "2 confirmed 500 sale-2 -"));
  EXPECT_EQ(db.query_text("SELECT state || ' ' || signature FROM buys"), "confirmed buy-signature");
}

TEST_F(JournalTest, DryRunHasNoSignaturesAndMayHaveNoSaleValue) {
  Journal journal = Journal::open(path("journal-dry.sqlite3"));
  auto buy = journal.record_buy_intent("DryMint", sol / 10, t0);
  auto position = journal.confirm_buy_and_open_position(buy, 0.001, sol / 10, std::nullopt, t0);
  auto held = journal.open_positions();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].tokens_received);
  EXPECT_EQ(held[0].entry_price, 0.001);

  auto sale = journal.record_sale_intent(position, 1, "SL", 0.0007, 100, t0 + 30);
  journal.confirm_sale_and_close(sale, std::nullopt, t0 + 30);
  auto trades = journal.closed_trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].reason, "SL");
  EXPECT_FALSE(trades[0].sol_out);
  EXPECT_FALSE(trades[0].profit);
  EXPECT_EQ(journal.realised_profit(), 0);
  EXPECT_EQ(journal.database().query_int64("SELECT count(*) FROM buys WHERE signature IS NOT NULL"), 0);
}

TEST_F(JournalTest, APriceThatIsNoPriceIsStoredAsNone) {
  Journal journal = Journal::open(path());
  const std::array<double, 4> no_prices{0.0, -1.0, std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN()};
  for (std::size_t i = 0; i < no_prices.size(); ++i) {
    std::string mint = "Mint" + std::to_string(i);
    auto buy = journal.record_buy_intent(mint, sol, t0);
    auto position = journal.confirm_buy_and_open_position(buy, no_prices[i], sol, "5", t0);
    EXPECT_FALSE(journal.open_positions().back().entry_price) << no_prices[i];
    auto sale = journal.record_sale_intent(position, 1, "MANUAL", no_prices[i], 100, t0);
    EXPECT_EQ(journal.database().query_int64("SELECT price IS NULL FROM sale_attempts WHERE id = " +
                                             std::to_string(sale)),
              1)
        << no_prices[i];
  }
}

TEST_F(JournalTest, ClosingWithoutASaleAndReopeningAfterTheLadderGivesUp) {
  Journal journal = Journal::open(path());
  auto buy = journal.record_buy_intent("Mint", sol, t0);
  auto position = journal.confirm_buy_and_open_position(buy, 1.0, sol, "5", t0);
  auto sale = journal.record_sale_intent(position, 1, "SL", 0.5, 100, t0 + 10);
  journal.sale_settled(sale, TxFailure::Failed, "SlippageToleranceExceeded", t0 + 11);
  journal.reopen_position(position, t0 + 12);
  EXPECT_EQ(journal.open_positions().at(0).state, PositionState::Open);

  journal.close_position(position, "EMPTY", t0 + 20);
  EXPECT_FALSE(journal.has_open_position("Mint"));
  auto trades = journal.closed_trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].reason, "EMPTY");
  EXPECT_FALSE(trades[0].sol_out);  // tokens left the wallet some other way: no known proceeds

  // Closed, the mint can be bought and held again.
  auto again = journal.record_buy_intent("Mint", sol, t0 + 30);
  journal.confirm_buy_and_open_position(again, 1.0, sol, "5", t0 + 31);
  EXPECT_TRUE(journal.has_open_position("Mint"));
}

// ---- steps the journal refuses, each leaving the file as it was ----

struct Seeded {
  std::int64_t sent_buy;         // MintA, sent
  std::int64_t held;             // MintB, open with an entry; its attempt 1 failed
  std::int64_t second_buy_of_held;  // MintB again, sent
  std::int64_t closing;          // MintC, closing with attempt 1 sent
  std::int64_t failed_buy;       // MintD
  std::int64_t closed;           // MintE, closed by a confirmed sale
  std::int64_t confirmed_sale;
  std::int64_t intent_buy;       // MintH, intent only
};

Seeded seed(Journal& j) {
  Seeded s{};
  s.sent_buy = j.record_buy_intent("MintA", sol, t0);
  j.buy_sent(s.sent_buy, {"sig-a", "bh", 100}, t0);

  auto b = j.record_buy_intent("MintB", sol, t0);
  j.buy_sent(b, {"sig-b", "bh", 100}, t0);
  s.held = j.confirm_buy_and_open_position(b, 1.0, sol, "10", t0);
  auto failed = j.record_sale_intent(s.held, 1, "SL", 0.5, 100, t0);
  j.sale_settled(failed, TxFailure::Failed, "slippage", t0);
  j.reopen_position(s.held, t0);
  s.second_buy_of_held = j.record_buy_intent("MintB", sol, t0 + 1);
  j.buy_sent(s.second_buy_of_held, {"sig-b2", "bh", 100}, t0 + 1);

  auto c = j.record_buy_intent("MintC", sol, t0);
  s.closing = j.confirm_buy_and_open_position(c, 1.0, sol, "10", t0);
  j.sale_sent(j.record_sale_intent(s.closing, 1, "TP", 2.0, 100, t0), {"sig-c-sale", "bh", 100}, t0);

  s.failed_buy = j.record_buy_intent("MintD", sol, t0);
  j.buy_settled(s.failed_buy, TxFailure::Failed, "InstructionError", t0);

  auto e = j.record_buy_intent("MintE", sol, t0);
  s.closed = j.confirm_buy_and_open_position(e, 1.0, sol, "10", t0);
  s.confirmed_sale = j.record_sale_intent(s.closed, 1, "TP", 2.0, 100, t0);
  j.confirm_sale_and_close(s.confirmed_sale, 2 * sol, t0);

  s.intent_buy = j.record_buy_intent("MintH", sol, t0);
  return s;
}

struct Refusal {
  const char* what;
  std::function<void(Journal&, const Seeded&)> step;
  const char* operation;
  const char* says;
};

TEST_F(JournalTest, RefusedStepsChangeNothing) {
  const SentTx tx{"sig-new", "bh", 200};
  const std::vector<Refusal> cases{
      {"a sent buy sent again", [&](Journal& j, const Seeded& s) { j.buy_sent(s.sent_buy, tx, t0 + 5); },
       "buy_sent", "buy state change not allowed"},
      {"a confirmed buy settled as failed",
       [](Journal& j, const Seeded& s) {
         auto buy = j.open_positions().at(0).buy_id;
         j.buy_settled(buy, TxFailure::Failed, "late", t0 + 5);
       },
       "buy_settled", "buy state change not allowed"},
      {"a failed buy confirmed",
       [](Journal& j, const Seeded& s) { j.confirm_buy_and_open_position(s.failed_buy, 1.0, sol, "1", t0 + 5); },
       "confirm_buy_and_open_position", "buy state change not allowed"},
      {"an unknown buy", [&](Journal& j, const Seeded&) { j.buy_sent(999, tx, t0 + 5); }, "buy_sent", "no buy 999"},
      {"a sent buy without a signature",
       [](Journal& j, const Seeded& s) { j.buy_sent(s.intent_buy, {"", "bh", 1}, t0 + 5); }, "buy_sent",
       "CHECK constraint failed"},
      {"a second buy of a mint in flight",
       [](Journal& j, const Seeded&) { j.record_buy_intent("MintA", sol, t0 + 5); }, "record_buy_intent",
       "UNIQUE constraint failed: buys.mint"},
      {"a mint held twice (the buy stays sent)",
       [](Journal& j, const Seeded& s) {
         j.confirm_buy_and_open_position(s.second_buy_of_held, 1.0, sol, "1", t0 + 5);
       },
       "confirm_buy_and_open_position", "UNIQUE constraint failed: positions.mint"},
      {"a sale of a closed position",
       [](Journal& j, const Seeded& s) { j.record_sale_intent(s.closed, 2, "TP", 1.0, 100, t0 + 5); },
       "record_sale_intent", "is not held"},
      {"an attempt number used again (the position stays open)",
       [](Journal& j, const Seeded& s) { j.record_sale_intent(s.held, 1, "SL", 0.4, 200, t0 + 5); },
       "record_sale_intent", "UNIQUE constraint failed: sale_attempts.position_id, sale_attempts.attempt"},
      {"closed while a sale is pending",
       [](Journal& j, const Seeded& s) { j.close_position(s.closing, "MANUAL", t0 + 5); }, "close_position",
       "still pending"},
      {"reopened while a sale is pending",
       [](Journal& j, const Seeded& s) { j.reopen_position(s.closing, t0 + 5); }, "reopen_position",
       "still pending"},
      {"an open position reopened", [](Journal& j, const Seeded& s) { j.reopen_position(s.held, t0 + 5); },
       "reopen_position", "is not closing"},
      {"a closed position closed again",
       [](Journal& j, const Seeded& s) { j.close_position(s.closed, "EMPTY", t0 + 5); }, "close_position",
       "stays closed"},
      {"a sale counted twice",
       [](Journal& j, const Seeded& s) { j.confirm_sale_and_close(s.confirmed_sale, sol, t0 + 5); },
       "confirm_sale_and_close", "sale attempt state change not allowed"},
      {"a confirmed sale settled as failed",
       [](Journal& j, const Seeded& s) { j.sale_settled(s.confirmed_sale, TxFailure::Expired, "late", t0 + 5); },
       "sale_settled", "sale attempt state change not allowed"},
      {"an unknown sale", [](Journal& j, const Seeded&) { j.confirm_sale_and_close(999, sol, t0 + 5); },
       "confirm_sale_and_close", "no sale attempt 999"},
      {"a second entry price", [](Journal& j, const Seeded& s) { j.set_entry_price(s.held, 2.0); },
       "set_entry_price", "not held without an entry price"},
      {"an entry price that is no price",
       [](Journal& j, const Seeded& s) { j.set_entry_price(s.held, std::nan("")); }, "set_entry_price",
       "not finite and positive"},
      {"a close without a reason", [](Journal& j, const Seeded& s) { j.close_position(s.held, "", t0 + 5); },
       "close_position", "CHECK constraint failed"},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Refusal& c = cases[i];
    SCOPED_TRACE(c.what);
    Journal journal = Journal::open(path("refusal-" + std::to_string(i) + ".sqlite3"));
    Seeded seeded = seed(journal);
    const std::string before = snapshot(journal.database());
    try {
      c.step(journal, seeded);
      ADD_FAILURE() << "the step went through";
    } catch (const JournalError& e) {
      EXPECT_EQ(e.operation(), c.operation);
      EXPECT_THAT(e.message(), HasSubstr(c.says));
    }
    EXPECT_EQ(snapshot(journal.database()), before);
  }
}

// ---- profit read back ----

struct TradeCase {
  const char* mint;
  Lamports spent;
  int expired_attempts;             // before the one that counts
  const char* reason;               // a sale's, or EMPTY for a close without one
  std::optional<Lamports> received;  // of the confirmed sale
  double closed_at;
  std::optional<Lamports> profit;
};

TEST_F(JournalTest, RealisedProfitPerTradeAndPerUtcDay) {
  const std::vector<TradeCase> cases{
      {"Win", sol / 10, 0, "TP", sol * 15 / 100, nov15 + 10 * hour, sol / 20},
      {"LossAfterRetries", sol / 10, 2, "SL", sol * 6 / 100, nov15 + day - 1, -sol * 4 / 100},
      {"Even", sol / 20, 0, "TP", sol / 20, nov15 + day, 0},  // midnight opens the next day
      {"SoldForNothing", sol * 8 / 100, 0, "SL", 0, nov15 + day + 5 * hour, -sol * 8 / 100},
      {"Emptied", sol * 7 / 100, 0, "EMPTY", std::nullopt, nov15 + day + 6 * hour, std::nullopt},
      {"DryNoValue", sol * 3 / 100, 0, "TP", std::nullopt, nov15 + 2 * day + hour, std::nullopt},
      {"LateWin", sol * 2 / 100, 1, "TP", sol * 45 / 1000, nov15 + 2 * day + 2 * hour, sol * 25 / 1000},
  };
  Journal journal = Journal::open(path());
  for (const TradeCase& c : cases) {
    double opened = c.closed_at - 600;
    auto buy = journal.record_buy_intent(c.mint, c.spent, opened);
    auto position = journal.confirm_buy_and_open_position(buy, 1.0, c.spent, "1000", opened);
    if (std::string(c.reason) == "EMPTY") {
      journal.close_position(position, c.reason, c.closed_at);
      continue;
    }
    int attempt = 1;
    for (; attempt <= c.expired_attempts; ++attempt) {
      auto sale = journal.record_sale_intent(position, attempt, c.reason, 1.0, 100 * attempt, opened + attempt);
      journal.sale_settled(sale, TxFailure::Expired, "expired", opened + attempt);
    }
    auto sale = journal.record_sale_intent(position, attempt, c.reason, 1.0, 100 * attempt, c.closed_at);
    journal.confirm_sale_and_close(sale, c.received, c.closed_at);
  }
  auto open = journal.record_buy_intent("StillHeld", sol, nov15);  // not realised
  journal.confirm_buy_and_open_position(open, 1.0, sol, "1", nov15);

  auto trades = journal.closed_trades();
  ASSERT_EQ(trades.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].mint);
    EXPECT_EQ(trades[i].mint, cases[i].mint);
    EXPECT_EQ(trades[i].reason, cases[i].reason);
    EXPECT_EQ(trades[i].sol_in, cases[i].spent);
    EXPECT_EQ(trades[i].sol_out, cases[i].received);
    EXPECT_EQ(trades[i].profit, cases[i].profit);
    EXPECT_EQ(trades[i].opened_at, cases[i].closed_at - 600);
    EXPECT_EQ(trades[i].closed_at, cases[i].closed_at);
  }

  EXPECT_EQ(journal.realised_profit(), sol / 20 - sol * 4 / 100 + 0 - sol * 8 / 100 + sol * 25 / 1000);
  EXPECT_EQ(journal.realised_profit(nov15 + day), -sol * 8 / 100 + sol * 25 / 1000);
  EXPECT_EQ(journal.realised_profit(nov15 + 2 * day + 2 * hour), sol * 25 / 1000);  // closed exactly then
  EXPECT_EQ(journal.realised_profit(nov15 + 3 * day), 0);
  EXPECT_EQ(journal.closed_trades(nov15 + 2 * day).size(), 2u);

  EXPECT_THAT(journal.daily_profit(), ::testing::ElementsAre(DailyProfit{"2023-11-15", 2, sol / 100},
                                                             DailyProfit{"2023-11-16", 2, -sol * 8 / 100},
                                                             DailyProfit{"2023-11-17", 1, sol * 25 / 1000}));
  EXPECT_THAT(journal.daily_profit(nov15 + day + 5 * hour + 1),
              ::testing::ElementsAre(DailyProfit{"2023-11-17", 1, sol * 25 / 1000}));
}

// ---- killed at any moment ----

// One writer's script, over and over with new mints: a buy that fails after it was sent,
// and buys confirmed then sold on the second attempt. Each call that returns writes one
// byte to `acks`.
[[noreturn]] void write_until_killed(const fs::path& path, int round, int acks) {
  try {
    Journal journal = Journal::open(path);
    auto ack = [&] {
      char byte = 'x';
      if (::write(acks, &byte, 1) != 1) ::_exit(4);
    };
    for (int i = 0;; ++i) {
      std::string mint = "R" + std::to_string(round) + "-M" + std::to_string(i);
      double now = t0 + round * day + i;
      auto buy = journal.record_buy_intent(mint, sol / 10, now);
      ack();
      journal.buy_sent(buy, {"buy-" + mint, "bh", 1000 + i}, now);
      ack();
      if (i % 4 == 3) {
        journal.buy_settled(buy, TxFailure::Failed, "InstructionError", now);
        ack();
        continue;
      }
      auto position = journal.confirm_buy_and_open_position(buy, std::nullopt, sol / 10, "123456", now);
      ack();
      auto first = journal.record_sale_intent(position, 1, "TP", 2.0, 300, now);
      ack();
      journal.sale_sent(first, {"sale1-" + mint, "bh", 2000 + i}, now);
      ack();
      journal.sale_settled(first, TxFailure::Expired, "block height exceeded", now);
      ack();
      auto second = journal.record_sale_intent(position, 2, "TP", 2.0, 600, now);
      ack();
      journal.sale_sent(second, {"sale2-" + mint, "bh", 3000 + i}, now);
      ack();
      journal.confirm_sale_and_close(second, sol / 5, now);
      ack();
    }
  } catch (...) {
    ::_exit(3);
  }
}

// The steps the journal holds, counted the way the script counts its acks: each row
// is one step for its intent, one when sent, one when settled.
std::int64_t steps_in(sqlite::Database& db) {
  return db.query_int64(
      "SELECT coalesce((SELECT count(*) + sum(state <> 'intent') + sum(state NOT IN ('intent', 'sent')) "
      "FROM buys), 0) + "
      "coalesce((SELECT count(*) + sum(state <> 'intent') + sum(state NOT IN ('intent', 'sent')) "
      "FROM sale_attempts), 0)");
}

// Rules that hold between steps; a step cut in half breaks one of them.
std::vector<std::string> inconsistencies(sqlite::Database& db) {
  const std::vector<std::pair<const char*, const char*>> rules{
      {"a confirmed buy without its position",
       "SELECT count(*) FROM buys b WHERE state = 'confirmed' AND NOT EXISTS "
       "(SELECT 1 FROM positions WHERE buy_id = b.id)"},
      {"a position without a confirmed buy",
       "SELECT count(*) FROM positions p JOIN buys b ON b.id = p.buy_id WHERE b.state <> 'confirmed'"},
      {"a confirmed sale of a position not closed",
       "SELECT count(*) FROM sale_attempts s JOIN positions p ON p.id = s.position_id "
       "WHERE s.state = 'confirmed' AND p.state <> 'closed'"},
      {"a position closed without its confirmed sale",
       "SELECT count(*) FROM positions p WHERE state = 'closed' AND NOT EXISTS "
       "(SELECT 1 FROM sale_attempts WHERE position_id = p.id AND state = 'confirmed')"},
      {"a pending sale of a position not closing",
       "SELECT count(*) FROM sale_attempts s JOIN positions p ON p.id = s.position_id "
       "WHERE s.state IN ('intent', 'sent') AND p.state <> 'closing'"},
      {"a sent transaction without its signature",
       "SELECT (SELECT count(*) FROM buys WHERE state <> 'intent' AND signature IS NULL) + "
       "(SELECT count(*) FROM sale_attempts WHERE state <> 'intent' AND signature IS NULL)"},
      {"a mint held twice",
       "SELECT count(*) FROM (SELECT mint FROM positions WHERE state <> 'closed' GROUP BY mint HAVING count(*) > 1)"},
  };
  std::vector<std::string> found;
  std::string integrity = db.query_text("PRAGMA integrity_check");
  if (integrity != "ok") found.push_back("integrity_check: " + integrity);
  if (db.prepare("PRAGMA foreign_key_check").step()) found.push_back("foreign_key_check has rows");
  for (const auto& [what, sql] : rules)
    if (std::int64_t n = db.query_int64(sql); n != 0) found.push_back(std::string(what) + ": " + std::to_string(n));
  return found;
}

// The books of a live wallet: whose they are, every fee a landed transaction paid, the
// rent of a closed account, a holding adopted without a buy, and the hourly count.
TEST_F(JournalTest, TheBooksCountEveryFeeAndTheRentBack) {
  Journal journal = Journal::open(path());
  EXPECT_EQ(journal.owner(), std::nullopt);
  journal.set_owner({"Wallet", "Genesis"}, t0);
  EXPECT_EQ(journal.owner(), (JournalOwner{"Wallet", "Genesis"}));
  EXPECT_THROW(journal.set_owner({"Other", "Genesis"}, t0), JournalError);

  // A trade: bought, a sale that failed on chain (its fee paid), a sale that went
  // through, and its emptied account closed for its rent.
  const std::int64_t buy = journal.record_buy_intent("Mint", sol / 4, t0);
  journal.buy_sent(buy, SentTx{"B", "H", 500, "d2lyZQ=="}, t0);
  const std::int64_t position = journal.confirm_buy_and_open_position(buy, 0.001, sol / 4, std::nullopt, t0);
  // It cost its amount and its fee; the rent its new token account took is kept apart.
  journal.record_buy_fill(position, sol / 4 + 5'000, 2'039'280, "1000", 5'000);
  const std::int64_t failed = journal.record_sale_intent(position, 1, "SL", 0.0004, 200, t0 + 10);
  journal.sale_sent(failed, SentTx{"F", "H", 600, std::nullopt}, t0 + 10);
  journal.sale_settled(failed, TxFailure::Failed, "slippage", t0 + 11, 105'000);
  const std::int64_t sold = journal.record_sale_intent(position, 2, "SL", 0.0004, 300, t0 + 12);
  journal.sale_sent(sold, SentTx{"S", "H", 700, std::nullopt}, t0 + 12);
  journal.confirm_sale_and_close(sold, sol / 10, t0 + 13, 105'000);
  const std::int64_t close = journal.record_close_intent(position, "Account", t0 + 14);
  journal.close_sent(close, SentTx{"C", "H", 800, std::nullopt}, t0 + 14);
  journal.confirm_close(close, 2'039'280, 5'000, t0 + 15);
  // The rent came back at the close: it is no gain, as it was no cost.
  const Lamports trade = sol / 10 - (sol / 4 + 5'000) - 105'000 - 105'000 - 5'000;
  EXPECT_EQ(journal.closed_trades().at(0).profit, trade);
  EXPECT_EQ(journal.closed_trades().at(0).sol_in, sol / 4 + 5'000);

  // A buy that landed with an error paid its fee without buying; one never sent paid none.
  const std::int64_t lost = journal.record_buy_intent("Lost", sol / 4, t0 + 20);
  journal.buy_sent(lost, SentTx{"L", "H", 900, std::nullopt}, t0 + 20);
  journal.buy_settled(lost, TxFailure::Failed, "slippage", t0 + 21, 1'005'000);
  const std::int64_t unsent = journal.record_buy_intent("Unsent", sol / 4, t0 + 22);
  journal.buy_settled(unsent, TxFailure::Failed, "not signed", t0 + 22);
  EXPECT_EQ(journal.realised_profit(), trade - 1'005'000);
  EXPECT_EQ(journal.daily_profit(), (std::vector<DailyProfit>{{"2023-11-14", 1, trade - 1'005'000}}));

  // Sent buys count against the hour whatever became of them; one never sent does not.
  EXPECT_EQ(journal.buy_times_since(t0), (std::vector<double>{t0, t0 + 20}));
  EXPECT_EQ(journal.buy_times_since(t0 + 1), (std::vector<double>{t0 + 20}));

  // A holding found in the wallet is taken on with nothing spent that the journal knows of.
  const std::int64_t adopted = journal.adopt_position("Found", "777", t0 + 30);
  ASSERT_EQ(journal.open_positions().size(), 1u);
  EXPECT_EQ(journal.open_positions()[0].id, adopted);
  EXPECT_EQ(journal.open_positions()[0].buy_signature, std::nullopt);
  EXPECT_EQ(journal.pending_buys().size(), 0u);
}

TEST_F(JournalTest, AWriterKilledAtAnyMomentLeavesEveryStepWholeAndEveryAckedStepKept) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> acks_before_kill(0, 40);
  std::uniform_int_distribution<int> delay_before_kill(0, 2000);  // microseconds
  std::int64_t steps_before = 0;

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const int wanted = acks_before_kill(random);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      write_until_killed(path(), round, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);

    // Kill it while it writes: a random number of steps in, then a random part of a step
    // further (a step takes well under a millisecond; killed at once, it would always die
    // at a step's start).
    std::int64_t acked = 0;
    char buffer[256];
    while (acked < wanted) {
      ssize_t n = ::read(pipe_fds[0], buffer, 1);
      if (n <= 0) break;
      acked += n;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_before_kill(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) acked += n;
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself, status " << status;

    Journal journal = Journal::open(path());
    auto& db = journal.database();
    EXPECT_THAT(inconsistencies(db), ::testing::IsEmpty());
    // Every step acknowledged is there; at most one more was committed before its ack.
    std::int64_t steps = steps_in(db);
    EXPECT_GE(steps - steps_before, acked);
    EXPECT_LE(steps - steps_before, acked + 1);
    steps_before = steps;
  }
}

}  // namespace
}  // namespace krv
