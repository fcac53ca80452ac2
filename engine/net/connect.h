#pragma once
// Opening TCP and TLS connections with time-outs, shared by the HTTP and WebSocket clients.
// Internal to engine/net: it pulls in Beast.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <string>

#include "engine/net/url.h"

namespace krv::net {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Resolves and connects `stream` to the URL's host and port within `timeout`.
boost::asio::awaitable<void> connect_tcp(PlainStream& stream, const Url& url, std::chrono::milliseconds timeout);

// Sets SNI and host-name verification, then runs the TLS handshake within `timeout`.
boost::asio::awaitable<void> handshake_tls(TlsStream& stream, const Url& url, std::chrono::milliseconds timeout);

// A short, safe description of a failure: never the address's user part, path or query.
std::string describe_error(const std::exception& e);

}  // namespace krv::net
