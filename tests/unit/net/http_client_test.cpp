// The HTTP client's redirect rules against a local server: how far it follows,
// which method and body go along, and a request that follows none.

#include "engine/net/http_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/tls.h"
#include "unit/support/local_http_server.h"
#include "unit/support/run_to_end.h"

namespace krv::net {
namespace {

using namespace unit;

struct RedirectCase {
  const char* name;
  const char* method;
  int redirect_status;
  int max_redirects;
  // What the server saw: method and target of every request, in order.
  std::vector<std::string> seen;
  int final_status;
};

// Each row is one request to /start and the trail it must leave. In the 303 row the server sees
// "POST /start body" and then "GET /next", with the body dropped; in the 307 row the second entry
// is "POST /next body". The last row allows no redirect, so there is a single request and the
// caller gets the 307 itself.
TEST(HttpClient, FollowsRedirectsByTheirRulesAndNoFurtherThanAllowed) {
  const std::vector<RedirectCase> cases = {
      {"a GET follows a relative location", "GET", 302, 5, {"GET /start", "GET /next"}, 200},
      {"a POST answered 303 goes on as a GET", "POST", 303, 5, {"POST /start body", "GET /next"}, 200},
      {"a POST answered 302 goes on as a GET", "POST", 302, 5, {"POST /start body", "GET /next"}, 200},
      {"a POST answered 307 keeps method and body", "POST", 307, 5, {"POST /start body", "POST /next body"}, 200},
      {"a POST answered 308 keeps method and body", "POST", 308, 5, {"POST /start body", "POST /next body"}, 200},
      {"no redirect allowed: the redirect is the answer", "POST", 307, 0, {"POST /start body"}, 307},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Context, client and server are made anew for each row, so the requests of one row cannot
    // show up in the next.
    boost::asio::io_context io;
    TlsContext tls;
    HttpClient http(io.get_executor(), tls);
    LocalHttpServer server(io, [&](const SeenRequest& seen) {
      // Only /start redirects; every other target gets a 200, so a chain here has one hop and the
      // limit of 5 is never reached.
      if (seen.target == "/start") return Reply{c.redirect_status, "", {}, "/next"};
      return Reply{200, "arrived"};
    });

    HttpRequest request;
    request.method = c.method;
    request.url = server.url("/start");
    if (request.method == "POST") {
      request.body = "body";
      request.content_type = "text/plain";
    }
    request.max_redirects = c.max_redirects;
    HttpResponse response = run_to_end(io, http.send(request));

    std::vector<std::string> seen;
    // The body is added only when there is one, so a POST that lost its body or a GET that kept it
    // would give a different string and fail the comparison.
    for (const auto& r : server.requests) seen.push_back(r.method + " " + r.target + (r.body.empty() ? "" : " " + r.body));
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(response.status, c.final_status);
  }
}

TEST(HttpClient, ARedirectLoopEndsAfterTheLimitWithTheLastRedirect) {
  boost::asio::io_context io;
  TlsContext tls;
  HttpClient http(io.get_executor(), tls);
  // Every target, /again included, is redirected to /again, so only the client's limit can end the
  // chain.
  LocalHttpServer server(io, [](const SeenRequest&) { return Reply{302, "", {}, "/again"}; });

  HttpRequest request;
  request.url = server.url("/start");
  request.max_redirects = 3;
  HttpResponse response = run_to_end(io, http.send(request));
  // Running into the limit is not an error: with 3 allowed, the server sees /start and three times
  // /again, and the answer to the fourth request is what the caller gets.
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(server.requests.size(), 4u);  // the first request and three redirects
}

// An API key goes to the host it was meant for, not to wherever that host points.
TEST(HttpClient, CallersHeadersFollowARedirectOnlyWithinTheSameOrigin) {
  boost::asio::io_context io;
  TlsContext tls;
  HttpClient http(io.get_executor(), tls);
  // Declared before the service because the service's handler asks it for its address. Both
  // servers run on the same machine, so it is the port that makes them different origins.
  LocalHttpServer elsewhere(io, [](const SeenRequest&) { return Reply{200, "elsewhere"}; });
  LocalHttpServer service(io, [&](const SeenRequest& seen) {
    // The first hop stays on this server, the second leaves it, so one request covers both sides
    // of the rule.
    if (seen.target == "/start") return Reply{302, "", {}, "/same"};
    if (seen.target == "/same") return Reply{302, "", {}, elsewhere.url("/other")};
    return Reply{404, ""};
  });

  HttpRequest request;
  request.url = service.url("/start");
  request.headers.emplace_back("x-api-key", "KEY");
  HttpResponse response = run_to_end(io, http.send(request));
  // Shows that the second redirect was followed too, so the key is missing below because it was
  // held back and not because the request never arrived.
  EXPECT_EQ(response.body, "elsewhere");
  ASSERT_EQ(service.requests.size(), 2u);
  EXPECT_EQ(service.requests[0].api_key, "KEY");
  EXPECT_EQ(service.requests[1].api_key, "KEY");
  ASSERT_EQ(elsewhere.requests.size(), 1u);
  EXPECT_EQ(elsewhere.requests[0].api_key, "");
}

}  // namespace
}  // namespace krv::net
