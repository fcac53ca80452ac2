#pragma once
// DexScreener's token endpoint: the most liquid pair of a token, through the
// batcher that holds the look-ups to the service's rate limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/services/dex_batcher.h"

namespace krv {

namespace net {
class HttpClient;
}

class DexScreener {
 public:
  // `tokens_url` ends where the comma-separated addresses go.
  DexScreener(boost::asio::any_io_executor executor, net::HttpClient& http, std::string tokens_url,
              DexBatcher::Spawn spawn);
  ~DexScreener();
  DexScreener(const DexScreener&) = delete;
  DexScreener& operator=(const DexScreener&) = delete;

  // The most liquid pair of `mint` as the service's JSON object, or null when it
  // has none yet. Throws ServiceError (or the transport's error) when the answer
  // cannot be used.
  boost::asio::awaitable<nlohmann::json> most_liquid_pair(const std::string& mint);

  DexBatcher& batcher() { return *batcher_; }

 private:
  boost::asio::awaitable<DexAnswer> request_pairs(std::vector<std::string> mints);

  net::HttpClient& http_;
  std::string tokens_url_;
  std::unique_ptr<DexBatcher> batcher_;
};

// What a DexScreener answer (status and body) holds for every mint it was asked for.
DexAnswer read_dex_answer(int status, const std::string& body);

// The most liquid of the answer's pairs whose base or quote token is `mint` (the first
// of equals), or nothing. Throws std::invalid_argument for a pair that cannot be ranked.
std::optional<nlohmann::json> select_pair(const nlohmann::json& pairs, const std::string& mint);

}  // namespace krv
