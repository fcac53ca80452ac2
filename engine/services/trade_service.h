#pragma once
// The trade service (PumpPortal's trade-local): it builds the unsigned transaction
// of a buy for the wallet's address; signing and sending stay with the engine.

#include <boost/asio/awaitable.hpp>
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

  TradeService(net::HttpClient& http, std::string base_url);

  // The buy of `amount_sol` of `mint` for `public_key`, unsigned. Throws ServiceError
  // for any other status than 200, and the reader's error for bytes that are no transaction.
  boost::asio::awaitable<solana::Transaction> build_buy(const std::string& public_key, const std::string& mint,
                                                        double amount_sol);

 private:
  net::HttpClient& http_;
  std::string base_url_;
};

}  // namespace krv
