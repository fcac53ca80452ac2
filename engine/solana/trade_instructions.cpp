#include "engine/solana/trade_instructions.h"

namespace krv::solana {}  // namespace krv::solana
