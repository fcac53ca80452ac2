#pragma once
// Sending a signed transaction through our node, and following it until the chain
// settles it: confirmed, failed with the program's error, or expired (its blockhash can
// no longer land). Only the chain's word counts: a send without an answer, a failed
// read or a lagging node is never taken as an outcome.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/trade/journal.h"

namespace krv {

struct Engine;
namespace solana {
class Transaction;
}

enum class TxOutcome { Confirmed, Failed, Expired };

struct TxSettlement {
  TxOutcome outcome;
  std::string cause;  // the chain's error, or why it can no longer land
  std::chrono::milliseconds waited;
};

// A blockhash lives 150 blocks: a transaction made with it cannot land past the
// height at which it was made plus this.
inline constexpr std::uint64_t kBlockhashLifeBlocks = 150;

// How to tell that a transaction can no longer land.
struct LandingWindow {
  std::string blockhash;
  // A height past which its blockhash cannot be valid on our node: the node's height
  // when the transaction was in hand, plus a blockhash's life. Unknown for a row
  // written before the engine kept it: then the height at the first look, plus the same.
  std::optional<std::uint64_t> last_valid_block_height;
};

// A signed transaction about to go out: its wire bytes, and what the journal keeps of it
// (its signature, blockhash, last valid height and the bytes, to send again after a restart).
struct Outgoing {
  std::vector<std::uint8_t> wire;
  SentTx sent;
};
// `block_height`: our node's confirmed height when the transaction was in hand.
Outgoing outgoing(const solana::Transaction& signed_tx, std::uint64_t block_height);
// The window a journaled transaction lands in.
LandingWindow window_of(const SentTx& sent);

// How a send went, when the node did not refuse the transaction outright.
struct SendResult {
  // Why the send cannot be trusted to have reached the node or not (no answer, a 5xx,
  // a proxy's page); empty when the node took it.
  std::string unanswered;
};

// Sends the signed wire transaction (base64, no preflight, maxRetries 0) within
// `timeout`. A definite refusal by the node (a failed preflight, a signature that does
// not verify, bytes it cannot read) throws TxNotLanded (Failed): it cannot land. Any
// other failure may have reached the chain: it comes back as `unanswered`, to be followed.
boost::asio::awaitable<SendResult> send_signed(Engine& engine, std::vector<std::uint8_t> wire,
                                               std::chrono::milliseconds timeout);

// Follows the signature until the chain settles it. Statuses are read about twice a
// second; an error seen at processed is not final (another fork may land it), only
// one at confirmed or finalized is. While it is neither confirmed nor expired, `wire`
// (when given) is sent again every 2 s, the same bytes. It has expired only when a
// history search that succeeded has not found it, the node's confirmed height is past
// the window's last valid height and the node says its blockhash is no longer valid;
// a read that fails is retried with a back-off, never taken as an answer. Only
// cancellation throws. `resend_until` (the engine clock's seconds): past it the bytes are
// no longer sent, only followed (a buy goes out only while its decision is fresh).
boost::asio::awaitable<TxSettlement> follow_transaction(Engine& engine, std::string signature, LandingWindow window,
                                                        std::optional<std::vector<std::uint8_t>> wire = std::nullopt,
                                                        std::optional<double> resend_until = std::nullopt);

// Whether a journaled transaction is sent again while it is followed after a restart.
enum class Resend { Yes, No };

// The same for a transaction the journal kept as sent, its bytes sent again when it kept
// them (and `resend` says so).
boost::asio::awaitable<TxSettlement> follow_sent(Engine& engine, SentTx sent, Resend resend = Resend::Yes);

// How the journal keeps an outcome that is not a landing: expired, else failed.
inline TxFailure failure_of(TxOutcome outcome) {
  return outcome == TxOutcome::Expired ? TxFailure::Expired : TxFailure::Failed;
}

// A transaction that failed on chain or can no longer land; what() says which and why.
class TxNotLanded : public std::runtime_error {
 public:
  // `landed`: the chain has it, failed (it paid its fee); false when it never got there.
  TxNotLanded(TxOutcome outcome, const std::string& what, bool landed = false)
      : std::runtime_error(what), outcome_(outcome), landed_(landed) {}
  TxOutcome outcome() const { return outcome_; }
  bool landed() const { return landed_; }

 private:
  TxOutcome outcome_;
  bool landed_;
};

// Follows `signature` (re-sending `wire`) and gives the wait when it is confirmed;
// throws naming `what` (a literal: "the transaction", "the sale") as TxNotLanded when it
// failed on chain or can no longer land.
boost::asio::awaitable<std::chrono::milliseconds> require_confirmed(Engine& engine, std::string signature,
                                                                    LandingWindow window, std::vector<std::uint8_t> wire,
                                                                    const char* what,
                                                                    std::optional<double> resend_until = std::nullopt);

}  // namespace krv
