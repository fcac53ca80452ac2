// Key pairs against the web3.js wallet fixture and Node's ed25519.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "engine/solana/base58.h"
#include "engine/solana/keypair.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::fixtures;
using testing::from_hex;

std::string wallet_field(const char* name) { return fixtures().at("keypair").at(name).get<std::string>(); }

std::vector<std::uint8_t> wallet_secret_bytes() { return base58_decode(wallet_field("secret_base58")); }

std::vector<std::uint8_t> signature_bytes(const Signature& signature) { return {signature.begin(), signature.end()}; }

// True when the message shows any run of `window` consecutive characters of the secret.
bool leaks_secret(std::string_view message, std::string_view secret, std::size_t window = 6) {
  if (secret.empty()) return false;
  if (secret.size() < window) return message.find(secret) != std::string_view::npos;
  for (std::size_t i = 0; i + window <= secret.size(); ++i) {
    if (message.find(secret.substr(i, window)) != std::string_view::npos) return true;
  }
  return false;
}

TEST(Keypair, EveryAcceptedFormGivesTheWalletKeyAndSignatureOfTheReference) {
  const auto secret = wallet_secret_bytes();
  const std::vector<std::uint8_t> seed(secret.begin(), secret.begin() + 32);
  const std::string expected_key = wallet_field("public_key_base58");
  const auto message = from_hex(wallet_field("message_hex"));
  const auto expected_signature = from_hex(wallet_field("message_signature_hex"));

  std::vector<std::pair<std::string, Keypair>> readings;
  readings.emplace_back("base58 secret", Keypair::from_base58_secret(wallet_field("secret_base58")));
  readings.emplace_back("64 bytes", Keypair::from_bytes(secret));
  readings.emplace_back("32-byte seed", Keypair::from_bytes(seed));
  readings.emplace_back("JSON array", Keypair::from_json_array(wallet_field("secret_json")));
  readings.emplace_back("loaded base58", load_keypair_text(wallet_field("secret_base58")));
  readings.emplace_back("loaded seed", load_keypair_text(base58_encode(seed)));
  readings.emplace_back("loaded JSON", load_keypair_text("\n  " + wallet_field("secret_json") + "\n"));
  readings.emplace_back("loaded padded base58", load_keypair_text(" " + wallet_field("secret_base58") + "\r\n"));

  for (const auto& [form, keypair] : readings) {
    EXPECT_EQ(keypair.public_key_base58(), expected_key) << form;
    EXPECT_EQ(signature_bytes(keypair.sign(message)), expected_signature) << form;
  }
  EXPECT_EQ(seed, from_hex(wallet_field("seed_hex")));
}

TEST(Keypair, JsonArrayToleratesWhitespaceButNotOtherJson) {
  auto secret = wallet_secret_bytes();
  std::string spaced = "[\n";
  for (std::size_t i = 0; i < secret.size(); ++i) spaced += (i ? " ,\t" : "  ") + std::to_string(secret[i]);
  spaced += "\r\n]";
  EXPECT_EQ(Keypair::from_json_array(spaced).public_key_base58(), wallet_field("public_key_base58"));

  const std::string json = wallet_field("secret_json");
  const std::string body = json.substr(1, json.size() - 2);
  const std::vector<std::string> rejected = {
      "[" + body + ",1]",                 // 65 entries
      "[" + body.substr(body.find(',') + 1) + "]",  // 63 entries
      "[" + body + "",                    // unterminated
      "[" + body + "] x",                 // trailing text
      "[" + body + ",]",                  // trailing comma
      "[256," + body.substr(body.find(',') + 1) + "]",
      "[-1," + body.substr(body.find(',') + 1) + "]",
      "[1.5," + body.substr(body.find(',') + 1) + "]",
      "[007," + body.substr(body.find(',') + 1) + "]",
      "[\"101\"," + body.substr(body.find(',') + 1) + "]",
      "[]",
  };
  for (const auto& text : rejected) {
    EXPECT_THROW(Keypair::from_json_array(text), std::invalid_argument) << text.substr(0, 12);
  }
}

TEST(Keypair, RejectsAKeyPairWhosePublicHalfDoesNotMatchItsSeed) {
  auto secret = wallet_secret_bytes();
  secret[40] ^= 0x01;
  EXPECT_THROW(Keypair::from_bytes(secret), std::invalid_argument);
  EXPECT_THROW(Keypair::from_base58_secret(base58_encode(secret)), std::invalid_argument);
  EXPECT_THROW(load_keypair_text(base58_encode(secret)), std::invalid_argument);
}

TEST(Keypair, RejectsWrongLengths) {
  for (const std::size_t length : {0u, 31u, 33u, 63u, 65u}) {
    const std::vector<std::uint8_t> bytes(length, 7);
    EXPECT_THROW(Keypair::from_bytes(bytes), std::invalid_argument) << length;
    if (length != 0) {
      EXPECT_THROW(Keypair::from_base58_secret(base58_encode(bytes)), std::invalid_argument);
    }
  }
  // A seed alone is not the wallet export format.
  const auto secret = wallet_secret_bytes();
  EXPECT_THROW(Keypair::from_base58_secret(base58_encode(std::span(secret).first(32))), std::invalid_argument);
}

TEST(Keypair, LoadErrorsNeverShowTheKey) {
  const std::string secret = wallet_field("secret_base58");
  const std::string json = wallet_field("secret_json");
  auto mismatched = wallet_secret_bytes();
  mismatched[63] ^= 0x80;
  const std::vector<std::string> bad_keys = {
      secret.substr(0, 40) + "0" + secret.substr(41),  // invalid character
      secret + "2",                                    // 65 bytes
      secret.substr(0, 60),                            // neither 64 nor 32 bytes
      base58_encode(mismatched),
      json.substr(0, json.size() - 1) + ",9]",
      "[" + json.substr(json.find(',') + 1),
      "",
  };
  for (const auto& text : bad_keys) {
    try {
      load_keypair_text(text);
      ADD_FAILURE() << "accepted a bad key";
    } catch (const std::invalid_argument& error) {
      EXPECT_FALSE(leaks_secret(error.what(), text)) << error.what();
      EXPECT_NE(std::string(error.what()).find("private key"), std::string::npos) << error.what();
    }
  }
}

TEST(Keypair, MovingLeavesNoUsableSecretBehind) {
  Keypair original = Keypair::from_base58_secret(wallet_field("secret_base58"));
  Keypair moved = std::move(original);
  EXPECT_EQ(moved.public_key_base58(), wallet_field("public_key_base58"));
  EXPECT_EQ(original.public_key(), PublicKey{});  // NOLINT(bugprone-use-after-move): checks the wipe

  Keypair other = Keypair::generate();
  other = std::move(moved);
  EXPECT_EQ(other.public_key_base58(), wallet_field("public_key_base58"));
  EXPECT_EQ(moved.public_key(), PublicKey{});  // NOLINT(bugprone-use-after-move)
}

TEST(Keypair, GeneratedKeysAreFreshAndSignVerifiably) {
  const Keypair first = Keypair::generate();
  const Keypair second = Keypair::generate();
  EXPECT_NE(first.public_key(), second.public_key());
  const auto message = from_hex(wallet_field("message_hex"));
  const Signature signature = first.sign(message);
  EXPECT_EQ(crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                        first.public_key().data()),
            0);
}

TEST(PublicKeyText, AcceptsExactly32BytesOfBase58) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"11111111111111111111111111111111", true},             // system program
      {"So11111111111111111111111111111111111111112", true},  // wrapped SOL mint
      {"TokenkegQfeZyiNwAJbNbGKPFXCWuBvf9Ss623VQ5DA", true},
      {"CYqUmPZzeAqyHsWMgd5ntMPGuuWnbVgdKW6uP2eqvBqJ", true},
      {"1111111111111111111111111111111", false},   // 31 bytes
      {"111111111111111111111111111111111", false}, // 33 bytes
      {"So1111111111111111111111111111111111111111", false},
      {"So11111111111111111111111111111111111111112 ", false},
      {"So1111111111111111111111111111111111111111O", false},
      {"", false},
      {std::string(100, '2'), false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_public_key_text(text), valid) << text;
    if (valid) {
      EXPECT_EQ(base58_encode(public_key_from_base58(text)), text);
    } else {
      EXPECT_THROW(public_key_from_base58(text), std::invalid_argument) << text;
    }
  }
}

}  // namespace
}  // namespace krv::solana
