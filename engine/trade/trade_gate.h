#pragma once
// Trade gating on the engine's clock: the UTC trading window and the hourly trade limit.

namespace krv {

struct Engine;

// Fewer buys than the hourly limit in the last 3600 seconds? Drops older entries.
bool can_trade_now(Engine& engine);
// Records a buy made now.
void register_trade(Engine& engine);
// Is the current UTC hour inside the trading window?
bool in_trading_session(const Engine& engine);

}  // namespace krv
