#include "config/base58.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace krv::config {
namespace {

constexpr std::string_view alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<std::int8_t, 256> make_digit_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto digit_table = make_digit_table();

// Wipes a scratch buffer however the function leaves (return or throw). Written
// through a volatile pointer so the compiler cannot drop the stores as dead.
struct ScratchWiper {
  std::vector<std::uint8_t>& buffer;
  ~ScratchWiper() {
    volatile std::uint8_t* p = buffer.data();
    for (std::size_t i = 0; i < buffer.size(); ++i) p[i] = 0;
  }
};

template <typename Sequence>
std::size_t count_leading(const Sequence& items, typename Sequence::value_type value) {
  std::size_t count = 0;
  while (count < items.size() && items[count] == value) ++count;
  return count;
}

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t zeros = count_leading(bytes, std::uint8_t{0});
  // log(256)/log(58) ~= 1.366: an upper bound on the digits needed.
  std::vector<std::uint8_t> digits((bytes.size() - zeros) * 138 / 100 + 1);
  std::size_t used = 0;  // digits in use, counted from the end
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    std::size_t j = 0;
    for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
      carry += 256u * *it;
      *it = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    used = j;
  }
  std::string text(zeros, '1');
  text.reserve(zeros + used);
  for (std::size_t i = digits.size() - used; i < digits.size(); ++i) text.push_back(alphabet[digits[i]]);
  return text;
}

std::vector<std::uint8_t> base58_decode(std::string_view text) {
  const std::size_t ones = count_leading(text, '1');
  // log(58)/log(256) ~= 0.733: an upper bound on the bytes needed.
  std::vector<std::uint8_t> scratch((text.size() - ones) * 733 / 1000 + 1);
  ScratchWiper wiper{scratch};
  std::size_t used = 0;  // bytes in use, counted from the end
  for (std::size_t i = ones; i < text.size(); ++i) {
    const int digit = digit_table[static_cast<unsigned char>(text[i])];
    if (digit < 0) throw std::invalid_argument("invalid base58 character");
    unsigned carry = static_cast<unsigned>(digit);
    std::size_t j = 0;
    for (auto it = scratch.rbegin(); (carry != 0 || j < used) && it != scratch.rend(); ++it, ++j) {
      carry += 58u * *it;
      *it = static_cast<std::uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    used = j;
  }
  // Sized once, so no reallocation leaves a stray copy behind.
  std::vector<std::uint8_t> bytes(ones + used, 0);
  std::copy(scratch.end() - static_cast<std::ptrdiff_t>(used), scratch.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(ones));
  return bytes;
}

bool is_address(std::string_view text) {
  // 32 bytes take 32 to 44 digits; checking first keeps a huge text from a long decode.
  if (text.size() < 32 || text.size() > 44) return false;
  try {
    return base58_decode(text).size() == 32;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

}  // namespace krv::config
