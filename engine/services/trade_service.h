#pragma once
// The trade service (PumpPortal's trade-local): it builds the unsigned transaction
// of a buy or a sale for the wallet's address; signing and sending stay with the engine.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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
  // What the service takes of each trade's SOL (0.5 %), as a transfer inside the
  // transactions it builds: a cost of the trade, like the curve's fees.
  static constexpr std::uint64_t kFeeBps = 50;

  // `priority_fee_sol`: what each trade offers the validators on top of the network fee.
  TradeService(net::HttpClient& http, std::string base_url, double priority_fee_sol);

  // The buy of `amount_sol` of `mint` for `public_key` at `slippage_percent`, unsigned.
  // Throws ServiceError for any other status than 200, and the reader's error for bytes
  // that are no transaction.
  boost::asio::awaitable<solana::Transaction> build_buy(const std::string& public_key, const std::string& mint,
                                                        double amount_sol, double slippage_percent);

  // The sale of exactly `raw_tokens` (6 decimals) of `mint` on its bonding curve for
  // `public_key`, at `slippage_percent`, unsigned; `whole` sells everything the wallet's
  // account holds ("100%"). `priority_fee_sol`: this sale's offer, when not the usual one.
  // Errors as for a buy.
  boost::asio::awaitable<solana::Transaction> build_sale(const std::string& public_key, const std::string& mint,
                                                         std::uint64_t raw_tokens, bool whole, double slippage_percent,
                                                         std::optional<double> priority_fee_sol = std::nullopt);

  // The amount a sale sends for `raw` units of a 6-decimal token: whole tokens as exact
  // decimal text ("1234.000001"), never through a floating-point number.
  static std::string whole_tokens(std::uint64_t raw);

 private:
  boost::asio::awaitable<solana::Transaction> build(nlohmann::ordered_json body);

  net::HttpClient& http_;
  std::string base_url_;
  double priority_fee_sol_;
};

}  // namespace krv
