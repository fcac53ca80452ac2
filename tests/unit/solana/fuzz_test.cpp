// Deterministic mutation fuzzing of the decoders: whatever the bytes, parsing
// either yields a consistent transaction or throws TransactionError. The loop
// count is fixed, so a run takes the same (short) work every time.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/base64.h"
#include "engine/solana/compact_u16.h"
#include "engine/solana/transaction.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives the transaction parser with two kinds of hostile input, mutated fixtures and purely
// random bytes, and checks base58 with generated strings. Fixture transactions are decoded into a
// corpus, a seeded Mutator damages a copy of one per iteration, and the result goes to
// Transaction::parse. Whatever parses must pass expect_consistent, and a TransactionError counts
// as a proper refusal. Every generator has a fixed seed, so a reported iteration can be
// reproduced, but only while the order of random draws stays the same.
std::vector<Bytes> seed_corpus() {
  std::vector<Bytes> corpus;
  for (const auto& entry : testing::fixtures().at("transactions")) {
    for (const char* field : {"unsigned_base64", "wallet_signed_base64"}) {
      corpus.push_back(base64_decode(entry.at(field).get<std::string>()));
    }
  }
  return corpus;
}

class Mutator {
 public:
  explicit Mutator(std::uint32_t seed) : random_(seed) {}

  // Takes its argument by value so the corpus entry stays intact for later iterations. One to four
  // mutations are stacked, so a later one may meet a buffer that an earlier one emptied.
  Bytes mutate(Bytes bytes) {
    const int rounds = 1 + static_cast<int>(below(4));
    for (int i = 0; i < rounds; ++i) mutate_once(bytes);
    return bytes;
  }

 private:
  // Returns a value below the bound, or 0 for a zero bound, where the modulo would be undefined.
  // Plain modulo also keeps the results identical across standard libraries, which the standard
  // distributions do not promise.
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : random_() % bound; }
  std::uint8_t any_byte() { return static_cast<std::uint8_t>(random_()); }

  // Lengths near the encoding's boundaries are where readers go wrong.
  std::uint16_t interesting_length() {
    // The encoding grows to two bytes between 0x7f and 0x80, and to three between 0x3fff and
    // 0x4000.
    static constexpr std::uint16_t edges[] = {0, 1, 2, 3, 31, 32, 33, 63, 64, 65, 0x7f, 0x80, 0xff, 0x100, 0x3fff, 0x4000, 0xffff};
    if (below(2) == 0) return edges[below(std::size(edges))];
    return static_cast<std::uint16_t>(below(0x10000));
  }

  Bytes compact_bytes() {
    Bytes encoded;
    if (below(4) == 0) {
      // Raw continuation patterns, including overlong and non-canonical ones.
      const std::size_t length = 1 + below(4);
      // Every byte but the last has its continuation bit forced on. The last is left random, so a
      // sequence may also end while still promising another byte.
      for (std::size_t i = 0; i < length; ++i) encoded.push_back(static_cast<std::uint8_t>(any_byte() | (i + 1 < length ? 0x80 : 0)));
      return encoded;
    }
    append_compact_u16(encoded, interesting_length());
    return encoded;
  }

  void mutate_once(Bytes& bytes) {
    // Ranges from 0 to the size inclusive, so insertions can land at the very end. Code that reads
    // or erases at this position must allow for nothing being there.
    const std::size_t at = below(bytes.size() + 1);
    switch (below(7)) {
      case 0:
        if (!bytes.empty()) bytes[below(bytes.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (!bytes.empty()) bytes[below(bytes.size())] = any_byte();
        break;
      case 2:
        // Only ever shortens: the new size lies between 0 and the current one.
        bytes.resize(below(bytes.size() + 1));
        break;
      case 3: {
        Bytes inserted(1 + below(8));
        for (auto& b : inserted) b = any_byte();
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
        break;
      }
      case 4: {
        // Clipped to what remains after the position: with 10 bytes and position 8, at most 2 are
        // erased, and at position 10 none are.
        const std::size_t count = std::min(bytes.size() - std::min(at, bytes.size()), 1 + below(40));
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
        break;
      }
      case 5: {
        // Overwrite with a length prefix, replacing as many bytes as it takes.
        const Bytes encoded = compact_bytes();
        // Near the end fewer bytes are replaced than inserted, so the buffer grows: with 10 bytes,
        // position 9 and a three-byte prefix, one goes and three come, leaving 12.
        const std::size_t replaced = std::min(encoded.size(), bytes.size() - at);
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + replaced));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), encoded.begin(), encoded.end());
        break;
      }
      default: {
        // Repeat a chunk elsewhere, as a confused writer of counts would.
        if (bytes.empty()) break;
        const std::size_t from = below(bytes.size());
        const std::size_t count = std::min(bytes.size() - from, 1 + below(70));
        // Copied out first, because inserting a vector's own range into itself is undefined
        // behaviour.
        const Bytes chunk(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
        break;
      }
    }
  }

  std::mt19937 random_;
};

// What an accepted transaction must satisfy, however it was produced.
void expect_consistent(const Transaction& tx, const Bytes& wire) {
  // Byte-for-byte equality means the parser may not ignore trailing bytes or accept a second
  // spelling of a length.
  ASSERT_EQ(tx.serialize(), wire);
  ASSERT_LE(wire.size(), max_transaction_size);
  ASSERT_EQ(tx.signatures().size(), tx.required_signatures());
  ASSERT_GE(tx.required_signatures(), 1u);
  // Instruction accounts index the static keys followed by the looked-up addresses: 5 keys plus a
  // lookup of 2 writable and 1 readonly allow indexes 0 to 7. The program itself must be among the
  // static keys.
  std::size_t total = tx.account_keys().size();
  for (const auto& lookup : tx.address_table_lookups()) total += lookup.writable_indexes.size() + lookup.readonly_indexes.size();
  for (const auto& instruction : tx.instructions()) {
    ASSERT_LT(instruction.program_id_index, tx.account_keys().size());
    for (const auto index : instruction.account_indexes) ASSERT_LT(index, total);
  }
  // Signers occupy the first key slots, in signature order. Two equal signer keys would fail here,
  // since one key cannot map to both positions.
  for (std::size_t i = 0; i < tx.required_signatures(); ++i) ASSERT_EQ(tx.signer_index(tx.account_keys()[i]), i);
}

TEST(TransactionFuzz, MutatedFixturesParseConsistentlyOrThrowTransactionError) {
  const auto corpus = seed_corpus();
  Mutator mutator(20240611);
  constexpr int iterations = 100000;
  int accepted = 0;
  for (int i = 0; i < iterations; ++i) {
    // Cycles through the corpus so each seed gets a near-equal share of iterations; the modulo
    // needs at least one fixture.
    const Bytes wire = mutator.mutate(corpus[static_cast<std::size_t>(i) % corpus.size()]);
    try {
      const auto tx = Transaction::parse(wire);
      ++accepted;
      expect_consistent(tx, wire);
    } catch (const TransactionError&) {
    } catch (const std::exception& error) {
      FAIL() << "iteration " << i << " threw " << typeid(error).name() << ": " << error.what();
    }
    // Stops the loop after a failed check in the helper and adds the iteration number to the
    // report.
    if (::testing::Test::HasFatalFailure()) FAIL() << "iteration " << i;
  }
  // Some mutants (a flipped data or key byte) stay valid; none would mean the
  // accepting path went unexercised.
  EXPECT_GT(accepted, 0);
}

TEST(TransactionFuzz, RandomBytesNeverCrashTheReader) {
  std::mt19937 random(99);
  for (int i = 0; i < 20000; ++i) {
    Bytes wire(random() % 1300);
    for (auto& b : wire) b = static_cast<std::uint8_t>(random());
    if (!wire.empty()) wire[0] = static_cast<std::uint8_t>(random() % 4);  // plausible signature counts
    try {
      // Any other exception type escapes the loop, and GoogleTest reports it as a failure.
      expect_consistent(Transaction::parse(wire), wire);
    } catch (const TransactionError&) {
    }
  }
}

TEST(Base58Fuzz, EveryAlphabetStringRoundTripsAndAnyOtherCharacterIsRejected) {
  static constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::mt19937 random(5);
  for (int i = 0; i < 3000; ++i) {
    std::string text(random() % 60, '1');
    // Mostly '1' at the front, so leading zero bytes get exercised.
    for (std::size_t j = 0; j < text.size(); ++j) {
      if (random() % 3 != 0 || j > 3) text[j] = alphabet[random() % alphabet.size()];
    }
    ASSERT_EQ(base58_encode(base58_decode(text)), text);
    // An empty string has no position to corrupt, and the modulo by its size below would divide by
    // zero.
    if (text.empty()) continue;
    std::string bad = text;
    char c;
    // Redraws until the character is outside the alphabet. 198 of the 256 byte values qualify, so
    // this ends quickly.
    do c = static_cast<char>(random()); while (alphabet.find(c) != std::string_view::npos);
    bad[random() % bad.size()] = c;
    ASSERT_THROW(base58_decode(bad), std::invalid_argument);
  }
}

}  // namespace
}  // namespace krv::solana
