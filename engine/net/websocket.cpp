/*
 * Runs a WebSocket conversation over a plain or a TLS stream behind one interface. connect parses
 * the address, builds a session for the matching stream type and stores it in session_ once the
 * handshakes are done, so send_text and read find a ready connection or throw. Their Boost errors
 * come out as WsError, apart from operation_aborted, which passes unchanged so that a caller can
 * tell cancellation from a broken connection. close and reset both leave the client without a
 * session.
 */
#include "engine/net/websocket.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "engine/net/connect.h"
#include "engine/net/tls.h"

namespace krv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr std::size_t kMessageLimit = 4 * 1024 * 1024;
constexpr auto kIdleTimeout = std::chrono::seconds(30);  // a ping goes out at half of it
}  // namespace

// The virtual destructor matters: session_ deletes a SessionOf through this base.
struct WsClient::Session {
  virtual ~Session() = default;
  virtual asio::awaitable<void> send_text(std::string text) = 0;
  virtual asio::awaitable<std::optional<std::string>> read() = 0;
  virtual asio::awaitable<void> close(std::chrono::milliseconds timeout) = 0;
};

template <class Stream>
struct WsClient::SessionOf : WsClient::Session {
  websocket::stream<Stream> ws;
  beast::flat_buffer buffer;
  std::string origin;

  template <class... Args>
  explicit SessionOf(Args&&... args) : ws(std::forward<Args>(args)...) {}

  asio::awaitable<void> handshake(const Url& url, std::chrono::milliseconds timeout) {
    // A deadline left on the TCP layer could expire in the middle of a healthy connection; from
    // here the WebSocket stream runs its own timers.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout opts{};
    opts.handshake_timeout = timeout;
    opts.idle_timeout = kIdleTimeout;
    opts.keep_alive_pings = true;
    ws.set_option(opts);
    ws.read_message_max(kMessageLimit);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "korvane/1.0"); }));
    std::string host = url.host;
    // The port is named unless it is the scheme's default: wss on 443 sends the bare host, wss on
    // 80 sends host:80.
    if (!((url.secure() && url.port == 443) || (!url.secure() && url.port == 80)))
      host += ":" + std::to_string(url.port);
    co_await ws.async_handshake(host, url.target, asio::use_awaitable);
  }

  // Taken by value because asio::buffer only points at the text, and the coroutine frame must hold
  // the bytes until the write ends.
  asio::awaitable<void> send_text(std::string text) override {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
  }

  asio::awaitable<std::optional<std::string>> read() override {
    // async_read appends, so without this a message would start with the one before it.
    buffer.clear();
    try {
      co_await ws.async_read(buffer, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
      if (e.code() != websocket::error::closed) throw;
      auto code = ws.reason().code;
      // An orderly end gives an empty optional. Code 1011 with the reason "busy" gives "connection
      // closed with code 1011 (busy)" as a WsError, which passes the system_error handler in
      // WsClient::read untouched.
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
          code == websocket::close_code::none || code == websocket::close_code::no_status)
        co_return std::nullopt;
      std::string text = "connection closed with code " + std::to_string(code);
      if (!ws.reason().reason.empty()) text += " (" + std::string(ws.reason().reason.c_str()) + ")";
      throw WsError(text);
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  asio::awaitable<void> close(std::chrono::milliseconds timeout) override {
    websocket::stream_base::timeout opts{};
    // Read first so that idle time and pings stay as set; Beast applies handshake_timeout to the
    // closing handshake too.
    ws.get_option(opts);
    opts.handshake_timeout = timeout;
    ws.set_option(opts);
    co_await ws.async_close(websocket::close_code::normal, asio::use_awaitable);
  }
};

WsClient::WsClient(asio::any_io_executor executor, TlsContext& tls) : executor_(std::move(executor)), tls_(tls) {}
// Defined here because destroying session_ needs the complete Session type.
WsClient::~WsClient() = default;

void WsClient::reset() { session_.reset(); }

asio::awaitable<void> WsClient::connect(const std::string& address, std::chrono::milliseconds timeout) {
  session_.reset();
  Url url;
  try {
    url = parse_url(address);
  } catch (const std::exception& e) {
    throw WsError(std::string("invalid stream address: ") + e.what());
  }
  try {
    if (url.secure()) {
      // The session stays local until TCP, TLS and WebSocket are up, in that order, so a failure
      // at any step destroys it and leaves session_ empty. Each step is handed the full timeout,
      // not what is left of it.
      auto s = std::make_unique<SessionOf<TlsStream>>(executor_, tls_.native());
      co_await connect_tcp(beast::get_lowest_layer(s->ws), url, timeout);
      co_await handshake_tls(s->ws.next_layer(), url, timeout);
      co_await s->handshake(url, timeout);
      session_ = std::move(s);
    } else {
      auto s = std::make_unique<SessionOf<PlainStream>>(executor_);
      co_await connect_tcp(beast::get_lowest_layer(s->ws), url, timeout);
      co_await s->handshake(url, timeout);
      session_ = std::move(s);
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw WsError(url.origin() + ": " + describe_error(e));
  }
}

asio::awaitable<void> WsClient::send_text(std::string text) {
  if (!session_) throw WsError("not connected");
  try {
    co_await session_->send_text(std::move(text));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw WsError(describe_error(e));
  }
}

asio::awaitable<std::optional<std::string>> WsClient::read() {
  if (!session_) throw WsError("not connected");
  try {
    co_return co_await session_->read();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw WsError(describe_error(e));
  }
}

asio::awaitable<void> WsClient::close(std::chrono::milliseconds timeout) {
  if (!session_) co_return;
  try {
    co_await session_->close(timeout);
  } catch (const std::exception&) {
    // Best effort: the connection is dropped below either way.
  }
  session_.reset();
}

}  // namespace krv::net
