#pragma once
// Following a sent transaction until the chain settles it: confirmed, failed with
// the program's error, or expired (its blockhash can no longer land).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/trade/journal.h"

namespace krv {

struct Engine;

enum class TxOutcome { Confirmed, Failed, Expired };

struct TxSettlement {
  TxOutcome outcome;
  std::string cause;  // the chain's error, or why it can no longer land
  std::chrono::milliseconds waited;
};

// How to tell that a transaction can no longer land: past Jupiter's last valid block
// height when known, else its recent blockhash no longer valid.
struct LandingWindow {
  std::optional<std::uint64_t> last_valid_block_height;
  std::string blockhash;
};

// Polls the signature's status (about twice a second) at commitment confirmed until
// the chain settles it. Node errors while polling are retried for as long as they
// last (a sent transaction may land meanwhile); only cancellation throws.
boost::asio::awaitable<TxSettlement> follow_transaction(Engine& engine, std::string signature, LandingWindow window);

// How the journal keeps an outcome that is not a landing: expired, else failed.
inline TxFailure failure_of(TxOutcome outcome) {
  return outcome == TxOutcome::Expired ? TxFailure::Expired : TxFailure::Failed;
}

// A transaction that failed on chain or can no longer land; what() says which and why.
class TxNotLanded : public std::runtime_error {
 public:
  TxNotLanded(TxOutcome outcome, const std::string& what) : std::runtime_error(what), outcome_(outcome) {}
  TxOutcome outcome() const { return outcome_; }

 private:
  TxOutcome outcome_;
};

// Follows `signature` and gives the wait when it is confirmed; throws naming `what`
// (a literal: "the transaction", "the sale") as TxNotLanded when it failed on chain or can
// no longer land.
boost::asio::awaitable<std::chrono::milliseconds> require_confirmed(Engine& engine, std::string signature,
                                                                    LandingWindow window, const char* what);

}  // namespace krv
