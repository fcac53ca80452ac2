#include "engine/trade/confirmation.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/solana/rpc_client.h"
#include "engine/trade/engine.h"

namespace krv {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
// The landing window is asked every few polls: it closes in a minute or more.
constexpr int kPollsPerWindowCheck = 4;
// Only the chain settles a transaction: a node that stops answering is asked on,
// with a record about once a minute, until it answers or the task is cancelled.
constexpr auto kSilenceReport = std::chrono::seconds(60);

asio::awaitable<bool> window_closed(solana::RpcClient& client, const LandingWindow& window) {
  if (window.last_valid_block_height)
    co_return co_await client.get_block_height(solana::Commitment::confirmed) > *window.last_valid_block_height;
  co_return !co_await client.is_blockhash_valid(window.blockhash, solana::Commitment::confirmed);
}

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

// One look at the signature: its settlement, or nothing while it may still land.
asio::awaitable<std::optional<TxSettlement>> look_once(solana::RpcClient& client, const std::string& signature,
                                                       const LandingWindow& window, bool check_window,
                                                       std::chrono::milliseconds waited) {
  // Built apart from the co_await: GCC 12 cannot keep an initializer list alive across it.
  std::vector<std::string> asked{signature};
  std::vector<std::optional<solana::SignatureStatus>> statuses = co_await client.get_signature_statuses(asked);
  std::optional<solana::SignatureStatus> status = statuses.empty() ? std::nullopt : statuses.front();
  std::optional<TxSettlement> settled;
  if (status) {
    if (!status->err.is_null())
      settled = TxSettlement{TxOutcome::Failed, status->err.dump(), waited};
    else if (status->confirmation_status == "confirmed" || status->confirmation_status == "finalized")
      settled = TxSettlement{TxOutcome::Confirmed, std::string(), waited};
    co_return settled;
  }
  if (!check_window || !co_await window_closed(client, window)) co_return settled;
  // One last look: it may have landed just before the window closed.
  statuses = co_await client.get_signature_statuses(asked);
  if (statuses.empty() || !statuses.front())
    settled = TxSettlement{TxOutcome::Expired, std::string("its blockhash expired before it landed"), waited};
  co_return settled;
}

}  // namespace

// Arguments by value: a coroutine must own what it reads after its first suspension.
asio::awaitable<TxSettlement> follow_transaction(Engine& e, std::string signature, LandingWindow window) {
  const auto start = SteadyClock::now();
  auto last_answer = start;
  auto last_report = start;
  bool told = false;
  for (int poll = 0;; ++poll) {
    std::optional<TxSettlement> settled;
    try {
      const bool check_window = poll % kPollsPerWindowCheck == kPollsPerWindowCheck - 1;
      settled = co_await look_once(e.client, signature, window, check_window, since(start));
      last_answer = SteadyClock::now();
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
      // A node that fails to answer now may answer at the next poll; said once, then
      // about once a minute while it stays silent.
      if (!told) e.log.warning("[CONFIRM] Status of " + signature + " not read yet: " + ex.what());
      told = true;
      const auto now = SteadyClock::now();
      if (now - last_answer >= kSilenceReport && now - last_report >= kSilenceReport) {
        last_report = now;
        e.log.warning("[CONFIRM] No answer from the node about " + signature + " for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last_answer).count()) +
                      " s – still following it: " + ex.what());
      }
    }
    if (settled) co_return *settled;
    asio::steady_timer pause(co_await asio::this_coro::executor, kPollInterval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::chrono::milliseconds> require_confirmed(Engine& e, std::string signature, LandingWindow window,
                                                             const char* what) {
  const TxSettlement settled = co_await follow_transaction(e, signature, window);
  if (settled.outcome == TxOutcome::Failed)
    throw TxNotLanded(settled.outcome, std::string(what) + " failed on chain: " + settled.cause);
  if (settled.outcome == TxOutcome::Expired)
    throw TxNotLanded(settled.outcome, std::string(what) + " did not land: " + settled.cause);
  co_return settled.waited;
}

}  // namespace krv
