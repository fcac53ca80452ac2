/*
 * Answers each HTTP request with what the handler returns and keeps the request for the test to
 * inspect. The constructor launches the accept loop, which gives each connection its own serve
 * coroutine; they advance only while the test runs the io_context. Neither loop has an exit of its
 * own: an exception, such as that of a read or accept failing after close, unwinds the coroutine,
 * and detached drops it.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for unit tests, on the test's io_context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace krv::unit {

struct SeenRequest {
  std::string target;
  std::string api_key;  // the x-api-key header, when sent
};

struct Reply {
  int status = 200;
  std::string body;
};

class LocalHttpServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  LocalHttpServer(boost::asio::io_context& io, Handler handler)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }

  // The acceptor was bound to port 0, so the system chose a free port and only the acceptor knows
  // which.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // Stops accepting and closes every connection, so that the io_context can run out.
  void close() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    for (auto& s : sockets_) s.close(ec);
  }

  std::vector<SeenRequest> requests;

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto& socket = sockets_.emplace_back(co_await acceptor_.async_accept(boost::asio::use_awaitable));
      boost::asio::co_spawn(acceptor_.get_executor(), serve(socket), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket& socket) {
    namespace http = boost::beast::http;
    // Lives across requests, because a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
      SeenRequest seen{std::string(request.target()), std::string(request["x-api-key"])};
      // Stored before the handler runs, so a handler that looks at requests finds the current one
      // in it.
      requests.push_back(seen);
      Reply reply = handler_(seen);
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, "application/json");
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Derives Content-Length from the body, so it must come after the body is set.
      response.prepare_payload();
      co_await http::async_write(socket, response, boost::asio::use_awaitable);
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  // A list keeps its elements in place: serve holds a reference to its socket while later
  // connections are added, and a growing vector would move them.
  std::list<boost::asio::ip::tcp::socket> sockets_;
};

}  // namespace krv::unit
