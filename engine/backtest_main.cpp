// krv_backtest: replays recorded sessions through the engine's own decisions with other
// settings, and reports what each set of settings would have earned. No network.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/replay/recorded_market.h"
#include "engine/replay/report.h"
#include "engine/replay/settings_sets.h"
#include "engine/replay/simulation.h"

namespace {

using namespace krv::replay;
using ojson = nlohmann::ordered_json;

// Goes to standard output for --help only, with exit code 0; refusals go to standard error.
constexpr const char* kUsage = R"(usage: krv_backtest RECORDING.sqlite3 [more…] [options]

Replays recorded sessions (data/recordings/YYYY-MM-DD.sqlite3) through the engine's own
filters, limits and exit rules, with the session's settings or others, and reports what
each set of settings would have earned. Nothing is sent anywhere.

  --config FILE        a settings set from a config file (its decision keys only);
                       give it up to several times to compare sets side by side
  --set KEY=VALUE      change one setting in every set (e.g. take_profit_percent=100)
  --sweep KEY=V1,V2,…  one run per value; several sweeps multiply, run on all cores,
                       and print one row per combination, best first
  --latency SECONDS    decision to landing (default: the session's own live trades'
                       median, 0 for a dry run)
  --threads N          at most N runs at once (default: every core)
  --trades             list each simulated trade
  --json | --csv       for tools, on standard output
  --progress           "progress DONE TOTAL" lines on standard error
)";

// configs holds paths only; main reads them into choice.configs once the whole command line has
// been accepted.
struct Options {
  std::vector<std::string> files;
  std::vector<std::string> configs;
  SettingsChoice choice;
  std::optional<double> latency;
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  bool trades = false, json = false, csv = false, progress = false;
};

// Ends the process with code 2. Being noreturn, it lets callers such as number_of finish without a
// return value.
[[noreturn]] void refuse(const std::string& why) {
  std::cerr << "krv_backtest: " << why << "\n";
  std::exit(2);
}

double number_of(const std::string& text, const char* option) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    // stod stops at the first character it cannot use, so the length check refuses "2s".
    // Not-a-number fails v >= 0, and text that makes stod throw reaches the same refusal below.
    if (used == text.size() && v >= 0) return v;
  } catch (const std::exception&) {
  }
  refuse(std::string(option) + " needs a number of 0 or more, not \"" + text + "\"");
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it: "--config --json" names
    // a file called --json.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) refuse(arg + " needs a value");
      return argv[++i];
    };
    try {
      if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        std::exit(0);
      } else if (arg == "--config") {
        o.configs.push_back(value());
      } else if (arg == "--set") {
        o.choice.assignments.push_back(parse_assignment(value()));
      } else if (arg == "--sweep") {
        o.choice.sweeps.push_back(parse_sweep(value()));
      } else if (arg == "--latency") {
        o.latency = number_of(value(), "--latency");
      } else if (arg == "--threads") {
        // A fraction is cut to a whole number and 0 is raised to 1, so "2.7" gives two threads and
        // "0" gives one.
        o.threads = std::max(1u, static_cast<unsigned>(number_of(value(), "--threads")));
      } else if (arg == "--trades") {
        o.trades = true;
      } else if (arg == "--json") {
        o.json = true;
      } else if (arg == "--csv") {
        o.csv = true;
      } else if (arg == "--progress") {
        o.progress = true;
      } else if (arg.starts_with("--")) {
        // Only a double dash marks an unknown option; an argument such as "-x" is taken as a
        // recording's path.
        refuse("unknown option " + arg + " (see --help)");
      } else {
        o.files.push_back(arg);
      }
    } catch (const SettingsSetError& ex) {
      refuse(ex.what());
    }
  }
  // Checked after the loop, so the order of options and files does not matter.
  if (o.files.empty()) refuse("no recording given (see --help)");
  if (o.json && o.csv) refuse("--json and --csv cannot go together");
  return o;
}

ojson read_config(const std::string& path) {
  std::ifstream in(path);
  if (!in) refuse(path + ": cannot be read");
  // With exceptions turned off, a syntax error yields a discarded value, which is no object, so
  // broken JSON and a top-level array get the same refusal.
  ojson config = ojson::parse(in, nullptr, false);
  if (!config.is_object()) refuse(path + ": not a JSON object");
  return config;
}

// Runs every set, on up to `threads` threads at once; each result at its set's index.
std::vector<ReplayResult> run_all(const RecordedMarket& market, const std::vector<SettingsSet>& sets,
                                  const ReplayOptions& options, const Options& o) {
  // Sized up front, so the threads write to separate elements without a lock and the vector never
  // moves under them.
  std::vector<ReplayResult> results(sets.size());
  std::atomic<std::size_t> next{0};
  std::size_t done = 0;
  std::mutex progress;
  auto work = [&] {
    // The atomic increment hands each index to one thread only; a thread that finishes early
    // simply takes the next set.
    for (std::size_t i; (i = next++) < sets.size();) {
      results[i] = simulate(market, sets[i].settings, krv::ELITE, options);
      if (!o.progress) continue;
      // Guards done and keeps the lines in rising order across threads.
      std::lock_guard lock(progress);
      // Loading counts as one step, already reported by main: with three sets, main prints "1 4"
      // and these lines run from "2 4" to "4 4".
      std::fprintf(stderr, "progress %zu %zu\n", ++done + 1, sets.size() + 1);
      std::fflush(stderr);
    }
  };
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(o.threads, sets.size());
  // Starts at 1 because the calling thread does a share of the work too; with one set or one
  // thread, no other thread is started.
  for (std::size_t t = 1; t < count; ++t) workers.emplace_back(work);
  work();
  for (std::thread& w : workers) w.join();
  return results;
}

std::string header(const RecordedMarket& m, double latency, bool from_session) {
  char line[256];
  std::snprintf(line, sizeof line, "Replayed %zu recording(s): %zu tokens seen, %zu assessed; latency %.2f s (%s)\n\n",
                m.files.size(), m.tokens_seen, m.candidates.size(), latency,
                from_session ? "the session's own trades" : "given or none recorded");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  for (const std::string& path : o.configs) o.choice.configs.push_back(read_config(path));
  std::vector<std::filesystem::path> files(o.files.begin(), o.files.end());
  // Loads the recordings in path order, however they were given; names that are dates therefore
  // load oldest first.
  std::sort(files.begin(), files.end());
  RecordedMarket market;
  try {
    market = load_recordings(files);
  } catch (const RecordingError& ex) {
    refuse(ex.what());
  }
  std::vector<SettingsSet> sets;
  try {
    // Has to follow the loading, because the sets build on the session's own config from the
    // recordings.
    sets = settings_sets(market.session_config, o.choice);
  } catch (const SettingsSetError& ex) {
    refuse(ex.what());
  }
  if (o.progress) std::fprintf(stderr, "progress 1 %zu\n", sets.size() + 1);
  const std::optional<double> own_latency = session_latency(market);
  ReplayOptions options;
  // A given latency wins, then the session's own, then 0. value_or tests for presence, so an
  // explicit "--latency 0" is kept.
  options.latency_seconds = o.latency.value_or(own_latency.value_or(0));
  const std::vector<ReplayResult> results = run_all(market, sets, options, o);

  // Each report points into results, which must therefore outlive reports and stay unchanged;
  // sorting reports moves the pointers but not what they point to.
  std::vector<NamedReport> reports;
  for (std::size_t i = 0; i < sets.size(); ++i)
    reports.push_back(NamedReport{sets[i].name, sets[i].changes, summarize(results[i]), &results[i]});
  // Only sweeps are ranked by profit; otherwise the reports keep the order of sets. Being stable,
  // the sort leaves combinations of equal profit in that order too.
  if (!o.choice.sweeps.empty())
    std::stable_sort(reports.begin(), reports.end(),
                     [](const NamedReport& a, const NamedReport& b) { return a.report.profit_sol > b.report.profit_sol; });

  if (o.json) {
    ojson out;
    // Lists the files as given on the command line, not in the sorted order they were loaded in.
    out["recordings"] = o.files;
    out["latency_seconds"] = options.latency_seconds;
    out["tokens_seen"] = market.tokens_seen;
    out["candidates"] = market.candidates.size();
    out["sets"] = ojson::array();
    for (const NamedReport& r : reports) out["sets"].push_back(report_json(r, o.trades));
    std::cout << out.dump(2) << "\n";
  } else if (o.csv) {
    std::cout << report_csv(reports);
  } else {
    // The session is named as the source only when no --latency was given and the recordings
    // yielded one; the fallback to 0 counts as "none recorded".
    std::cout << header(market, options.latency_seconds, !o.latency && own_latency) << report_text(reports, o.trades);
  }
  return 0;
}
