#pragma once
// A block engine (Jito's): a second route to the validators beside our node. Its
// transactions endpoint takes a signed transaction as the node's sendTransaction does;
// its bundles endpoint lists the tip accounts a transaction pays for the route. Its
// address is shown in records by scheme, host and port only.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krv {

namespace net {
class HttpClient;
}

// How often the block engine may be asked: at most one request a second (its default
// limit for an address; turns are 1.1 s apart, as the block engine counts a request when it
// arrives, a little after it was sent), and after a 429 nothing until a back-off has passed,
// doubled at each further 429 up to a cap. A request waits at most about one turn: one
// that would wait longer is skipped, the node carries its transaction anyway. Plain
// values, the clock handed in.
class SendGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::milliseconds(1100);
  static constexpr Clock::duration kFirstBackOff = std::chrono::seconds(2);
  static constexpr Clock::duration kLongestBackOff = std::chrono::seconds(60);
  static constexpr Clock::duration kLongestWait = std::chrono::milliseconds(1500);

  // A turn for a request asked for at `now`: how long until it may go (its turn is then
  // kept for it), or nothing when it would wait past kLongestWait or a back-off.
  std::optional<Clock::duration> reserve(Clock::time_point now);
  // Whether a back-off started after a turn was given holds at `now`.
  bool backing_off(Clock::time_point now) const { return now < backed_off_until_; }
  // The block engine answered 429 at `now`.
  void busy(Clock::time_point now);
  // It answered: the next 429 backs off from the start again.
  void answered() { back_off_ = kFirstBackOff; }

 private:
  Clock::time_point next_turn_{};
  Clock::time_point backed_off_until_{};
  Clock::duration back_off_ = kFirstBackOff;
};

class BlockEngine {
 public:
  // `url`: the block engine's address; its /api/v1/transactions and /api/v1/bundles are asked.
  BlockEngine(net::HttpClient& http, std::string url);

  // getTipAccounts: the accounts it lists, each one of the published tip accounts
  // (solana::jito_tip_accounts). Throws ServiceError for any other account, an empty
  // list or an answer that is not one.
  boost::asio::awaitable<std::vector<std::string>> tip_accounts();

  // sendTransaction of the signed `wire` (base64): the signature it answered. Throws
  // ServiceError when it refuses the transaction, answers 429 (a back-off starts), gives
  // no signature, or when the request is skipped for the gate.
  boost::asio::awaitable<std::string> send(std::vector<std::uint8_t> wire);

  // scheme://host:port, as records show the address.
  const std::string& shown() const { return shown_; }

 private:
  boost::asio::awaitable<std::string> call(const char* path, std::string body);

  net::HttpClient& http_;
  std::string base_;
  std::string shown_;
  SendGate gate_;
  std::uint64_t next_id_ = 1;
};

}  // namespace krv
