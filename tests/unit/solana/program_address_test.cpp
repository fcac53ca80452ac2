// Associated token accounts and the curve test under them, against addresses that
// @solana/web3.js derives (PublicKey.findProgramAddressSync, PublicKey.isOnCurve).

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

struct AtaCase {
  std::string_view program;
  const char* owner;
  const char* mint;
  const char* address;
  int bump;  // 255 down to 252: the search has to pass over addresses on the curve
};

TEST(ProgramAddress, AssociatedTokenAccountsMatchWeb3) {
  const std::vector<AtaCase> cases = {
      {token_program_id, "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr", "So11111111111111111111111111111111111111112",
       "6Y7toqtNgfqjtKC4XF2QAb5BQShHgvb2nrM5p6XXbCqz", 254},
      {token_2022_program_id, "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr",
       "So11111111111111111111111111111111111111112", "MXuGM9tehc82iQx7R7FQY6Wn6mQyLdde1to411V29sy", 254},
      {token_program_id, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",
       "FJjaJg8oJ8x7oaSnBj8KXyJVZzVNXsnzX3JA2SeQtZHA", 255},
      {token_2022_program_id, "9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin",
       "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v", "9WBkRyTgVsejXeSb5cpSLNj3riEHtbfgDidBYVZ6QA4z", 252},
      {token_program_id, "o9ytmJ2BK67QenhmuFneNciqDwM7rZC1rDTvMA6oXBR", "8Zje2Qtp32Pd1KmEuJMKwshxiQzuxY7ePR2KRNFsTsUR",
       "7rCvk3v5E6xorozrKURD126kQC9YCFmnZHgpRuitAS9y", 253},
      {token_2022_program_id, "J3REGdpKqG35sjta2ATjSfWoar3Xj2aCNKog9z7RsmRd",
       "Dqk4MwnXqqdLrvNdcM1w4denjE8eQKoatXpeQStnwGXv", "Fw1cxUqdoQheQRNPZQAPfHG4fxocNnM6r3XD3msTKCcS", 253},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const PublicKey owner = key(c.owner), mint = key(c.mint), program = key(c.program);
    EXPECT_EQ(base58_encode(associated_token_address(owner, mint, program)), c.address);
    const std::array<std::span<const std::uint8_t>, 3> seeds = {owner, program, mint};
    const ProgramAddress found = find_program_address(seeds, key(associated_token_program_id));
    EXPECT_EQ(base58_encode(found.address), c.address);
    EXPECT_EQ(found.bump, c.bump);
  }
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
  EXPECT_TRUE(is_on_curve(key("7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr")));
  EXPECT_FALSE(is_on_curve(key("6Y7toqtNgfqjtKC4XF2QAb5BQShHgvb2nrM5p6XXbCqz")));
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
