#pragma once
// Jupiter: token prices, and the quote and swap transaction of a sale. The API
// key travels as a header only, never in an address or a record.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/services/rate_limiter.h"
#include "engine/solana/transaction.h"

namespace krv {

namespace net {
class HttpClient;
}

struct Swap;

// A price answer for many mints: the usable prices, and for each mint the answer
// priced unusably (true, "inf", 0, below 0 ...) the reason, naming the member.
struct PriceBatch {
  std::map<std::string, double> prices;
  std::map<std::string, std::string> unusable;
};

// Every request waits its turn at one pace: the service's limit counts its endpoints together.
class Jupiter {
 public:
  // The price service takes this many ids in one request.
  static constexpr std::size_t kMaxIdsPerRequest = 50;

  // `price_url` ends where the mint goes; `swap_url` is the base of /quote and /swap.
  Jupiter(net::HttpClient& http, std::string price_url, std::string swap_url, std::string api_key,
          RateLimiter limiter);

  // The token's current USD price. Throws when the answer holds no readable price.
  boost::asio::awaitable<double> price(const std::string& mint);

  // The USD prices of `mints`, in as few requests as the service takes (ids joined by
  // commas); a mint the service leaves out is missing from the result, and one it
  // prices unusably is named with the reason. Throws when an answer cannot be read at all.
  boost::asio::awaitable<PriceBatch> prices(std::vector<std::string> mints);

  // The quote for selling `amount` raw units of `input_mint` for `output_mint`.
  // Throws ServiceError ("Quote failed: …") for any other status than 200.
  boost::asio::awaitable<nlohmann::json> quote(const std::string& input_mint, const std::string& output_mint,
                                               std::uint64_t amount, std::int64_t slippage_bps);

  // The unsigned swap transaction for `quote`, built for `owner`, and the last block
  // height at which it can land (when the reply gives it). Throws ServiceError. With
  // `jito_tip_lamports` the swap tips a block engine instead ({"jitoTipLamports": N}):
  // Jupiter then puts a SOL transfer to a tip account in it and sets no priority fee.
  boost::asio::awaitable<Swap> swap(const nlohmann::json& quote, const std::string& owner,
                                    std::int64_t priority_fee_lamports,
                                    std::optional<std::uint64_t> jito_tip_lamports = std::nullopt);

 private:
  net::HttpClient& http_;
  std::string price_url_;
  std::string swap_url_;
  std::string api_key_;
  Pace pace_;
};

struct Swap {
  solana::Transaction transaction;
  std::optional<std::uint64_t> last_valid_block_height;
};

// The price in a Jupiter answer: `data.price`, else the mint's own member's `usdPrice`.
// Throws for an answer without a readable price, or with one that is not finite and above zero.
double read_price(const std::string& body, const std::string& mint);

// The usable prices of `mints` in a price answer with one member per mint (`usdPrice`),
// and why each unusable one is not a price. Throws for an answer that is not a JSON object.
PriceBatch read_prices(const std::string& body, const std::vector<std::string>& mints);

// swapTransaction as base64, or base58 when base64 gives no transaction. Throws ServiceError.
solana::Transaction read_swap_transaction(const std::string& text);

// A quote's terms as the service wrote them: the amounts are raw units written as text.
// A member left out, or written in another form, is empty.
struct QuoteTerms {
  std::string input_mint;
  std::string output_mint;
  std::optional<std::uint64_t> in_amount;
  std::optional<std::uint64_t> out_amount;
  std::optional<std::uint64_t> other_amount_threshold;  // the least the swap is held to on chain
  std::optional<std::int64_t> slippage_bps;
  std::string swap_mode;
};
QuoteTerms read_quote_terms(const nlohmann::json& quote);

}  // namespace krv
