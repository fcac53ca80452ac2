#include "engine/solana/jupiter_route.h"

namespace krv::solana {}  // namespace krv::solana
