// Program-derived addresses against the values their programs' owners publish, and the
// curve test under them against @solana/web3.js (PublicKey.isOnCurve).

#include "engine/solana/program_address.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

PublicKey key(std::string_view text) { return public_key_from_base58(text); }

PublicKey key_from_hex(const std::string& hex) {
  const auto bytes = testing::from_hex(hex);
  PublicKey out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Published by the token program's owner: the unit tests of @solana/spl-token
// (solana-program-library, token/js/test/unit/index.test.ts, "getAssociatedTokenAddress"),
// getAssociatedTokenAddress(mint 7o36…, owner B8Uw…) and the same mint for the off-curve
// owner DShW… (allowOwnerOffCurve).
TEST(ProgramAddress, AssociatedTokenAccountsMatchTheTokenProgramsOwnVectors) {
  struct Case {
    const char* owner;
    const char* mint;
    const char* address;
  };
  const Case cases[] = {
      {"B8UwBUUnKwCyKuGMbFKWaG7exYdDk2ozZrPg72NyVbfj", "7o36UsWR1JQLpZ9PE2gn9L4SQ69CNNiWAXd4Jt7rqz9Z",
       "DShWnroshVbeUp28oopA3Pu7oFPDBtC1DBmPECXXAQ9n"},
      {"DShWnroshVbeUp28oopA3Pu7oFPDBtC1DBmPECXXAQ9n", "7o36UsWR1JQLpZ9PE2gn9L4SQ69CNNiWAXd4Jt7rqz9Z",
       "F3DmXZFqkfEWFA7MN2vDPs813GeEWPaT6nLk4PSGuWJd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(base58_encode(associated_token_address(key(c.owner), key(c.mint), key(token_program_id))), c.address);
  }
}

// Published by the pump program's owner (github.com/pump-fun/pump-public-docs):
// docs/PUMP_PROGRAM_README.md names the global account 4wTV1Ymi…, "PDA-derived from
// ["global"] seeds"; docs/FAQ.md gives the bonding-curve bumps of two mints, 255 for
// Coyj3LtK… and 251 for 3cLSxG6e… (the search passes over four addresses on the curve).
// 7K1Y3AiX… is the curve account that Coyj3LtK… trades through on mainnet.
TEST(ProgramAddress, PumpAddressesMatchThePumpProgramsOwnDocumentation) {
  const PublicKey pump = key(pump_program_id);
  const std::string global = "global";
  const std::array<std::span<const std::uint8_t>, 1> global_seeds = {
      std::span(reinterpret_cast<const std::uint8_t*>(global.data()), global.size())};
  EXPECT_EQ(base58_encode(find_program_address(global_seeds, pump).address),
            "4wTV1YmiEkRvAtNtsSGPtUrqRYQMe5SKy2uB4Jjaxnjf");

  const std::string marker = "bonding-curve";
  struct Case {
    const char* mint;
    int bump;
  };
  for (const Case& c : {Case{"Coyj3LtKn1BNSgWc9HsGK5SKoGfEoDaymig4wrN6pump", 255},
                        Case{"3cLSxG6eXcCD9NSMawkhUcrvVCUC8KHKHMCxx6bhpump", 251}}) {
    SCOPED_TRACE(c.mint);
    const PublicKey mint = key(c.mint);
    const std::array<std::span<const std::uint8_t>, 2> seeds = {
        std::span(reinterpret_cast<const std::uint8_t*>(marker.data()), marker.size()), mint};
    const ProgramAddress found = find_program_address(seeds, pump);
    EXPECT_EQ(found.bump, c.bump);
    EXPECT_EQ(bonding_curve_address(mint), found.address);
  }
  EXPECT_EQ(base58_encode(bonding_curve_address(key("Coyj3LtKn1BNSgWc9HsGK5SKoGfEoDaymig4wrN6pump"))),
            "7K1Y3AiXT5Pf16mhRV9FJU4WQcCFWJ8cdjAyqaATRKQN");
}

TEST(ProgramAddress, CurveMembershipMatchesWeb3) {
  const std::vector<std::pair<std::string, bool>> cases = {
      // sha256 of "korvane-0" … "korvane-7"
      {"c184c346dbe8cc936946db4a5b554ece783ba3fb63de905367d9dcb384def145", false},
      {"ba4ce25fd4c1696308e9e730ff8d589e9d4b6e9d613095c9893615fc0cd1018b", false},
      {"ca3cd1a238abddd723393da17764e630a53340e78a214109215b8c0a45aba72d", true},
      {"34a925f1c618311ca13d5b4a4c859a8888c75226463c2397bfa942efb8dd39cb", false},
      {"a1bc9de6560e69db9ea0ce100c0e4baf255e7cedb7ee0e972fc89016b2e4142c", true},
      {"8d44a70fed138432c7859c9d7597a3dd039d392ced43548913fcf8bad89ab38d", true},  // x's sign bit set
      {"76704b96f3c5831f991ce370da9a7346ceed2e277653980357de7dd09f23f20e", false},
      {"c16fcb1b15117a7de26b38e2998f60488f2a8d12720827a9200c3df32c4883b8", true},
      // y = 0, 1, 2, 3: y = 1 gives x = 0, the neutral point
      {"0000000000000000000000000000000000000000000000000000000000000000", true},
      {"0100000000000000000000000000000000000000000000000000000000000000", true},
      {"0200000000000000000000000000000000000000000000000000000000000000", false},
      {"0300000000000000000000000000000000000000000000000000000000000000", true},
  };
  for (const auto& [hex, on_curve] : cases) EXPECT_EQ(is_on_curve(key_from_hex(hex)), on_curve) << hex;
  // A wallet's key is a point; an associated token account is not.
  EXPECT_TRUE(is_on_curve(key("B8UwBUUnKwCyKuGMbFKWaG7exYdDk2ozZrPg72NyVbfj")));
  EXPECT_FALSE(is_on_curve(key("DShWnroshVbeUp28oopA3Pu7oFPDBtC1DBmPECXXAQ9n")));
}

TEST(ProgramAddress, RefusesSeedsTheRuntimeRefuses) {
  const PublicKey program = key(associated_token_program_id);
  const std::vector<std::uint8_t> long_seed(33, 1);
  const std::array<std::span<const std::uint8_t>, 1> too_long = {long_seed};
  EXPECT_THROW(find_program_address(too_long, program), std::invalid_argument);

  const std::vector<std::uint8_t> seed(1, 1);
  const std::vector<std::span<const std::uint8_t>> too_many(16, seed);
  EXPECT_THROW(find_program_address(too_many, program), std::invalid_argument);
  const std::vector<std::span<const std::uint8_t>> fifteen(15, seed);
  EXPECT_NO_THROW(find_program_address(fifteen, program));
}

}  // namespace
}  // namespace krv::solana
