#include "engine/solana/pump_fees.h"

namespace krv::solana {}  // namespace krv::solana
