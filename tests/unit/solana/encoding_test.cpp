// base58, base64 and compact-u16: published vectors, bs58 interop, rejects.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/compact_u16.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::fixtures;
using testing::from_hex;

// Exercises the three byte-level encodings in both directions against fixed expectations, then
// feeds the decoders text or bytes they must refuse. For base58, a shared table joins hand-written
// pairs with fixture entries, and each pair is checked once as an encode and once as a decode, so
// matching errors in the two functions cannot cancel out. Base64 and compact-u16 follow the same
// pattern with round trips added. Refusal is expected as std::invalid_argument throughout. The
// compact-u16 reader also moves a caller-owned offset, so those tests check where it stops as well
// as what it returns.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct Base58Vector {
  std::vector<std::uint8_t> bytes;
  std::string text;
};

// Bitcoin Core's base58 test vectors, plus every vector bs58 produced for the fixture file.
std::vector<Base58Vector> base58_vectors() {
  // Each leading zero byte becomes one '1', so ten zero bytes give ten '1's; the rest is a base-58
  // number. 0x61 is 97 = 1 * 58 + 39, and digits 1 and 39 are '2' and 'g'.
  std::vector<Base58Vector> vectors = {
      {{}, ""},
      {from_hex("61"), "2g"},
      {from_hex("626262"), "a3gV"},
      {from_hex("636363"), "aPEr"},
      {bytes_of("simply a long string"), "2cFupjhnEsSn59qHXstmK2ffpLv2"},
      {from_hex("00eb15231dfceb60925886b67d065299925915aeb172c06647"), "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {from_hex("516b6fcd0f"), "ABnLTmg"},
      {from_hex("bf4f89001e670274dd"), "3SEo3LWLoPntC"},
      {from_hex("572e4794"), "3EFU7m"},
      {from_hex("ecac89cad93923c02321"), "EJDM8drfXA6uyA"},
      {from_hex("10c8511e"), "Rt5zm"},
      {from_hex("00000000000000000000"), "1111111111"},
      {std::vector<std::uint8_t>(32, 0), "11111111111111111111111111111111"},
  };
  for (const auto& entry : fixtures().at("base58")) {
    vectors.push_back({from_hex(entry.at("hex").get<std::string>()), entry.at("base58").get<std::string>()});
  }
  return vectors;
}

TEST(Base58, EncodesAndDecodesKnownVectors) {
  for (const auto& [bytes, text] : base58_vectors()) {
    EXPECT_EQ(base58_encode(bytes), text);
    EXPECT_EQ(base58_decode(text), bytes) << text;
  }
}

TEST(Base58, DecodesSolanaAddresses) {
  // The '1's here follow the 'S', so they are zero digits inside the number and must not turn into
  // leading zero bytes.
  const auto wrapped_sol = base58_decode("So11111111111111111111111111111111111111112");
  EXPECT_EQ(wrapped_sol, from_hex("069b8857feab8184fb687f634618c035dac439dc1aeb3b5598a0f00000000001"));
  EXPECT_EQ(base58_encode(wrapped_sol), "So11111111111111111111111111111111111111112");
}

TEST(Base58, RoundTripsATransactionSizedBufferWithLeadingZeros) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> bytes(1232);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  // Exactly three leading zeros: byte 3 is forced to 1 because a random zero there would add a
  // fourth '1' and fail the prefix check below.
  bytes[0] = bytes[1] = bytes[2] = 0;
  bytes[3] = 1;
  const std::string text = base58_encode(bytes);
  EXPECT_TRUE(text.starts_with("111") && !text.starts_with("1111"));
  EXPECT_EQ(base58_decode(text), bytes);
}

TEST(Base58, RejectsCharactersOutsideTheAlphabetWithoutEchoingThem) {
  // The last entry passes its length explicitly, since a plain literal would end at the NUL.
  // "\xff" is a negative value where char is signed, which matters to any decoder that indexes a
  // table by character.
  for (const std::string& text : std::vector<std::string>{"0", "O", "I", "l", "+", "/", " ", "3SEo3LWL0PntC", "2g ", "\xff", std::string("2g\0", 3)}) {
    try {
      base58_decode(text);
      // A non-fatal failure, so the remaining strings are still tried.
      ADD_FAILURE() << "accepted invalid text";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "invalid base58 character");
    }
  }
}

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
  // "f" is 0x66, or 01100110: the first six bits are 25 ('Z'), the remaining 10 padded to 100000
  // is 32 ('g'), and two '=' fill the group.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

TEST(Base64, AcceptsMissingPaddingAndRoundTripsEveryByteValue) {
  EXPECT_EQ(base64_decode("Zg"), bytes_of("f"));
  EXPECT_EQ(base64_decode("Zm9vYmE"), bytes_of("fooba"));
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  // These lengths leave remainders 1, 2, 0 and 1 modulo 3, covering every padding form; only
  // length 256 includes byte 0xff.
  for (std::size_t length = 253; length <= 256; ++length) {
    const std::span<const std::uint8_t> prefix(all.data(), length);
    EXPECT_EQ(base64_decode(base64_encode(prefix)), std::vector<std::uint8_t>(prefix.begin(), prefix.end()));
  }
}

TEST(Base64, RejectsMalformedText) {
  // In the last entry '9' is 61, or 111101. Two bytes use only the top four bits of the third
  // character, so its low 01 would be lost; "Zm8=" is the accepted spelling.
  const std::vector<std::string> malformed = {
      "Z",          // a single leftover character carries no byte
      "Zm9vY",      // same, after a full group
      "Zg=",        // padding that does not complete the group
      "Z===",       // three padding characters
      "====",       // padding alone
      "Zg==Zg==",   // padding in the middle
      "Zm9v\n",     // whitespace
      "Zm-v",       // URL-safe alphabet
      "Zh==",       // non-zero bits after the last byte
      "Zm9=",
  };
  for (const auto& text : malformed) {
    EXPECT_THROW(base64_decode(text), std::invalid_argument) << text;
  }
}

TEST(CompactU16, EncodesBoundaryValues) {
  // Seven bits per byte, lowest first, with the high bit set when another byte follows. 0x0080 has
  // low bits 0 and a remaining 1, giving 80 01; 0xffff needs 7 + 7 + 2 bits, giving ff ff 03.
  const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> cases = {
      {0x0000, {0x00}},       {0x007f, {0x7f}},       {0x0080, {0x80, 0x01}},
      {0x00ff, {0xff, 0x01}}, {0x0100, {0x80, 0x02}}, {0x3fff, {0xff, 0x7f}},
      {0x4000, {0x80, 0x80, 0x01}}, {0xffff, {0xff, 0xff, 0x03}},
  };
  for (const auto& [value, encoded] : cases) {
    std::vector<std::uint8_t> out;
    append_compact_u16(out, value);
    EXPECT_EQ(out, encoded) << value;
    std::size_t offset = 0;
    EXPECT_EQ(read_compact_u16(encoded, offset), value);
    EXPECT_EQ(offset, encoded.size());
  }
}

TEST(CompactU16, RoundTripsEveryValueAtAnOffset) {
  // The counter is wider than 16 bits because a uint16_t would wrap from 0xffff to 0 and the loop
  // would never end.
  for (std::uint32_t value = 0; value <= 0xffff; ++value) {
    // The value sits between two marker bytes: reading must start at offset 1, not 0, and must
    // leave the offset on 0xbb.
    std::vector<std::uint8_t> buffer = {0xaa};
    append_compact_u16(buffer, static_cast<std::uint16_t>(value));
    buffer.push_back(0xbb);
    std::size_t offset = 1;
    ASSERT_EQ(read_compact_u16(buffer, offset), value);
    ASSERT_EQ(buffer[offset], 0xbb);
  }
}

TEST(CompactU16, RejectsTruncatedOverlongAndNonCanonicalEncodings) {
  // One value has one accepted encoding. Were 80 00 read as 0, writing it back would give 00, and
  // a parsed transaction could no longer reproduce its input.
  const std::vector<std::vector<std::uint8_t>> rejected = {
      {},                        // nothing to read
      {0x80},                    // continuation without a next byte
      {0xff, 0xff},              // same, two bytes in
      {0x80, 0x00},              // 0 written in two bytes
      {0xff, 0x00},              // 0x7f written in two bytes
      {0x80, 0x80, 0x00},        // 0 written in three bytes
      {0xff, 0xff, 0x04},        // 0x1ffff
      {0x80, 0x80, 0x80, 0x01},  // a fourth byte
  };
  for (const auto& bytes : rejected) {
    std::size_t offset = 0;
    EXPECT_THROW(read_compact_u16(bytes, offset), std::invalid_argument) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
}  // namespace krv::solana
