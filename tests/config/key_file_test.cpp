#include "config/key_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/wallet_address.h"

namespace krv::config {
namespace {

// The key pair of the seed 1, 2, …, 32, as solana-keygen writes it, and its address.
constexpr const char* kSecretArray =
    "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,121,181,86,46,143,"
    "230,84,249,64,120,177,18,232,169,139,167,144,31,133,58,230,149,190,215,224,227,145,11,173,4,150,100]";
constexpr const char* kSecretBase58 =
    "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSdZd8hbDHTd21as7EAsg7ypityqfsw2pMQKJcVDVcAEsd";
constexpr const char* kAddress = "9C6hybhQ6Aycep9jaUnP6uL9ZYvDjUp1aSkFWPUFJtpj";

class KeyFileTest : public ::testing::Test {
 protected:
  KeyFileTest() {
    char name[] = "/tmp/krv-key-file-XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~KeyFileTest() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(KeyFileTest, ReadsSolanaKeygensArrayWithItsMode) {
  const KeyFile file = read_key_file(write("id.json", std::string("\n ") + kSecretArray + "\n", 0640));
  EXPECT_EQ(file.problem, "");
  EXPECT_EQ(file.text, kSecretArray);
  EXPECT_EQ(wallet_address(file.text), std::optional<std::string>(kAddress));
  EXPECT_EQ(file.mode, 0640u);
}

// Each problem follows the file's name in a record; none shows a byte of the key.
TEST_F(KeyFileTest, EveryOtherFileIsNamedWithItsProblem) {
  const std::string array(kSecretArray);
  const std::string not_a_key = "is not a solana-keygen key file (a JSON array of 64 numbers)";
  std::filesystem::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    std::string path;
    std::string problem;
  } cases[] = {
      {"missing", (dir_ / "missing.json").string(), "cannot be read: No such file or directory"},
      {"a folder", (dir_ / "folder").string(), "is not a file"},
      {"empty", write("empty.json", ""), not_a_key},
      {"base58 text, another tool's form", write("base58.json", kSecretBase58), not_a_key},
      {"63 numbers", write("short.json", "[" + array.substr(array.find(',') + 1)), not_a_key},
      {"a JSON object", write("object.json", R"({"secret": [1, 2, 3]})"), not_a_key},
      {"far too large", write("large.json", array + std::string(5000, ' ')), "is too large to be a key file"},
  };
  for (const auto& c : cases) {
    const KeyFile file = read_key_file(c.path);
    EXPECT_EQ(file.problem, c.problem) << c.name;
    EXPECT_EQ(file.text, "") << c.name;
    EXPECT_EQ(file.problem.find("121"), std::string::npos) << c.name;
  }
}

TEST_F(KeyFileTest, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_key_file(fifo).problem, "is not a file");
}

}  // namespace
}  // namespace krv::config
