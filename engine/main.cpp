// krv_core: the trading engine. Runs in its working directory until Ctrl+C, SIGTERM or SIGHUP.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/base/clock.h"
#include "engine/base/folder_lock.h"
#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/net/tls.h"
#include "engine/run/run_loop.h"
#include "engine/run/runtime.h"
#include "engine/services/notices.h"
#include "engine/solana/keypair.h"
#include "engine/trade/wallet.h"

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(2);
// Long enough for an engine killed a moment ago (the panel's Stop, then Start) to be gone.
constexpr auto kLockPatience = std::chrono::milliseconds(1500);

// A live run needs a key to sign with; without one it would only pretend to trade.
void require_signing_key(const krv::Settings& settings) {
  if (settings.DRY_RUN) return;
  const char* source = settings.PRIVATE_KEY_FILE.empty() ? "private_key" : "private_key_file";
  const std::string key = std::string(krv::CONFIG_PATH) + ": key \"" + source + "\": ";
  if (settings.PRIVATE_KEY_STR.empty())
    throw krv::SettingsError(key + "live trading (dry_run false) needs the wallet's key; it is empty, and so is "
                                   "private_key_file");
  try {
    krv::load_wallet_keypair(settings);
  } catch (const std::exception& e) {
    // Its text never shows the key.
    throw krv::SettingsError(key + "live trading (dry_run false) needs a usable key: " + e.what());
  }
}

// A key others can read is no longer the user's alone: a live start refuses it, a dry
// run, which signs nothing, says so.
void guard_key_files(const krv::Settings& settings, krv::Logger& log) {
  for (const std::string& problem : krv::exposed_key_files(settings)) {
    if (!settings.DRY_RUN) throw std::runtime_error(problem);
    log.warning("[ENGINE] " + problem + " (a live start would refuse it)");
  }
}

// Without its lock a live run could meet a second engine on its journal: it does not
// start. A dry run, which may run in a folder it cannot write, goes on.
void require_folder_lock(const krv::Settings& settings, const std::string& no_lock, krv::Logger& log) {
  if (no_lock.empty()) return;
  if (!settings.DRY_RUN) throw std::runtime_error(no_lock + ": a live run needs its data folder");
  log.warning("[ENGINE] " + no_lock + " – a second engine in this folder would not be stopped");
}

int run(krv::Logger& log, krv::Settings settings) {
  boost::asio::io_context io(1);
  krv::Clock clock;
  krv::net::TlsContext tls;
  const krv::EngineProfile* profile = nullptr;
  krv::apply_engine_to_globals(settings, profile, krv::ELITE, log);
  const std::filesystem::path journal_file = krv::default_journal_path(settings);
  std::unique_ptr<krv::Runtime> built;
  try {
    built = std::make_unique<krv::Runtime>(io.get_executor(), std::move(settings), *profile, log, clock, tls,
                                           journal_file);
  } catch (const std::exception& e) {
    // Live trading without its journal would forget what it bought: no start.
    log.error(std::string("[ENGINE] Cannot start: ") + e.what());
    return 2;
  }
  krv::Runtime& runtime = *built;
  krv::TaskSet& tasks = runtime.tasks();

  bool stopping = false;
  int exit_code = 0;
  boost::asio::steady_timer grace(io);
  auto finish = [&] {
    if (exit_code == 0) log.info("🛑 Bot stopped by user (Ctrl+C).");
    io.stop();
  };
  // Every task cancelled wherever it waits, then the run ends (after a grace period at most).
  auto stop_all = [&] {
    stopping = true;
    runtime.notices().stop();
    tasks.cancel_all();
    grace.expires_after(kShutdownGrace);
    grace.async_wait([&](boost::system::error_code ec) {
      if (!ec) finish();
    });
  };

  tasks.spawn(runtime.notices().run_sender());
  // The run's main task ending on an error (a journal of another wallet, a node that
  // cannot say which cluster it serves) leaves nothing to trade with: the engine stops.
  tasks.spawn(krv::main(runtime), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      if (stopping) return;
      log.error(std::string("[ENGINE] Fatal error: ") + ex.what());
      exit_code = 2;
      stop_all();
    }
  });
  tasks.on_empty = [&] {
    if (stopping) finish();
  };

  // A stop from the panel, a service manager or a closed terminal ends the run
  // like Ctrl+C: every task cancelled, the stop record written.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.add(SIGHUP);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec && !stopping) stop_all();
  });

  io.run();
  // A task that outlived the grace period still has frames that point into
  // `runtime`; the process ends without unwinding them. Every record is flushed.
  if (tasks.running() > 0) std::_Exit(exit_code);
  return exit_code;
}

}  // namespace

int main() {
#ifdef SIGPIPE
  // A console pipe whose reader has gone must not end the engine: the log file
  // still takes every record.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  krv::Logger log;
  try {
    log.open();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "krv_core: cannot set up the log: %s\n", e.what());
    return 2;
  }

  // Before anything in the folder is touched: a second engine leaves the first one's
  // journal and control socket alone. Held until the process ends.
  std::optional<krv::FolderLock> lock;
  std::string no_lock;
  try {
    lock.emplace(krv::ENGINE_LOCK_PATH, kLockPatience);
  } catch (const krv::FolderLockHeld&) {
    log.error(std::string("[ENGINE] Cannot start: another krv_core runs in this folder (") + krv::ENGINE_LOCK_PATH +
              " is held); stop it first");
    return 2;
  } catch (const krv::FolderLockUnavailable& e) {
    no_lock = e.what();
  }

  krv::Settings settings;
  try {
    const nlohmann::ordered_json config = krv::load_config(log);
    settings = krv::convert_settings(config);
    require_folder_lock(settings, no_lock, log);
    guard_key_files(settings, log);
    krv::load_private_key_file(settings);
    require_signing_key(settings);
    for (const std::string& warning : krv::unknown_key_warnings(config)) log.warning(warning);
  } catch (const krv::NoSettingsFile&) {
    return 1;
  } catch (const std::exception& e) {
    log.error(std::string("[ENGINE] Cannot start: ") + e.what());
    return 2;
  }
  return run(log, std::move(settings));
}
