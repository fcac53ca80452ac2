#pragma once
// An Anchor program's instructions as its IDL names them: each name with its 8-byte
// discriminator (sha256("global:<name>")[0..8]), and the one a piece of instruction data
// begins with. Shared by the readers of the pump programs' and Jupiter's instructions.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace krv::solana {

inline constexpr std::size_t idl_discriminator_size = 8;

struct IdlInstruction {
  std::string_view name;
  std::array<std::uint8_t, idl_discriminator_size> discriminator;
};

// The instruction of `known` whose discriminator `data` begins with; null when it begins
// with none of them, or is too short to hold one.
inline const IdlInstruction* idl_instruction_of(std::span<const IdlInstruction> known, std::span<const std::uint8_t> data) {
  if (data.size() < idl_discriminator_size) return nullptr;
  const auto head = data.first(idl_discriminator_size);
  const auto found = std::find_if(known.begin(), known.end(), [&](const IdlInstruction& ix) {
    return std::equal(ix.discriminator.begin(), ix.discriminator.end(), head.begin());
  });
  return found == known.end() ? nullptr : &*found;
}

}  // namespace krv::solana
