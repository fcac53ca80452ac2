// Each attempt of a sale: the least it accepts and the fee it offers, on plain values.

#include "engine/trade/sale_plan.h"

#include <gtest/gtest.h>

#include "engine/base/settings.h"

namespace krv {
namespace {

TEST(SalePlan, ProtectiveExitsAcceptTheExitSlippageEveryTimeAndTheOthersClimbTheLadder) {
  Settings s;
  s.EXIT_SLIPPAGE = 50;
  const SaleTerms terms = sale_terms_of(s);
  struct Case {
    const char* reason;
    int attempt;
    std::uint64_t bps;
  };
  for (const Case& c : {Case{"SL", 1, 5000}, Case{"SL", 9, 5000}, Case{"TRAIL", 1, 5000}, Case{"TIME", 3, 5000},
                        Case{"CREATOR", 1, 5000}, Case{"MANUAL", 2, 5000}, Case{"TP", 1, 200}, Case{"TP", 2, 300},
                        Case{"TP", 5, 600}, Case{"TP", 30, 600}, Case{"PARTIAL", 1, 200}, Case{"PARTIAL", 4, 500}}) {
    SCOPED_TRACE(std::string(c.reason) + " attempt " + std::to_string(c.attempt));
    EXPECT_EQ(attempt_slippage_bps(c.reason, c.attempt, terms), c.bps);
  }
  s.EXIT_SLIPPAGE = 99.5;
  EXPECT_EQ(attempt_slippage_bps("SL", 1, sale_terms_of(s)), 9950u);
}

TEST(SalePlan, ThePriorityFeeDoublesUpToItsCapAndWithinTheAllowance) {
  Settings s;
  s.PRIORITY_FEE = 0.001;
  s.MAX_PRIORITY_FEE = 0.005;
  s.FEE_ALLOWANCE = 0.01;
  const SaleTerms terms = sale_terms_of(s);
  EXPECT_EQ(attempt_priority_fee(1, terms), 1'000'000u);
  EXPECT_EQ(attempt_priority_fee(2, terms), 2'000'000u);
  EXPECT_EQ(attempt_priority_fee(3, terms), 4'000'000u);
  EXPECT_EQ(attempt_priority_fee(4, terms), 5'000'000u);
  EXPECT_EQ(attempt_priority_fee(1000, terms), 5'000'000u);

  // The defaults: the cap equals the allowance, which must also pay the signature.
  s.MAX_PRIORITY_FEE = 0.01;
  EXPECT_EQ(attempt_priority_fee(10, sale_terms_of(s)), 10'000'000u - 5000u);
  // A block engine's tip is paid from the same allowance; without a block engine it is no tip.
  s.JITO_TIP = 0.002;
  EXPECT_EQ(attempt_priority_fee(10, sale_terms_of(s)), 10'000'000u - 5000u);
  s.JITO_URL = "https://block-engine.example";
  EXPECT_EQ(attempt_priority_fee(10, sale_terms_of(s)), 8'000'000u - 5000u);
  // A cap below the first fee never lowers it; an allowance that leaves nothing offers nothing.
  s.MAX_PRIORITY_FEE = 0;
  EXPECT_EQ(attempt_priority_fee(5, sale_terms_of(s)), 1'000'000u);
  s.FEE_ALLOWANCE = 0.002;
  EXPECT_EQ(attempt_priority_fee(1, sale_terms_of(s)), 0u);
}

}  // namespace
}  // namespace krv
