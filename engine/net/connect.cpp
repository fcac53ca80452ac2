/*
 * Brings a stream from a parsed address to a usable connection: name look-up and TCP connect
 * first, then, for secure addresses, the TLS handshake on the same socket. Failures leave as
 * exceptions, which describe_error turns into short text for messages.
 */
#include "engine/net/connect.h"

#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>

namespace krv::net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> connect_tcp(PlainStream& stream, const Url& url, std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, timeout);
  // The look-up races a timer, and whichever succeeds first cancels the other; index 1 means that
  // the timer won.
  auto resolved = co_await (resolver.async_resolve(url.host, std::to_string(url.port), asio::use_awaitable) ||
                            timer.async_wait(asio::use_awaitable));
  if (resolved.index() == 1) throw boost::system::system_error(boost::beast::error::timeout);
  // The connect gets a full time-out of its own, not what the look-up left over.
  stream.expires_after(timeout);
  co_await stream.async_connect(std::get<0>(resolved), asio::use_awaitable);
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
}

asio::awaitable<void> handshake_tls(TlsStream& stream, const Url& url, std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  // Parsed only to learn whether the host is an IP literal: SNI carries host names, so an address
  // is sent without it.
  asio::ip::make_address(url.host, ec);
  bool is_ip = !ec;
  if (!is_ip && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str()))
    throw boost::system::system_error(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  stream.set_verify_mode(asio::ssl::verify_peer);
  // verify_peer checks the certificate chain; this callback also ties the certificate to the host
  // asked for.
  stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
  boost::beast::get_lowest_layer(stream).expires_after(timeout);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

std::string describe_error(const std::exception& e) {
  if (auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    const auto& code = se->code();
    if (code == boost::beast::error::timeout) return "timed out";
    if (code.category() == asio::error::get_ssl_category()) {
      // OpenSSL returns null for a code it has no reason text for; the category's message then
      // stands in.
      std::string reason = ERR_reason_error_string(static_cast<unsigned long>(code.value()))
                               ? ERR_reason_error_string(static_cast<unsigned long>(code.value()))
                               : code.message();
      return "TLS error: " + reason;
    }
    return code.message();
  }
  return e.what();
}

}  // namespace krv::net
