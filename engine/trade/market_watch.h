#pragma once
// The markets the engine follows between its price passes: trading says which mints it
// holds, and whatever feeds are set up (the node's account notifications for each
// token's bonding curve, the trade stream with a key) follow them.

#include <string>

namespace krv {

class MarketWatch {
 public:
  virtual ~MarketWatch() = default;
  // Follows `mint` from now on; following a mint twice follows it once.
  virtual void watch(const std::string& mint) = 0;
  virtual void unwatch(const std::string& mint) = 0;
  // Whether each trade of a held token comes from the trade stream (a key is set).
  virtual bool sees_trades() const = 0;
};

}  // namespace krv
