#pragma once
// A WebSocket client over TCP or TLS, telling a normal close from a failure.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace krv::net {

class TlsContext;

struct WsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class WsClient {
 public:
  WsClient(boost::asio::any_io_executor executor, TlsContext& tls);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Connects and runs the handshake; keep-alive pings start with it. Throws WsError.
  boost::asio::awaitable<void> connect(const std::string& url, std::chrono::milliseconds timeout);

  boost::asio::awaitable<void> send_text(std::string text);

  // The next message, text or binary. Empty when the peer closed normally
  // (code 1000, 1001 or none); throws WsError on any other end.
  boost::asio::awaitable<std::optional<std::string>> read();

  // Closes with code 1000 (going away on shutdown), waiting at most `timeout`.
  boost::asio::awaitable<void> close(std::chrono::milliseconds timeout);

  // Drops the connection at once.
  void reset();

 private:
  struct Session;
  template <class Stream>
  struct SessionOf;
  boost::asio::any_io_executor executor_;
  TlsContext& tls_;
  std::unique_ptr<Session> session_;
};

}  // namespace krv::net
