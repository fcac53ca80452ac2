#pragma once
// The session's recording: what the market showed the engine (stream messages, pair
// answers, freeze reads, prices and curve states, assessments), one SQLite file a UTC
// day under data/recordings/, so that a later replay can run other settings on it.
//
// Calls only queue a row in memory: the hot path never waits for the disk. write_soon()
// hands what is queued to the recording's own writer thread, which writes it in one
// transaction a day file (its syncs never hold up the engine's thread); the run calls it
// on a timer. flush() does the same and waits until it is written.
// Times are seconds: `at` since the epoch (UTC), `mono` on the steady clock.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/trade/journal.h"

namespace krv {

struct Settings;

struct RecordedEvent {
  double at = 0;
  double mono = 0;
  std::string kind;  // stream, connection, pair, freeze, assessment
  std::string mint;  // empty when it concerns no one token
  std::string body;  // as received (a frame, an answer), or the engine's own JSON
};

struct RecordedPrice {
  double at = 0;
  double mono = 0;
  std::string mint;
  std::string source;  // jupiter, dexscreener, curve, trade
  double price_sol = 0;
  // The curve's state when the price is a curve's (from its account or a trade).
  std::optional<std::uint64_t> virtual_tokens;
  std::optional<std::uint64_t> virtual_sol;
  std::optional<bool> complete;
};

// One of the session's own trades: when it was decided and when it landed (a dry run's
// at once), at what price (SOL a token) and, for a sale, why.
struct RecordedTrade {
  std::string mint;
  std::string side;  // buy, sell
  bool live = false;
  double decided_at = 0;
  double landed_at = 0;
  std::optional<double> price_sol;
  std::string reason;
};

// The keys of config.json that decide buys and exits, with the values `settings` holds
// for them (the limits as written, before the profile tunes them); no secret, no address.
nlohmann::ordered_json decision_config(const Settings& settings);

// Whether `key` is one of them.
bool is_decision_key(std::string_view key);

// The recording schema's steps, oldest first.
std::span<const Migration> recording_migrations();

// data/recordings/YYYY-MM-DD.sqlite3 of the UTC day of `at`, under `folder`.
std::filesystem::path recording_file(const std::filesystem::path& folder, double at);

// The day files under `folder` older than `keep_days` days before `now`'s UTC day, with
// their -wal and -shm, are deleted; only names a recording has are ever touched. Gives
// the days deleted.
std::vector<std::filesystem::path> remove_old_recordings(const std::filesystem::path& folder, double now,
                                                         int keep_days);

class Recording {
 public:
  // `on` false: every call is nothing (the `record` setting).
  explicit Recording(std::filesystem::path folder, bool on = true);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // The settings in force, written once into each day file the session writes to.
  void start_session(double at, std::string settings_json, std::string settings_hash);

  void add(RecordedEvent event);
  void add(RecordedPrice price);
  // The same, stamped with the steady clock now.
  void note(std::string kind, std::string mint, std::string body, double at);
  void note_price(std::string mint, std::string source, double price_sol, double at);
  void note_curve(std::string mint, std::string source, double price_sol, std::uint64_t virtual_tokens,
                  std::uint64_t virtual_sol, bool complete, double at);
  void note_trade(RecordedTrade trade);
  bool on() const { return on_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::size_t pending() const { return events_.size() + prices_.size() + trades_.size(); }

  // Hands every queued row to the writer, which puts each into the file of its own day,
  // one transaction a file. Rows a file refused stay counted in `lost()` and are dropped:
  // a recording never stops the engine. Never waits for the disk.
  void write_soon();
  // The same, and waits until everything handed over is written (tests, the end).
  void flush();
  std::uint64_t lost() const { return lost_; }
  std::uint64_t written() const { return written_; }

 private:
  struct DayFile;
  struct Batch {
    std::vector<RecordedEvent> events;
    std::vector<RecordedPrice> prices;
    std::vector<RecordedTrade> trades;
  };
  DayFile& day_file(const std::filesystem::path& path);
  void write(const Batch& batch);  // the writer thread only
  void run_writer();

  std::filesystem::path folder_;
  bool on_;
  std::string settings_json_;
  std::string settings_hash_;
  double session_at_ = 0;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedPrice> prices_;
  std::vector<RecordedTrade> trades_;
  std::vector<std::unique_ptr<DayFile>> open_;  // the days written to, newest last (writer thread)
  std::atomic<std::uint64_t> lost_ = 0;
  std::atomic<std::uint64_t> written_ = 0;

  std::mutex handed_mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_all_;
  std::deque<Batch> handed_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;  // started with the first hand-over
};

}  // namespace krv
