#pragma once
// A JSON-RPC node on 127.0.0.1 for unit tests, served on the test's own
// io_context, and a way to run one awaitable to its end on that context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace krv::test {

struct RpcReply {
  int status = 200;
  std::string body;
};

inline RpcReply rpc_result(const nlohmann::json& request, nlohmann::json result) {
  return {200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", request.value("id", nlohmann::json())}, {"result", result}}
                   .dump()};
}

inline RpcReply rpc_error(const nlohmann::json& request, int code, std::string message) {
  nlohmann::json error = {{"code", code}, {"message", std::move(message)}};
  return {200, nlohmann::json{{"jsonrpc", "2.0"}, {"id", request.value("id", nlohmann::json())}, {"error", error}}
                   .dump()};
}

// A getBalance/getAccountInfo style result: {"context":{"slot":1},"value":value}.
inline nlohmann::json with_context(nlohmann::json value) {
  return {{"context", {{"slot", 1}}}, {"value", std::move(value)}};
}

class FakeRpcServer {
 public:
  // Gets each request (with its target, e.g. "/?api-key=k", under "_target").
  using Handler = std::function<RpcReply(const nlohmann::json& request)>;

  FakeRpcServer(boost::asio::io_context& io, Handler handler)
      : acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }

  // http://127.0.0.1:port followed by `rest` (a path and query, or nothing).
  std::string url(const std::string& rest = "") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + rest;
  }

  std::vector<nlohmann::json> requests;

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
      auto body = nlohmann::json::parse(request.body(), nullptr, false);
      if (body.is_object()) body["_target"] = std::string(request.target());
      requests.push_back(body);
      RpcReply reply = handler_(body);
      http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
      response.set(http::field::content_type, "application/json");
      response.body() = reply.body;
      response.keep_alive(true);
      response.prepare_payload();
      co_await http::async_write(socket, response, boost::asio::use_awaitable);
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
};

// Runs `task` on `io` until it ends and gives its result or rethrows its error.
// The fake's connections stay pending in between; they resume on the next run.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// An address on 127.0.0.1 where nothing listens.
inline std::string dead_address(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace krv::test
