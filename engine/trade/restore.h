#pragma once
// What a start takes back from the journal: every buy and sale left pending by a
// stop is settled by its status on chain, then each open position is watched again.

#include <boost/asio/awaitable.hpp>
#include <string>

namespace krv {

struct Engine;

// Runs before any token is bought or any position priced. Live, a position whose
// wallet holds none of its token any more is closed with a record.
boost::asio::awaitable<void> restore_from_journal(Engine& engine);

// "2026-12-17 10:04:05 UTC" for seconds since the epoch.
std::string utc_time_text(double seconds);

}  // namespace krv
