// The operator's commands: parsing and answers as a table, /status and its cut,
// /sell through the dry-run sale (counted apart from TP and SL), /profit from the
// journal, and the pause in the buy gate.

#include "engine/trade/commands.h"

#include <gtest/gtest.h>

#include <regex>

#include "engine/trade/buy.h"
#include "engine/trade/journal.h"
#include "engine/trade/positions.h"
#include "engine/trade/risk_model.h"
#include "engine/trade/trading_state.h"
#include "unit/trade/trade_harness.h"

namespace krv {
namespace {

using trade_testing::Harness;
using trade_testing::passing_risk;

const std::string kMint = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
// Two mints that share their first seven characters.
const std::string kTwinA = "9xQeWvGa16bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";
const std::string kTwinB = "9xQeWvGb16bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin";

const std::string kAccepted =
    "Commands: /status, /profit, /balance, /sell <mint or its first 6+ characters> | all, /pause, /resume, /help";

Position held_at(double entry, double created_at) {
  Position p;
  p.entry_price = entry;
  p.amount = 0.25;
  p.created_at = created_at;
  return p;
}

struct AnswerCase {
  const char* name;  // the case's name in the test list
  const char* line;
  const char* answer;  // a regular expression over the whole answer
};

// How ctest's listing shows the case, instead of its bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class CommandAnswers : public ::testing::TestWithParam<AnswerCase> {};

// A book of three positions (the twins and kMint, one being sold), nothing paused.
TEST_P(CommandAnswers, AnswerTheLine) {
  const AnswerCase c = GetParam();
  Harness h;
  Engine& e = h.engine();
  e.trading.positions.put(kMint, held_at(0.001, h.clock.t - 75));
  e.trading.positions.put(kTwinA, held_at(0.002, h.clock.t));
  e.trading.positions.put(kTwinB, held_at(0.002, h.clock.t));
  e.trading.selling.insert(kMint);

  const std::string answer = h.run(run_command(e, c.line));
  EXPECT_TRUE(std::regex_match(answer, std::regex(c.answer))) << c.line << " → " << answer;
  // Nothing here starts a sale or changes the pause.
  EXPECT_EQ(e.trading.selling.size(), 1u);
  EXPECT_EQ(e.trading.positions.size(), 3u);
  EXPECT_FALSE(e.trading.paused);
}

const std::string kAcceptedRe = std::regex_replace(kAccepted, std::regex(R"([|+/<>()])"), R"(\$&)");
const std::string kUnknown = "Unknown command /frobnicate\\. " + kAcceptedRe;
const std::string kNotCommand = "Not a command\\. " + kAcceptedRe;
const std::string kNoArg = "/status takes no argument\\. " + kAcceptedRe;
const std::string kUsage = "Usage: /sell <mint or its first 6 or more characters>, or /sell all";
const std::string kShort = "\"9xQeW\" is too short: give at least 6 characters of the mint\\. " + kUsage;

INSTANTIATE_TEST_SUITE_P(
    Table, CommandAnswers,
    ::testing::Values(AnswerCase{"Unknown", "/frobnicate", kUnknown.c_str()},
                      AnswerCase{"UnknownToTheBot", "/frobnicate@KorvaneBot x", kUnknown.c_str()},
                      AnswerCase{"PlainText", "hello", kNotCommand.c_str()},
                      AnswerCase{"Blanks", "   ", kNotCommand.c_str()},
                      AnswerCase{"SlashAlone", "/", kNotCommand.c_str()},
                      AnswerCase{"StatusWithAnArgument", "/status now", kNoArg.c_str()},
                      AnswerCase{"SellWithoutMint", "/sell", kUsage.c_str()},
                      AnswerCase{"SellTwoWords", "/sell a b", kUsage.c_str()},
                      AnswerCase{"SellTooShort", "/sell 9xQeW", kShort.c_str()},
                      AnswerCase{"SellAmbiguous", "/sell 9xQeWvG",
                                 "9xQeWvG matches 2 positions: 9xQeWvGa\\w+, 9xQeWvGb\\w+; give more characters\\."},
                      AnswerCase{"SellNoMatch", "/sell ZZZZZZZZ", "No open position matches ZZZZZZZZ\\."},
                      // The one being sold answers so; case matters in a mint.
                      AnswerCase{"SellBeingSold", "/sell 7GCihg", "7GCihg… is being sold already\\."},
                      AnswerCase{"SellWholeMintToTheBot", "/SELL@KorvaneBot 7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr",
                                 "7GCihg… is being sold already\\."},
                      AnswerCase{"SellOtherCase", "/sell 7gcihg", "No open position matches 7gcihg\\."},
                      AnswerCase{"Help", "/help@KorvaneBot",
                                 "Commands:\n/status – .*\n/profit – .*\n/balance – .*\n/sell .*\n"
                                 "/pause – stop buying, for this run only .*\n/resume – .*\n/help – .*"},
                      AnswerCase{"BalanceWithoutKey", "/balance", "Dry run: there is no wallet \\(no key is set\\)\\."},
                      AnswerCase{"Status", "/status@KorvaneBot",
                                 "DRY RUN \\| buying on \\| 3 open positions\n"
                                 "7GCihg \\| entry 0\\.00100000 \\| last 0\\.00100000 \\| x1\\.00 \\| 1m 15s \\| selling\n"
                                 "9xQeWv \\| entry 0\\.00200000 \\| last 0\\.00200000 \\| x1\\.00 \\| 0s\n"
                                 "9xQeWv \\| entry 0\\.00200000 \\| last 0\\.00200000 \\| x1\\.00 \\| 0s"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST(StatusCommand, ShowsTheLastPriceAndCutsALongBook) {
  Harness h;
  Engine& e = h.engine();
  Position p = held_at(0.001, h.clock.t - 3 * 3600 - 120);
  p.last_price = 0.0025;
  e.trading.positions.put(kMint, p);
  Position unpriced;
  unpriced.created_at = h.clock.t - 2 * 86400 - 3600;
  e.trading.positions.put(kTwinA, unpriced);
  e.trading.paused = true;
  EXPECT_EQ(h.run(run_command(e, "/status")),
            "DRY RUN | buying PAUSED (until /resume or a restart) | 2 open positions\n"
            "7GCihg | entry 0.00100000 | last 0.00250000 | x2.50 | 3h 2m\n"
            "9xQeWv | entry – | last – | x– | 2d 1h");

  for (int i = 0; i < 200; ++i) e.trading.positions.put("Mint" + std::to_string(i) + std::string(40, 'x'), p);
  const std::string answer = h.run(run_command(e, "/status"));
  EXPECT_LE(answer.size(), kMaxAnswerBytes);
  EXPECT_TRUE(std::regex_search(answer, std::regex("\n… and \\d+ more$"))) << answer;
  const auto shown = std::count(answer.begin(), answer.end(), '\n') - 1;
  const std::string more = answer.substr(answer.rfind("and ") + 4);
  EXPECT_EQ(shown + std::stoll(more), 202);
}

TEST(StatusCommand, NamesEveryExitInForceAndAPositionsValue) {
  Settings s;
  s.TRAILING_STOP = 20;
  s.TRAILING_ACTIVATION = 50;
  s.MAX_HOLD_MINUTES = 30;
  s.PARTIAL_TP = 100;
  s.PARTIAL_TP_FRACTION = 0.5;
  s.EXIT_ON_CREATOR_SELL = true;
  Harness h(s);
  Engine& e = h.engine();
  Position p = held_at(0.001, h.clock.t - 60);
  p.last_price = 0.002;
  p.value = 0.4939;
  e.trading.positions.put(kMint, p);
  EXPECT_EQ(h.run(run_command(e, "/status")),
            "DRY RUN | buying on | 1 open position\n"
            "Exits: TP +250.0% | SL -60.0% | trailing 20.0% once up 50.0% | max hold 30.0 min | sell 50.0% at +100.0% "
            "| on the creator's sale\n"
            "7GCihg | entry 0.00100000 | last 0.00200000 | x2.00 | value 0.4939 SOL | 1m 0s");
}

TEST(SellCommand, SellsThroughTheDryRunExitAndCountsItApart) {
  Harness h;
  std::map<std::string, double> prices{{kMint, 0.001}, {kTwinA, 0.002}};
  h.serve_prices(&prices);
  Engine& e = h.engine();
  h.run(register_position(e, kMint));
  h.run(register_position(e, kTwinA));
  e.trading.positions.get(kMint)->last_price = 0.003;
  h.clear_log();

  EXPECT_EQ(h.run(run_command(e, "/sell@KorvaneBot 7GCihgDB")), "Selling 7GCihg… (MANUAL)");
  h.drive([&] { return e.trading.selling.empty(); });

  EXPECT_FALSE(e.trading.positions.find(kMint));
  EXPECT_EQ(h.count("[DRY-RUN SELL] 7GCihg | reason=MANUAL | entry=0.00100000 | price=0.00300000 | x3.00"), 1u);
  EXPECT_EQ(h.count("[TG-OFF] 🟡 DRY-RUN SELL 7GCihg (MANUAL)\nEntry: 0.00100000\nNow: 0.00300000 (x3.00)"), 1u);
  EXPECT_EQ(e.trading.stats.manual_exits, 1);
  EXPECT_EQ(e.trading.stats.simulated_exits_tp + e.trading.stats.simulated_exits_sl, 0);
  const auto closed = e.journal.closed_trades();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].reason, "MANUAL");

  EXPECT_EQ(h.run(run_command(e, "/sell ALL")), "Selling 1 position (MANUAL): 9xQeWv…");
  h.drive([&] { return e.trading.selling.empty(); });
  EXPECT_TRUE(e.trading.positions.empty());
  EXPECT_EQ(h.run(run_command(e, "/sell all")), "No open positions to sell.");
  EXPECT_EQ(e.trading.stats.manual_exits, 2);
}

TEST(ProfitCommand, CountsTodayAndTheWholeJournal) {
  Harness h;
  Engine& e = h.engine();
  h.clock.set_utc(12);
  const double today = h.clock.t;
  const double yesterday = today - 86400;
  // Bought for 0.25 SOL each: won 0.05 yesterday, lost 0.1 and won 0.0123 today, one closed empty.
  const auto trade = [&](double at, std::optional<Lamports> out, const char* reason) {
    const std::int64_t buy = e.journal.record_buy_intent(kMint, 250'000'000, at);
    const std::int64_t pos = e.journal.confirm_buy_and_open_position(buy, 0.001, 250'000'000, std::nullopt, at);
    if (!out) return e.journal.close_position(pos, "EMPTY", at + 1);
    const std::int64_t sale = e.journal.record_sale_intent(pos, 1, reason, 0.001, 0, at + 1);
    e.journal.confirm_sale_and_close(sale, out, at + 1);
  };
  trade(yesterday, 300'000'000, "TP");
  trade(today - 100, 150'000'000, "SL");
  trade(today - 50, 262'300'000, "MANUAL");
  trade(today - 10, std::nullopt, "");

  EXPECT_EQ(h.run(run_command(e, "/profit")),
            "Profit, simulated (dry run):\n"
            "Today (UTC): 2 trades, 1 won, 1 lost, -0.0877 SOL (and 1 closed without a known result)\n"
            "Since the journal began: 3 trades, 2 won, 1 lost, -0.0377 SOL (and 1 closed without a known result)");

  Harness fresh;
  EXPECT_EQ(fresh.run(run_command(fresh.engine(), "/profit")),
            "Profit, simulated (dry run):\nToday (UTC): 0 trades, 0 won, 0 lost, 0.0000 SOL\n"
            "Since the journal began: 0 trades, 0 won, 0 lost, 0.0000 SOL");
}

TEST(PauseCommand, StopsBuysAtTheGateUntilResumed) {
  Harness h;
  std::map<std::string, double> prices{{kMint, 0.001}};
  h.serve_prices(&prices);
  Engine& e = h.engine();

  EXPECT_EQ(h.run(run_command(e, "/pause")),
            "Buying paused for this run (a restart buys again; /resume now). Assessments, the monitor and sales go on.");
  EXPECT_EQ(h.run(run_command(e, "/pause")), "Buying is paused already. /resume starts it again.");
  h.clear_log();
  h.run(execute_buy(e, kMint, passing_risk()));
  EXPECT_EQ(h.messages(), std::vector<std::string>{"[PAUSE] Buying is paused – not buying 7GCihg"});
  EXPECT_EQ(e.trading.stats.dry_run_buys, 0);
  EXPECT_TRUE(e.trading.trade_timestamps.empty());

  // The statistics line says so while paused, and is as before once buying is on.
  h.clock.t += 61;
  EXPECT_TRUE(e.trading.stats_line_if_due(h.clock.t)->ends_with("| OpenPos=0 | PAUSED"));
  EXPECT_EQ(h.run(run_command(e, "/resume")), "Buying resumed.");
  EXPECT_EQ(h.run(run_command(e, "/resume")), "Buying is on already.");
  h.clock.t += 61;
  EXPECT_TRUE(e.trading.stats_line_if_due(h.clock.t)->ends_with("| OpenPos=0"));

  h.run(execute_buy(e, kMint, passing_risk()));
  EXPECT_EQ(e.trading.stats.dry_run_buys, 1);
  EXPECT_TRUE(e.trading.positions.find(kMint));
}

}  // namespace
}  // namespace krv
