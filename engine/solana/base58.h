#pragma once
// Base58 lives in the config library, which the panel shares; the engine keeps its names.

#include "config/base58.h"

namespace krv::solana {

using krv::config::base58_decode;
using krv::config::base58_encode;
using krv::config::is_address;

}  // namespace krv::solana
