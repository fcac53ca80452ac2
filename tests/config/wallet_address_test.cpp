/*
 * Checks wallet_address on a 64-byte key pair written as base58 or as a JSON array of numbers, and
 * on text that is neither. The good key and its address are constants shared by both tests. The
 * second test builds most of its bad inputs by cutting and splicing those constants, so each
 * differs from a valid key in one respect.
 */
#include "config/wallet_address.h"

#include <gtest/gtest.h>

#include <string>

namespace krv::config {
namespace {

// The key pair of the seed 1, 2, …, 32, as @solana/web3.js makes and writes it.
constexpr const char* kSecretBase58 =
    "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEsd";
// The last 32 numbers, from 121 on, are the public half that kAddress encodes. The splices below
// count on the text starting with "[1,".
constexpr const char* kSecretArray =
    "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,121,181,86,46,143,"
    "230,84,249,64,120,177,18,232,169,139,167,144,31,133,58,230,149,190,215,224,227,145,11,173,4,150,100]";
constexpr const char* kAddress = "9C6hybhQ6Aycep9jaUnP6uL9ZYvDjUp1aSkFWPUFJtpj";

TEST(WalletAddress, BothWrittenFormsGiveThePublicHalf) {
  const std::string spaced_array =
      " \n[ 1, 2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,121,181,86,46,"
      "143,230,84,249,64,120,177,18,232,169,139,167,144,31,133,58,230,149,190,215,224,227,145,11,173,4,150,\t100 ]\n";
  for (const std::string& key : {std::string(kSecretBase58), std::string(kSecretArray),
                                 "  " + std::string(kSecretBase58) + "\n", spaced_array})
    EXPECT_EQ(wallet_address(key), std::optional<std::string>(kAddress)) << key;
  // Leading zero bytes are leading '1's on both sides.
  EXPECT_EQ(wallet_address(std::string(64, '1')), std::optional<std::string>(std::string(32, '1')));
}

TEST(WalletAddress, NothingForTextThatIsNotA64ByteKey) {
  const std::string array(kSecretArray);
  const std::string base58(kSecretBase58);
  // substr(2) drops "[1", so "[256" replaces the first number and the count stays 64. substr(1)
  // drops only the bracket, so "[1," adds a number and makes 65.
  const std::string cases[] = {
      "",
      "   ",
      base58.substr(0, 44),           // 32 bytes: a seed, whose address needs ed25519
      "z" + base58,                   // 65 bytes
      base58.substr(0, 40) + "0" + base58.substr(41),  // '0' is outside the alphabet
      base58.substr(0, 40) + " " + base58.substr(41),
      std::string(1000, '2'),
      "[]",
      "[1,2,3]",
      array.substr(0, array.size() - 1),                     // unclosed
      "[1," + array.substr(1),                               // 65 numbers
      "[256" + array.substr(2),                              // out of range
      "[01" + array.substr(2),                               // a leading zero
      "[-1" + array.substr(2),
      "[1.0" + array.substr(2),
      "[\"1\"" + array.substr(2),
      array.substr(0, array.size() - 1) + ",]",              // trailing comma
      array + "x",
      "{\"key\": " + array + "}",
  };
  for (const std::string& key : cases) EXPECT_EQ(wallet_address(key), std::nullopt) << key;
}

}  // namespace
}  // namespace krv::config
