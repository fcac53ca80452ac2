#pragma once
// The trade service (PumpPortal's trade-local): it builds the unsigned transaction
// of a buy or a sale for the wallet's address; signing and sending stay with the engine.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace krv {

namespace net {
class HttpClient;
}
namespace solana {
class Transaction;
}

class TradeService {
 public:
  // The slippage every trade asks for, in percent: the least a buy brings is its amount
  // at the price less this much.
  static constexpr int kSlippagePercent = 15;

  // `priority_fee_sol`: what each trade offers the validators on top of the network fee.
  TradeService(net::HttpClient& http, std::string base_url, double priority_fee_sol);

  // The buy of `amount_sol` of `mint` for `public_key`, unsigned. Throws ServiceError
  // for any other status than 200, and the reader's error for bytes that are no transaction.
  boost::asio::awaitable<solana::Transaction> build_buy(const std::string& public_key, const std::string& mint,
                                                        double amount_sol);

  // The sale of exactly `raw_tokens` (6 decimals) of `mint` on its bonding curve for
  // `public_key`, at `slippage_percent`, unsigned; errors as for a buy.
  boost::asio::awaitable<solana::Transaction> build_sale(const std::string& public_key, const std::string& mint,
                                                         std::uint64_t raw_tokens, double slippage_percent);

  // The amount a trade sends for `raw` units of a 6-decimal token: whole tokens, exact.
  static double whole_tokens(std::uint64_t raw);

 private:
  boost::asio::awaitable<solana::Transaction> build(nlohmann::ordered_json body);

  net::HttpClient& http_;
  std::string base_url_;
  double priority_fee_sol_;
};

}  // namespace krv
