#pragma once
// A JSON-RPC node on 127.0.0.1 for unit tests: the local HTTP server, with each
// request body read as JSON.

#include <nlohmann/json.hpp>

#include "unit/support/local_http_server.h"
#include "unit/support/run_to_end.h"

namespace krv::unit {

using RpcReply = Reply;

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
inline nlohmann::json with_context(nlohmann::json value, std::uint64_t slot = 1) {
  return {{"context", {{"slot", slot}}}, {"value", std::move(value)}};
}

class FakeRpcServer {
 public:
  // Gets each request (with its target, e.g. "/?api-key=k", under "_target").
  using Handler = std::function<RpcReply(const nlohmann::json& request)>;

  FakeRpcServer(boost::asio::io_context& io, Handler handler)
      : server_(io, [this, handler = std::move(handler)](const SeenRequest& seen) {
          auto body = nlohmann::json::parse(seen.body, nullptr, false);
          if (body.is_object()) body["_target"] = seen.target;
          requests.push_back(body);
          return handler(body);
        }) {}

  std::string url(const std::string& rest = "") const { return server_.url(rest); }

  std::vector<nlohmann::json> requests;

 private:
  LocalHttpServer server_;
};

}  // namespace krv::unit
