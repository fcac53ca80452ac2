/*
 * Sends HTTP/1.1 requests over pooled connections and follows redirects. send() parses the address
 * and loops over redirect hops; each hop is one send_once(), which takes an idle connection or
 * opens one, exchanges the messages and puts the connection back if the server keeps it alive. The
 * pools are keyed by origin, so a connection is reused only for the same scheme, host and port.
 * Transport errors become HttpError on the way out, except cancellation, which passes through
 * unchanged.
 */
#include "engine/net/http_client.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>
#include <map>
#include <optional>

#include "engine/net/connect.h"
#include "engine/net/tls.h"

namespace krv::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxIdlePerOrigin = 8;
constexpr auto kIdleLifetime = std::chrono::seconds(30);
constexpr std::uint64_t kBodyLimit = 32 * 1024 * 1024;

// After open() exactly one of the two streams is set, and lowest() relies on that. The buffer
// stays with the connection because a read may take in bytes beyond the current response.
struct Connection {
  std::optional<PlainStream> plain;
  std::optional<TlsStream> tls;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  PlainStream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }
};

using Request = http::request<http::string_body>;
using Parser = http::response_parser<http::string_body>;

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, Connection& conn, Request& request, Parser& parser,
                               std::chrono::milliseconds timeout) {
  conn.lowest().expires_after(timeout);
  co_await http::async_write(stream, request, asio::use_awaitable);
  // Reading gets a fresh deadline, and that single deadline spans the whole response, header and
  // body.
  conn.lowest().expires_after(timeout);
  co_await http::async_read(stream, conn.buffer, parser, asio::use_awaitable);
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The port appears only when it is not the scheme's default: https on 443 gives the bare host, on
// 8443 the host with ":8443". An IPv6 host such as ::1 gets its brackets back.
std::string host_header(const Url& url) {
  bool default_port = (url.secure() && url.port == 443) || (!url.secure() && url.port == 80);
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return default_port ? host : host + ":" + std::to_string(url.port);
}

}  // namespace

struct HttpClient::Impl {
  Impl(asio::any_io_executor ex, TlsContext& context) : executor(std::move(ex)), tls(context) {}

  asio::any_io_executor executor;
  TlsContext& tls;
  std::map<std::string, std::deque<std::unique_ptr<Connection>>> idle;

  // Takes the most recently used connection, the likeliest to be still open. Entries idle for 30
  // seconds or more are destroyed on the way; no timer does this, so an expired connection stays
  // in its pool until the next look-up, an overflow or close_idle().
  std::unique_ptr<Connection> take_idle(const std::string& origin) {
    auto it = idle.find(origin);
    if (it == idle.end()) return nullptr;
    auto& pool = it->second;
    while (!pool.empty()) {
      auto conn = std::move(pool.back());
      pool.pop_back();
      if (Clock::now() - conn->idle_since < kIdleLifetime) return conn;
    }
    return nullptr;
  }

  void put_idle(const std::string& origin, std::unique_ptr<Connection> conn) {
    auto& pool = idle[origin];
    conn->idle_since = Clock::now();
    pool.push_back(std::move(conn));
    // The front is the oldest entry: adding a ninth connection closes the one idle longest.
    if (pool.size() > kMaxIdlePerOrigin) pool.pop_front();
  }

  asio::awaitable<std::unique_ptr<Connection>> open(const Url& url, std::chrono::milliseconds timeout) {
    auto conn = std::make_unique<Connection>();
    if (url.secure()) {
      conn->tls.emplace(executor, tls.native());
      co_await connect_tcp(beast::get_lowest_layer(*conn->tls), url, timeout);
      co_await handshake_tls(*conn->tls, url, timeout);
    } else {
      conn->plain.emplace(executor);
      co_await connect_tcp(*conn->plain, url, timeout);
    }
    co_return conn;
  }

  // One request/response on one connection; a stale kept-alive connection is retried once.
  struct Answer {
    HttpResponse response;
    std::string location;  // of a redirect answer
  };

  // Both references must stay valid until the coroutine ends; send() ensures this by awaiting it
  // while it holds the objects.
  asio::awaitable<Answer> send_once(const Url& url, const HttpRequest& in) {
    Request request{http::string_to_verb(in.method), url.target, 11};
    request.set(http::field::host, host_header(url));
    request.set(http::field::user_agent, "korvane/1.0");
    request.set(http::field::accept, "*/*");
    // set() replaces, so a caller's header overrides the defaults above, while content_type below
    // overrides a Content-Type given here.
    for (const auto& [name, value] : in.headers) request.set(name, value);
    // A POST without a body still goes through prepare_payload(), which gives it a Content-Length
    // of 0.
    if (!in.body.empty() || in.method == "POST") {
      if (!in.content_type.empty()) request.set(http::field::content_type, in.content_type);
      request.body() = in.body;
      request.prepare_payload();
    }
    request.keep_alive(true);

    std::string origin = url.origin();
    for (int round = 0;; ++round) {
      // A retry never takes another kept-alive connection: it may be just as stale.
      auto conn = round == 0 ? take_idle(origin) : nullptr;
      bool reused = conn != nullptr;
      if (!conn) conn = co_await open(url, in.timeout);

      // Made anew in each round, since a parser serves one message only.
      Parser parser;
      parser.body_limit(kBodyLimit);
      try {
        if (conn->tls)
          co_await exchange(*conn->tls, *conn, request, parser, in.timeout);
        else
          co_await exchange(*conn->plain, *conn, request, parser, in.timeout);
      } catch (const boost::system::system_error& e) {
        // Retried only if a reused connection failed before any byte of the answer came, the usual
        // sign that the server had closed it while idle. A time-out or a cancellation is final.
        bool stale = reused && round == 0 && !parser.got_some() && e.code() != beast::error::timeout &&
                     e.code() != asio::error::operation_aborted;
        if (stale) continue;
        throw;
      }
      auto response = parser.release();
      Answer out{{static_cast<int>(response.result_int()), std::move(response.body())}, {}};
      if (is_redirect(out.response.status)) out.location = std::string(response[http::field::location]);
      // Reached only after the whole response was read, so the next request starts on a message
      // boundary. Without keep-alive the connection closes when conn is destroyed.
      if (response.keep_alive()) put_idle(origin, std::move(conn));
      co_return out;
    }
  }
};

HttpClient::HttpClient(asio::any_io_executor executor, TlsContext& tls)
    : impl_(std::make_unique<Impl>(std::move(executor), tls)) {}

HttpClient::~HttpClient() = default;

// Connections in use belong to their requests, not to the pool, and may still join it afterwards.
void HttpClient::close_idle() { impl_->idle.clear(); }

// The request is taken by value because each redirect rewrites its address and perhaps its method,
// body and headers.
asio::awaitable<HttpResponse> HttpClient::send(HttpRequest request) {
  Url url;
  try {
    url = parse_url(request.url);
  } catch (const std::exception& e) {
    throw HttpError(std::string("invalid address: ") + e.what());
  }
  for (int redirects = 0;; ++redirects) {
    Impl::Answer answer;
    try {
      answer = co_await impl_->send_once(url, request);
    } catch (const boost::system::system_error& e) {
      // Kept as a system_error so that is_cancellation() can recognise it; an HttpError would look
      // like an ordinary failure.
      if (e.code() == asio::error::operation_aborted) throw;
      throw HttpError(request.method + " " + url.origin() + ": " + describe_error(e));
    }
    HttpResponse& response = answer.response;
    // With max_redirects at 5, up to six requests go out; a sixth redirect answer is returned to
    // the caller as it is, and so is one without a Location.
    if (!is_redirect(response.status) || redirects >= request.max_redirects || answer.location.empty())
      co_return std::move(response);

    // Follow the redirect: relative locations resolve against the current address.
    auto base = boost::urls::parse_uri(request.url);
    auto ref = boost::urls::parse_uri_reference(answer.location);
    if (!base || !ref) co_return std::move(response);
    boost::urls::url next;
    if (!boost::urls::resolve(*base, *ref, next)) co_return std::move(response);
    request.url = std::string(next.buffer());
    // Saved before url is overwritten, for the comparison of origins below.
    const std::string from = url.origin();
    try {
      url = parse_url(request.url);
    } catch (const std::exception& e) {
      throw HttpError(std::string("invalid redirect: ") + e.what());
    }
    // The caller's own headers (an API key above all) were meant for the first host only.
    if (url.origin() != from) request.headers.clear();
    // 307 and 308 repeat the method and body; after 301, 302 or 303 a POST goes on as a GET
    // without a body.
    bool keep_method = response.status == 307 || response.status == 308;
    if (!keep_method && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      request.content_type.clear();
    }
  }
}

asio::awaitable<HttpResponse> HttpClient::get(std::string url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = timeout;
  co_return co_await send(std::move(request));
}

}  // namespace krv::net
