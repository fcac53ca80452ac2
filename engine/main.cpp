// krv_core: the trading engine. Runs in its working directory until Ctrl+C, SIGTERM or SIGHUP.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/base/clock.h"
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

// A live run needs a key to sign with; without one it would only pretend to trade.
void require_signing_key(const krv::Settings& settings) {
  if (settings.DRY_RUN) return;
  const std::string key = std::string(krv::CONFIG_PATH) + ": key \"private_key\": ";
  if (settings.PRIVATE_KEY_STR.empty())
    throw krv::SettingsError(key + "live trading (dry_run false) needs the wallet's key; it is empty");
  try {
    krv::load_wallet_keypair(settings);
  } catch (const std::exception& e) {
    // Its text never shows the key.
    throw krv::SettingsError(key + "live trading (dry_run false) needs a usable key: " + e.what());
  }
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
  boost::asio::steady_timer grace(io);
  auto finish = [&] {
    log.info("🛑 Bot stopped by user (Ctrl+C).");
    io.stop();
  };

  tasks.spawn(runtime.notices().run_sender());
  tasks.spawn(krv::main(runtime), [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      if (!stopping) log.error(std::string("[ENGINE] Fatal error: ") + ex.what());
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
    if (ec) return;
    stopping = true;
    runtime.notices().stop();
    tasks.cancel_all();
    grace.expires_after(kShutdownGrace);
    grace.async_wait([&](boost::system::error_code ec) {
      if (!ec) finish();
    });
  });

  io.run();
  // A task that outlived the grace period still has frames that point into
  // `runtime`; the process ends without unwinding them. Every record is flushed.
  if (tasks.running() > 0) std::_Exit(0);
  return 0;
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

  krv::Settings settings;
  try {
    const nlohmann::ordered_json config = krv::load_config(log);
    settings = krv::convert_settings(config);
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
