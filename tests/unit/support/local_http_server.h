#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for unit tests, on the test's io_context:
// it records every request and answers each through a handler the test chooses.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace krv::unit {

struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string api_key;  // the x-api-key header, when sent
};

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // how long the answer is held back
  std::string location{};              // sent as the Location header when set
};

class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit LocalHttpServer(boost::asio::io_context& io, Handler handler = [](const SeenRequest&) {
    return Reply{200, "{}"};
  }) : handler(std::move(handler)), acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }

  // Its coroutines hold `this`.
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  // http://127.0.0.1:port followed by `rest` (a path and query, or nothing).
  std::string url(const std::string& rest = "") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + rest;
  }

  // Stops accepting and closes every connection, so that the io_context can run out.
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s.close(ec);
  }

  Handler handler;  // may be replaced between requests
  std::vector<SeenRequest> requests;

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto& socket = sockets_.emplace_back(co_await acceptor_.async_accept(boost::asio::use_awaitable));
      boost::asio::co_spawn(acceptor_.get_executor(), serve(socket), boost::asio::detached);
    }
  }

  // Ends, through an error the detached spawn drops, when the peer or close() ends the connection.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
      SeenRequest seen{std::string(request.method_string()), std::string(request.target()), request.body(),
                       std::string(request["x-api-key"])};
      requests.push_back(seen);
      Reply reply = handler(seen);
      if (reply.delay.count() > 0) {
        boost::asio::steady_timer timer(socket.get_executor(), reply.delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, "application/json");
      if (!reply.location.empty()) response.set(http::field::location, reply.location);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(socket, response, boost::asio::use_awaitable);
      if (!request.keep_alive()) co_return;
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  std::list<boost::asio::ip::tcp::socket> sockets_;
};

// An address on 127.0.0.1 where nothing listens.
inline std::string dead_address(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace krv::unit
