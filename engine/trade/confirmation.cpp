#include "engine/trade/confirmation.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/base/clock.h"
#include "engine/base/log.h"
#include "engine/base/tasks.h"
#include "engine/solana/base64.h"
#include "engine/solana/rpc_client.h"
#include "engine/solana/transaction.h"
#include "engine/trade/engine.h"

namespace krv {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(500);
// Every few polls: the same bytes again, and a look at whether it can still land.
constexpr int kPollsPerResend = 4;
constexpr auto kResendTimeout = std::chrono::seconds(2);
// A node that fails to answer is asked again after a pause that doubles up to this.
constexpr auto kLongestBackoff = std::chrono::seconds(8);
// Only the chain settles a transaction: a node that stops answering is asked on,
// with a record about once a minute, until it answers or the task is cancelled.
constexpr auto kSilenceReport = std::chrono::seconds(60);

std::chrono::milliseconds since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

bool is_final_level(const std::string& level) { return level == "confirmed" || level == "finalized"; }

// A status's settlement: only at confirmed or finalized is the chain's word final.
std::optional<TxSettlement> settlement_of(const std::optional<solana::SignatureStatus>& status,
                                          std::chrono::milliseconds waited) {
  if (!status || !is_final_level(status->confirmation_status)) return std::nullopt;
  if (!status->err.is_null()) return TxSettlement{TxOutcome::Failed, status->err.dump(), waited};
  return TxSettlement{TxOutcome::Confirmed, std::string(), waited};
}

asio::awaitable<std::optional<solana::SignatureStatus>> status_of(solana::RpcClient& client, const std::string& signature,
                                                                  bool search_history) {
  // Built apart from the co_await: GCC 12 cannot keep an initializer list alive across it.
  std::vector<std::string> asked{signature};
  std::vector<std::optional<solana::SignatureStatus>> statuses =
      co_await client.get_signature_statuses(asked, search_history);
  co_return statuses.empty() ? std::nullopt : statuses.front();
}

// The state one follower keeps between its looks.
class Follower {
 public:
  Follower(Engine& e, std::string signature, LandingWindow window, std::optional<std::vector<std::uint8_t>> wire,
           std::optional<double> resend_until)
      : e_(e),
        signature_(std::move(signature)),
        window_(std::move(window)),
        wire_(std::move(wire)),
        resend_until_(resend_until) {}

  asio::awaitable<TxSettlement> run() {
    for (int poll = 1;; ++poll) {
      std::optional<TxSettlement> settled;
      try {
        settled = co_await look(poll % kPollsPerResend == 0);
        answered();
      } catch (const std::exception& ex) {
        if (is_cancellation(ex)) throw;
        unanswered(ex.what());
      }
      if (settled) co_return *settled;
      asio::steady_timer pause(co_await asio::this_coro::executor, pause_now());
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

 private:
  // One look at the signature; every few looks, a re-send and the landing window too.
  asio::awaitable<std::optional<TxSettlement>> look(bool full) {
    const std::optional<solana::SignatureStatus> status = co_await status_of(e_.client, signature_, false);
    std::optional<TxSettlement> settled = settlement_of(status, since(start_));
    if (settled || !full) co_return settled;
    co_await resend();
    co_return co_await expiry();
  }

  // The same bytes again: a node that dropped them must not cost the trade. Its
  // answer says nothing the statuses do not ("already processed" included).
  asio::awaitable<void> resend() {
    if (!wire_) co_return;
    if (resend_until_ && e_.clock.now() > *resend_until_) {
      wire_.reset();  // stale: followed to its end, never sent again
      co_return;
    }
    try {
      co_await e_.client.send_transaction(*wire_, kResendTimeout);
    } catch (const std::exception& ex) {
      if (is_cancellation(ex)) throw;
    }
  }

  // Expired only on the chain's word, every read of it having succeeded.
  asio::awaitable<std::optional<TxSettlement>> expiry() {
    const std::uint64_t height = co_await e_.client.get_block_height(solana::Commitment::confirmed);
    if (!window_.last_valid_block_height) window_.last_valid_block_height = height + kBlockhashLifeBlocks;
    if (height <= *window_.last_valid_block_height) co_return std::nullopt;
    if (co_await e_.client.is_blockhash_valid(window_.blockhash, solana::Commitment::confirmed)) co_return std::nullopt;
    // Searched through history: it may have landed just before the window closed, or
    // long ago for a transaction followed again after a restart.
    const std::optional<solana::SignatureStatus> found = co_await status_of(e_.client, signature_, true);
    if (found) co_return settlement_of(found, since(start_));
    co_return TxSettlement{TxOutcome::Expired, std::string("its blockhash expired before it landed"), since(start_)};
  }

  void answered() {
    failures_ = 0;
    last_answer_ = SteadyClock::now();
  }

  // A node that fails to answer now may answer at the next look; said once, then
  // about once a minute while it stays silent.
  void unanswered(const std::string& why) {
    ++failures_;
    if (!told_) e_.log.warning("[CONFIRM] Status of " + signature_ + " not read yet: " + why);
    told_ = true;
    const auto now = SteadyClock::now();
    if (now - last_answer_ >= kSilenceReport && now - last_report_ >= kSilenceReport) {
      last_report_ = now;
      e_.log.warning("[CONFIRM] No answer from the node about " + signature_ + " for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last_answer_).count()) +
                     " s – still following it: " + why);
    }
  }

  std::chrono::milliseconds pause_now() const {
    if (failures_ == 0) return kPollInterval;
    const int doublings = std::min(failures_ - 1, 4);
    return std::min<std::chrono::milliseconds>(kPollInterval * (1 << doublings), kLongestBackoff);
  }

  Engine& e_;
  std::string signature_;
  LandingWindow window_;
  std::optional<std::vector<std::uint8_t>> wire_;
  std::optional<double> resend_until_;
  const SteadyClock::time_point start_ = SteadyClock::now();
  SteadyClock::time_point last_answer_ = start_;
  SteadyClock::time_point last_report_ = start_;
  int failures_ = 0;
  bool told_ = false;
};

}  // namespace

Outgoing outgoing(const solana::Transaction& signed_tx, std::uint64_t block_height) {
  Outgoing out;
  out.wire = signed_tx.serialize();
  out.sent = SentTx{signed_tx.id(), signed_tx.recent_blockhash_base58(),
                    static_cast<std::int64_t>(block_height + kBlockhashLifeBlocks), solana::base64_encode(out.wire)};
  return out;
}

LandingWindow window_of(const SentTx& sent) {
  LandingWindow window{sent.blockhash, std::nullopt};
  if (sent.last_valid_block_height) window.last_valid_block_height = static_cast<std::uint64_t>(*sent.last_valid_block_height);
  return window;
}

asio::awaitable<SendResult> send_signed(Engine& e, std::vector<std::uint8_t> wire, std::chrono::milliseconds timeout) {
  SendResult result;
  try {
    co_await e.client.send_transaction(wire, timeout);
  } catch (const solana::RpcRefusal& refusal) {
    if (is_definite_refusal(refusal))
      throw TxNotLanded(TxOutcome::Failed, std::string("the node refused the transaction: ") + refusal.what());
    result.unanswered = refusal.what();
  } catch (const solana::RpcError& ex) {
    result.unanswered = ex.what();
  }
  co_return result;
}

// Arguments by value: a coroutine must own what it reads after its first suspension.
asio::awaitable<TxSettlement> follow_transaction(Engine& e, std::string signature, LandingWindow window,
                                                 std::optional<std::vector<std::uint8_t>> wire,
                                                 std::optional<double> resend_until) {
  Follower follower(e, std::move(signature), std::move(window), std::move(wire), resend_until);
  co_return co_await follower.run();
}

asio::awaitable<TxSettlement> follow_sent(Engine& e, SentTx sent, Resend resend) {
  std::optional<std::vector<std::uint8_t>> wire;
  if (sent.wire && resend == Resend::Yes) {
    try {
      wire = solana::base64_decode(*sent.wire);
    } catch (const std::invalid_argument&) {
      // followed without re-sends
    }
  }
  const LandingWindow window = window_of(sent);
  co_return co_await follow_transaction(e, sent.signature, window, std::move(wire));
}

asio::awaitable<std::chrono::milliseconds> require_confirmed(Engine& e, std::string signature, LandingWindow window,
                                                             std::vector<std::uint8_t> wire, const char* what,
                                                             std::optional<double> resend_until) {
  std::optional<std::vector<std::uint8_t>> resent(std::move(wire));
  const TxSettlement settled =
      co_await follow_transaction(e, signature, std::move(window), std::move(resent), resend_until);
  if (settled.outcome == TxOutcome::Failed)
    throw TxNotLanded(settled.outcome, std::string(what) + " failed on chain: " + settled.cause, /*landed=*/true);
  if (settled.outcome == TxOutcome::Expired)
    throw TxNotLanded(settled.outcome, std::string(what) + " did not land: " + settled.cause);
  co_return settled.waited;
}

}  // namespace krv
