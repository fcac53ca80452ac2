#include "engine/trade/recording.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>
#include <system_error>

#include "engine/base/settings.h"

namespace krv {

namespace {

// Version 1: the session's settings, what was received as it came (events), and every
// price seen with the curve's state behind it.
constexpr std::string_view kRecordingV1 = R"sql(
CREATE TABLE sessions (
  id            INTEGER PRIMARY KEY,
  started_at    REAL NOT NULL,
  settings      TEXT NOT NULL,   -- the settings in force, secrets left out
  settings_hash TEXT NOT NULL
) STRICT;

CREATE TABLE events (
  id         INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions (id),
  at         REAL    NOT NULL,
  mono       REAL    NOT NULL,
  kind       TEXT    NOT NULL CHECK (kind IN ('stream', 'connection', 'pair', 'freeze', 'assessment')),
  mint       TEXT,
  body       TEXT    NOT NULL
) STRICT;
CREATE INDEX events_by_mint ON events (mint, at) WHERE mint IS NOT NULL;

CREATE TABLE prices (
  id             INTEGER PRIMARY KEY,
  session_id     INTEGER NOT NULL REFERENCES sessions (id),
  at             REAL    NOT NULL,
  mono           REAL    NOT NULL,
  mint           TEXT    NOT NULL,
  source         TEXT    NOT NULL CHECK (source IN ('jupiter', 'dexscreener', 'curve', 'trade')),
  price_sol      REAL    NOT NULL,
  virtual_tokens INTEGER,
  virtual_sol    INTEGER,
  complete       INTEGER CHECK (complete IS NULL OR complete IN (0, 1))
) STRICT;
CREATE INDEX prices_by_mint ON prices (mint, at);
)sql";

// Version 2: the session's own trades, from the decision to the landing, so that a replay
// knows the delay it assumes and a dry run's replay can be held to what the session did.
constexpr std::string_view kRecordingV2 = R"sql(
CREATE TABLE trades (
  id         INTEGER PRIMARY KEY,
  session_id INTEGER NOT NULL REFERENCES sessions (id),
  mint       TEXT    NOT NULL,
  side       TEXT    NOT NULL CHECK (side IN ('buy', 'sell')),
  live       INTEGER NOT NULL CHECK (live IN (0, 1)),
  decided_at REAL    NOT NULL,
  landed_at  REAL    NOT NULL,
  price_sol  REAL,
  reason     TEXT
) STRICT;
)sql";

constexpr std::array kRecordingMigrations{Migration{1, kRecordingV1}, Migration{2, kRecordingV2}};

// "YYYY-MM-DD" of the UTC day of `at`.
std::string utc_day(double at) {
  const std::time_t t = static_cast<std::time_t>(std::floor(at));
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

// The day a recording's file name gives, as seconds since the epoch; nothing for any other name.
std::optional<double> day_of_file(const std::string& name) {
  static const std::regex kName(R"((\d{4})-(\d{2})-(\d{2})\.sqlite3(-wal|-shm)?)");
  std::smatch m;
  if (!std::regex_match(name, m, kName)) return std::nullopt;
  std::tm day{};
  day.tm_year = std::stoi(m[1]) - 1900;
  day.tm_mon = std::stoi(m[2]) - 1;
  day.tm_mday = std::stoi(m[3]);
  return static_cast<double>(timegm(&day));
}

}  // namespace

namespace {

constexpr std::array<std::string_view, 20> kDecisionKeys{
    "dry_run", "buy_amount_sol", "fee_allowance_sol", "priority_fee_sol", "sell_route",
    "min_liquidity_usd", "min_volume_5m", "min_confidence_score", "max_trades_per_hour", "max_open_positions",
    "session_start_hour_utc", "session_end_hour_utc", "take_profit_percent", "stop_loss_percent",
    "trailing_stop_percent", "trailing_activation_percent", "max_hold_minutes", "partial_take_profit_percent",
    "partial_take_profit_fraction", "exit_on_creator_sell"};

}  // namespace

nlohmann::ordered_json decision_config(const Settings& s) {
  nlohmann::ordered_json j;
  j["dry_run"] = s.DRY_RUN;
  j["buy_amount_sol"] = s.BUY_AMOUNT;
  j["fee_allowance_sol"] = s.FEE_ALLOWANCE;
  j["priority_fee_sol"] = s.PRIORITY_FEE;
  j["sell_route"] = s.SELL_ROUTE;
  j["min_liquidity_usd"] = s.MIN_LIQUIDITY;
  j["min_volume_5m"] = s.MIN_VOLUME_5M;
  j["min_confidence_score"] = s.BASE_MIN_CONFIDENCE_SCORE;
  j["max_trades_per_hour"] = s.BASE_MAX_TRADES_PER_HOUR;
  j["max_open_positions"] = s.BASE_MAX_OPEN_POSITIONS;
  j["session_start_hour_utc"] = s.SESSION_START_HOUR_UTC;
  j["session_end_hour_utc"] = s.SESSION_END_HOUR_UTC;
  j["take_profit_percent"] = s.TP;
  j["stop_loss_percent"] = s.SL;
  j["trailing_stop_percent"] = s.TRAILING_STOP;
  j["trailing_activation_percent"] = s.TRAILING_ACTIVATION;
  j["max_hold_minutes"] = s.MAX_HOLD_MINUTES;
  j["partial_take_profit_percent"] = s.PARTIAL_TP;
  j["partial_take_profit_fraction"] = s.PARTIAL_TP_FRACTION;
  j["exit_on_creator_sell"] = s.EXIT_ON_CREATOR_SELL;
  return j;
}

bool is_decision_key(std::string_view key) {
  return std::find(kDecisionKeys.begin(), kDecisionKeys.end(), key) != kDecisionKeys.end();
}

struct Recording::DayFile {
  std::filesystem::path path;
  sqlite::Database db;
  std::int64_t session_id = 0;
};

std::span<const Migration> recording_migrations() { return kRecordingMigrations; }

std::filesystem::path recording_file(const std::filesystem::path& folder, double at) {
  return folder / (utc_day(at) + ".sqlite3");
}

std::vector<std::filesystem::path> remove_old_recordings(const std::filesystem::path& folder, double now,
                                                         int keep_days) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  const double today = std::floor(now / 86400) * 86400;
  const double oldest_kept = today - static_cast<double>(keep_days - 1) * 86400;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const std::optional<double> day = day_of_file(name);
    // Only a regular file of a recording's name: a link or a folder is left alone.
    if (!day || *day >= oldest_kept || !entry.is_regular_file(error) || entry.is_symlink(error)) continue;
    if (std::filesystem::remove(entry.path(), error) && name.ends_with(".sqlite3")) removed.push_back(entry.path());
  }
  return removed;
}

Recording::Recording(std::filesystem::path folder, bool on) : folder_(std::move(folder)), on_(on) {}

Recording::~Recording() {
  if (!on_) return;
  flush();
  {
    std::lock_guard lock(handed_mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void Recording::start_session(double at, std::string settings_json, std::string settings_hash) {
  session_at_ = at;
  settings_json_ = std::move(settings_json);
  settings_hash_ = std::move(settings_hash);
}

void Recording::add(RecordedEvent event) {
  if (on_) events_.push_back(std::move(event));
}

void Recording::add(RecordedPrice price) {
  if (on_) prices_.push_back(std::move(price));
}

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void Recording::note_trade(RecordedTrade trade) {
  if (on_) trades_.push_back(std::move(trade));
}

void Recording::note(std::string kind, std::string mint, std::string body, double at) {
  if (on_) add(RecordedEvent{at, steady_seconds(), std::move(kind), std::move(mint), std::move(body)});
}

void Recording::note_price(std::string mint, std::string source, double price_sol, double at) {
  if (on_) add(RecordedPrice{at, steady_seconds(), std::move(mint), std::move(source), price_sol, {}, {}, {}});
}

void Recording::note_curve(std::string mint, std::string source, double price_sol, std::uint64_t virtual_tokens,
                           std::uint64_t virtual_sol, bool complete, double at) {
  if (on_)
    add(RecordedPrice{at, steady_seconds(), std::move(mint), std::move(source), price_sol, virtual_tokens, virtual_sol,
                      complete});
}

Recording::DayFile& Recording::day_file(const std::filesystem::path& path) {
  for (auto& open : open_)
    if (open->path == path) return *open;
  sqlite::Database db =
      open_owner_only_database(path, "open " + path.string(), recording_migrations().back().version, "NORMAL");
  apply_migrations(db, recording_migrations());
  db.prepare("INSERT INTO sessions (started_at, settings, settings_hash) VALUES (?, ?, ?)")
      .bind_all(session_at_, settings_json_, settings_hash_)
      .run();
  auto file = std::make_unique<DayFile>(DayFile{path, std::move(db), 0});
  file->session_id = file->db.last_insert_rowid();
  // Days only move forward: the day before the newest is kept open for late rows, older ones closed.
  if (open_.size() >= 2) open_.erase(open_.begin());
  open_.push_back(std::move(file));
  return *open_.back();
}

void Recording::write_soon() {
  if (pending() == 0) return;
  Batch batch{std::move(events_), std::move(prices_), std::move(trades_)};
  events_.clear();
  prices_.clear();
  trades_.clear();
  {
    std::lock_guard lock(handed_mutex_);
    handed_.push_back(std::move(batch));
    if (!writer_.joinable()) writer_ = std::thread([this] { run_writer(); });
  }
  wake_writer_.notify_one();
}

void Recording::flush() {
  write_soon();
  std::unique_lock lock(handed_mutex_);
  written_all_.wait(lock, [this] { return handed_.empty() && !writing_; });
}

void Recording::run_writer() {
  std::unique_lock lock(handed_mutex_);
  for (;;) {
    wake_writer_.wait(lock, [this] { return stopping_ || !handed_.empty(); });
    if (handed_.empty()) return;  // stopping, and everything written
    Batch batch = std::move(handed_.front());
    handed_.pop_front();
    writing_ = true;
    lock.unlock();
    write(batch);
    lock.lock();
    writing_ = false;
    if (handed_.empty()) written_all_.notify_all();
  }
}

void Recording::write(const Batch& batch) {
  // Rows by day file, in the order they came.
  std::map<std::filesystem::path, std::pair<std::vector<const RecordedEvent*>, std::vector<const RecordedPrice*>>> by_day;
  for (const RecordedEvent& e : batch.events) by_day[recording_file(folder_, e.at)].first.push_back(&e);
  for (const RecordedPrice& p : batch.prices) by_day[recording_file(folder_, p.at)].second.push_back(&p);
  std::map<std::filesystem::path, std::vector<const RecordedTrade*>> trades_by_day;
  for (const RecordedTrade& t : batch.trades) {
    by_day[recording_file(folder_, t.landed_at)];
    trades_by_day[recording_file(folder_, t.landed_at)].push_back(&t);
  }
  for (auto& [path, rows] : by_day) {
    const std::vector<const RecordedTrade*>& trades = trades_by_day[path];
    const std::size_t count = rows.first.size() + rows.second.size() + trades.size();
    try {
      DayFile& file = day_file(path);
      sqlite::Transaction transaction(file.db);
      auto event = file.db.prepare("INSERT INTO events (session_id, at, mono, kind, mint, body) VALUES (?, ?, ?, ?, ?, ?)");
      for (const RecordedEvent* e : rows.first) {
        const std::optional<std::string_view> mint = e->mint.empty() ? std::nullopt : std::optional<std::string_view>(e->mint);
        event.bind_all(file.session_id, e->at, e->mono, e->kind, mint, e->body).run();
        event.reset();
      }
      auto price = file.db.prepare(
          "INSERT INTO prices (session_id, at, mono, mint, source, price_sol, virtual_tokens, virtual_sol, complete) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      for (const RecordedPrice* p : rows.second) {
        price.bind_all(file.session_id, p->at, p->mono, p->mint, p->source, p->price_sol, p->virtual_tokens,
                       p->virtual_sol, p->complete)
            .run();
        price.reset();
      }
      auto trade = file.db.prepare(
          "INSERT INTO trades (session_id, mint, side, live, decided_at, landed_at, price_sol, reason) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      for (const RecordedTrade* t : trades) {
        const std::optional<std::string_view> reason =
            t->reason.empty() ? std::nullopt : std::optional<std::string_view>(t->reason);
        trade.bind_all(file.session_id, t->mint, t->side, t->live, t->decided_at, t->landed_at, t->price_sol, reason)
            .run();
        trade.reset();
      }
      transaction.commit();
      written_ += count;
    } catch (const std::exception&) {
      lost_ += count;
    }
  }
}

}  // namespace krv
