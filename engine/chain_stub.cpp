// TEMPORARY: stands in for the freeze-authority test until the chain unit is merged.
// Delete this file at that merge.
#include "engine/chain.h"

namespace krv {

__attribute__((weak)) boost::asio::awaitable<bool> check_freeze_authority(Engine&, const std::string&) {
  co_return false;
}

}  // namespace krv
