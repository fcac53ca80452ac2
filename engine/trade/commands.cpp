#include "engine/trade/commands.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/text/format.h"
#include "engine/trade/engine.h"
#include "engine/trade/journal.h"
#include "engine/trade/positions.h"
#include "engine/trade/sell.h"
#include "engine/trade/trading_state.h"
#include "engine/trade/wallet.h"

namespace krv {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMinPrefix = 6;    // shorter prefixes of a mint match too much by chance
constexpr std::size_t kShownArgument = 64;
constexpr const char* kManual = "MANUAL";
constexpr const char* kSellUsage = "/sell <mint or its first 6 or more characters>, or /sell all";
constexpr const char* kAccepted =
    "Commands: /status, /profit, /balance, /sell <mint or its first 6+ characters> | all, /pause, /resume, /help";

struct Command {
  std::string name;  // lower case, without its @BotName
  std::vector<std::string> args;
};

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return text;
}

// "/sell@SomeBot ABC" → {"/sell", {"ABC"}}; nothing for text that is not a command.
std::optional<Command> parse(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : line) {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty() || words.front().size() < 2 || words.front()[0] != '/') return std::nullopt;
  Command c;
  c.name = lower_case(words.front().substr(0, words.front().find('@')));  // in groups: /cmd@BotName
  c.args.assign(words.begin() + 1, words.end());
  return c;
}

std::string shown(std::string_view argument) { return text::excerpt(argument, kShownArgument); }

std::string short_mint(const std::string& mint) { return text::first6(mint) + "…"; }

std::string age_text(double seconds) {
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  if (s < 86400) return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
  return std::to_string(s / 86400) + "d " + std::to_string(s % 86400 / 3600) + "h";
}

std::string buying_text(const Engine& e) {
  return e.trading.paused ? "buying PAUSED (until /resume or a restart)" : "buying on";
}

std::string status_line(const Engine& e, const std::string& mint, const Position& p) {
  const std::optional<double> last = p.last_price ? p.last_price : p.entry_price;
  auto price = [&](std::optional<double> sol) { return sol ? text::fixed(e.trading.shown_price(*sol), 8) : "–"; };
  std::string line = text::first6(mint) + " | entry " + price(p.entry_price) + " | last " + price(last) + " | ";
  line += p.entry_price && last && *p.entry_price > 0 ? "x" + text::fixed(*last / *p.entry_price, 2) : "x–";
  if (p.value) line += " | value " + text::fixed(*p.value, 4) + " SOL";
  line += " | " + age_text(e.clock.now() - p.created_at);
  if (e.trading.selling.contains(mint)) line += " | selling";
  return line;
}

// The exits in force, in a trader's words; those off are left out, and with only take
// profit and stop loss on nothing is said.
std::string exits_text(const Settings& s) {
  if (shown_exits(s).empty()) return "";
  std::string out = "Exits: TP +" + text::repr_double(s.TP) + "% | SL -" + text::repr_double(s.SL) + "%";
  if (s.TRAILING_STOP > 0)
    out += " | trailing " + text::repr_double(s.TRAILING_STOP) + "% once up " + text::repr_double(s.TRAILING_ACTIVATION) +
           "%";
  if (s.MAX_HOLD_MINUTES > 0) out += " | max hold " + text::repr_double(s.MAX_HOLD_MINUTES) + " min";
  if (s.PARTIAL_TP > 0)
    out += " | sell " + text::repr_double(s.PARTIAL_TP_FRACTION * 100) + "% at +" + text::repr_double(s.PARTIAL_TP) +
           "%";
  if (s.EXIT_ON_CREATOR_SELL) out += " | on the creator's sale";
  return out;
}

std::string status_answer(const Engine& e) {
  const std::vector<PositionBook::Entry> book = e.trading.positions.snapshot();
  std::string out = std::string(e.settings.DRY_RUN ? "DRY RUN" : "LIVE") + " | " + buying_text(e) + " | " +
                    std::to_string(book.size()) + " open position" + (book.size() == 1 ? "" : "s");
  if (const std::string exits = exits_text(e.settings); !exits.empty()) out += "\n" + exits;
  constexpr std::size_t kTailRoom = 40;  // for "… and N more"
  for (std::size_t i = 0; i < book.size(); ++i) {
    const std::string line = status_line(e, book[i].first, book[i].second);
    if (out.size() + 1 + line.size() + kTailRoom > kMaxAnswerBytes) {
      out += "\n… and " + std::to_string(book.size() - i) + " more";
      break;
    }
    out += "\n" + line;
  }
  for (const auto& [mint, amount] : e.trading.untracked) {
    const std::string line = text::first6(mint) + " | untracked: " + std::to_string(amount) + " raw units in the wallet";
    if (out.size() + 1 + line.size() + kTailRoom > kMaxAnswerBytes) break;
    out += "\n" + line;
  }
  return out;
}

std::string signed_sol(Lamports lamports) {
  const double sol = static_cast<double>(lamports) / 1e9;
  std::string shown = text::fixed(sol, 4);
  return (lamports > 0 ? "+" : "") + shown + " SOL";
}

// Closed trades counted up: those with a known profit by their sign, the rest apart.
struct ProfitTally {
  long long trades = 0, won = 0, lost = 0, unknown = 0;
  Lamports total = 0;

  void add(const ClosedTrade& t) {
    if (!t.profit) {
      ++unknown;  // closed without a sale (no tokens left), or a sale whose proceeds were never read
      return;
    }
    ++trades;
    (*t.profit > 0 ? won : lost)++;
    total += *t.profit;
  }

  std::string summary() const {
    std::string out = text::printf("%lld trade%s, %lld won, %lld lost, ", trades, trades == 1 ? "" : "s", won, lost) +
                      signed_sol(total);
    if (unknown) out += text::printf(" (and %lld closed without a known result)", unknown);
    return out;
  }
};

std::string profit_answer(Engine& e) {
  const double today = std::floor(e.clock.now() / 86400.0) * 86400.0;
  try {
    // One read serves both: today's trades are among all of them.
    ProfitTally on_day, ever;
    for (const ClosedTrade& t : e.journal.closed_trades()) {
      ever.add(t);
      if (t.closed_at >= today) on_day.add(t);
    }
    return std::string(e.settings.DRY_RUN ? "Profit, simulated (dry run):" : "Profit, realised (live):") +
           "\nToday (UTC): " + on_day.summary() + "\nSince the journal began: " + ever.summary();
  } catch (const JournalError& ex) {
    e.log.error(std::string("[CMD] /profit: ") + ex.what());
    return "The journal could not be read; see the log.";
  }
}

asio::awaitable<std::string> balance_answer(Engine& e) {
  if (e.settings.PRIVATE_KEY_STR.empty()) co_return "Dry run: there is no wallet (no key is set).";
  const std::optional<double> balance = co_await get_wallet_sol_balance(e);
  if (!balance) co_return "The wallet's balance could not be read; see the log.";
  co_return "Wallet: " + text::fixed(*balance, 4) + " SOL" + (e.settings.DRY_RUN ? " (dry run: nothing is traded)" : "");
}

// The sale of one held position, through the same path as take profit and stop loss,
// at the last price known; its outcome comes as the sale's own notice.
SaleStart sell_now(Engine& e, const std::string& mint, const Position& p) {
  const double price = p.last_price.value_or(p.entry_price.value_or(0));
  const SaleStart started = start_sale_task(e, mint, kManual, price);
  if (started == SaleStart::Started) e.trading.count_exit(kManual);
  return started;
}

std::string sell_all(Engine& e) {
  const std::vector<PositionBook::Entry> book = e.trading.positions.snapshot();
  if (book.empty()) return "No open positions to sell.";
  std::vector<std::string> started;
  std::size_t under_way = 0;
  for (const auto& [mint, position] : book) {
    const SaleStart s = sell_now(e, mint, position);
    if (s == SaleStart::Started) started.push_back(short_mint(mint));
    if (s == SaleStart::UnderWay) ++under_way;
  }
  std::string out;
  if (!started.empty()) {
    out = "Selling " + std::to_string(started.size()) + " position" + (started.size() == 1 ? "" : "s") + " (MANUAL):";
    for (std::size_t i = 0; i < started.size(); ++i) {
      const std::string next = (i ? ", " : " ") + started[i];
      if (out.size() + next.size() + 40 > kMaxAnswerBytes) {
        out += " … and " + std::to_string(started.size() - i) + " more";
        break;
      }
      out += next;
    }
  }
  if (under_way) {
    if (!out.empty()) out += "\n";
    out += std::to_string(under_way) + " already being sold.";
  }
  return out;
}

// A holding no position tracks is taken on as a position of its own, then sold like
// any other: the journal keeps what it brought.
std::string sell_untracked(Engine& e, const std::string& wanted) {
  std::vector<std::string> found;
  for (const auto& [mint, amount] : e.trading.untracked)
    if (mint.starts_with(wanted)) found.push_back(mint);
  if (found.size() != 1) return "No open position matches " + shown(wanted) + ".";
  const std::string mint = found.front();
  const double now = e.clock.now();
  std::int64_t id = 0;
  try {
    id = e.journal.adopt_position(mint, std::to_string(e.trading.untracked.at(mint)), now);
  } catch (const JournalError& ex) {
    e.log.error(std::string("[CMD] /sell: ") + ex.what());
    return "The journal could not take on " + short_mint(mint) + "; see the log.";
  }
  const std::uint64_t held = e.trading.untracked.at(mint);
  e.trading.untracked.erase(mint);
  Position position;  // no entry price: nothing spent that the journal knows of
  position.created_at = now;
  position.journal_id = id;
  position.tokens = held;
  hold_position(e, mint, position);
  e.log.info("[POS] Untracked holding " + mint + " taken on as a position, to be sold");
  switch (sell_now(e, mint, position)) {
    case SaleStart::Started: return "Selling " + short_mint(mint) + " (MANUAL), a holding no position tracked";
    case SaleStart::UnderWay: return short_mint(mint) + " is being sold already.";
    case SaleStart::NotHeld: break;
  }
  return "No open position matches " + shown(wanted) + ".";
}

std::string sell_answer(Engine& e, const std::vector<std::string>& args) {
  if (args.size() != 1) return std::string("Usage: ") + kSellUsage;
  const std::string& wanted = args.front();
  if (lower_case(wanted) == "all") return sell_all(e);
  if (wanted.size() < kMinPrefix)
    return "\"" + shown(wanted) + "\" is too short: give at least 6 characters of the mint. Usage: " + kSellUsage;

  std::vector<PositionBook::Entry> matches;
  for (auto& entry : e.trading.positions.snapshot())
    if (entry.first.starts_with(wanted)) matches.push_back(std::move(entry));
  if (matches.empty()) return sell_untracked(e, wanted);
  if (matches.size() > 1) {
    std::string out = shown(wanted) + " matches " + std::to_string(matches.size()) + " positions:";
    for (std::size_t i = 0; i < matches.size() && i < 10; ++i) out += (i ? ", " : " ") + matches[i].first;
    if (matches.size() > 10) out += ", …";
    return out + "; give more characters.";
  }
  const auto& [mint, position] = matches.front();
  switch (sell_now(e, mint, position)) {
    case SaleStart::Started: return "Selling " + short_mint(mint) + " (MANUAL)";
    case SaleStart::UnderWay: return short_mint(mint) + " is being sold already.";
    case SaleStart::NotHeld: break;
  }
  return "No open position matches " + shown(wanted) + ".";
}

std::string pause_answer(Engine& e, bool pause) {
  if (pause == e.trading.paused)
    return pause ? "Buying is paused already. /resume starts it again." : "Buying is on already.";
  e.trading.paused = pause;
  e.log.info(pause ? "[PAUSE] Buying paused by the operator" : "[PAUSE] Buying resumed by the operator");
  return pause ? "Buying paused for this run (a restart buys again; /resume now). Assessments, the monitor and "
                 "sales go on."
               : "Buying resumed.";
}

}  // namespace

std::string command_help() {
  return "Commands:\n"
         "/status – open positions (mint, entry, last price, multiple, age, sale under way) and whether buying is on\n"
         "/profit – trades, wins, losses and profit in SOL, today and since the journal began\n"
         "/balance – the wallet's SOL\n"
         "/sell <mint or its first 6+ characters> – sell that position now (MANUAL); /sell all sells every one\n"
         "/pause – stop buying, for this run only (assessments, the monitor and sales go on)\n"
         "/resume – buy again\n"
         "/help – this list";
}

asio::awaitable<std::string> run_command(Engine& e, std::string line) {
  const std::optional<Command> command = parse(line);
  if (!command) co_return std::string("Not a command. ") + kAccepted;
  const std::string& name = command->name;
  const auto no_argument = [&]() -> std::optional<std::string> {
    if (command->args.empty()) return std::nullopt;
    return name + " takes no argument. " + kAccepted;
  };
  try {
    if (name == "/sell") co_return sell_answer(e, command->args);
    if (name == "/status" || name == "/profit" || name == "/balance" || name == "/pause" || name == "/resume" ||
        name == "/help" || name == "/start") {
      if (auto bad = no_argument()) co_return *bad;
    }
    if (name == "/status") co_return status_answer(e);
    if (name == "/profit") co_return profit_answer(e);
    if (name == "/balance") co_return co_await balance_answer(e);
    if (name == "/pause") co_return pause_answer(e, true);
    if (name == "/resume") co_return pause_answer(e, false);
    if (name == "/help" || name == "/start") co_return command_help();
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    e.log.error("[CMD] " + name + " failed: " + ex.what());
    co_return name + " failed; see the log.";
  }
  co_return "Unknown command " + shown(name) + ". " + kAccepted;
}

}  // namespace krv
