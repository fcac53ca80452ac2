// What a live start says of a wallet that cannot pay for one buy.

#include <gtest/gtest.h>

#include "engine/base/settings.h"
#include "engine/trade/wallet.h"

namespace krv {
namespace {

TEST(StartBalance, BelowOneBuyWithItsAllowanceIsOneWarningWithTheFigures) {
  Settings s;
  s.BUY_AMOUNT = 0.25;
  s.FEE_ALLOWANCE = 0.01;
  EXPECT_EQ(balance_shortfall(s, 1.5), std::nullopt);
  EXPECT_EQ(balance_shortfall(s, 0.26), std::nullopt);  // exactly one buy
  EXPECT_EQ(balance_shortfall(s, 0.2599),
            "[WALLET] The balance of 0.2599 SOL is below one buy: buy_amount_sol 0.25 + fee_allowance_sol 0.01 = "
            "0.26 SOL; no buy will be made until the wallet is topped up");
  EXPECT_EQ(balance_shortfall(s, 0).value().substr(0, 40), "[WALLET] The balance of 0.0 SOL is below");
  // Figures to the lamport: 0.1 + 0.005 is 0.10500000000000001 as a double.
  s.BUY_AMOUNT = 0.1;
  s.FEE_ALLOWANCE = 0.005;
  EXPECT_EQ(balance_shortfall(s, 0.1),
            "[WALLET] The balance of 0.1 SOL is below one buy: buy_amount_sol 0.1 + fee_allowance_sol 0.005 = "
            "0.105 SOL; no buy will be made until the wallet is topped up");
}

}  // namespace
}  // namespace krv
