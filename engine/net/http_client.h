#pragma once
// The engine's one HTTP(S) client: awaited on the engine's executor, TLS verified,
// connections kept alive and reused per origin.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace krv::net {

class TlsContext;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string content_type;  // set when there is a body
  std::vector<std::pair<std::string, std::string>> headers;  // dropped by a redirect to another origin
  // Covers connecting and every wait for data.
  std::chrono::milliseconds timeout{5000};
  int max_redirects = 5;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A request that got no response. The message names only scheme, host and port.
struct HttpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  HttpClient(boost::asio::any_io_executor executor, TlsContext& tls);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::awaitable<HttpResponse> send(HttpRequest request);

  boost::asio::awaitable<HttpResponse> get(std::string url, std::chrono::milliseconds timeout);

  // Drops every kept-alive connection.
  void close_idle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace krv::net
