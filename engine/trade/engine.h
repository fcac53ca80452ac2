#pragma once
// The engine context: built once at start by the run layer and handed by reference
// to every trading job. It owns nothing; each member lives in the run layer.

#include "engine/base/settings.h"

namespace krv {

class Logger;
class Clock;
class TaskSet;
class Notices;
class DexScreener;
class Jupiter;
class TradeService;
class TradingState;
class Journal;
class MarketWatch;
class Recording;
class BlockEngine;
namespace solana {
class RpcClient;
}

struct Engine {
  const Settings& settings;  // tuned before the context is built, then read-only
  const EngineProfile* ENGINE;
  Logger& log;
  Clock& clock;
  TaskSet& tasks;
  Notices& notices;
  solana::RpcClient& client;  // `rpc` when set, else the default node
  DexScreener& dex;
  Jupiter& jupiter;
  TradeService& trade_service;
  TradingState& trading;  // stats, positions, trade_timestamps, the buy lock
  Journal& journal;       // every trade step, written before the engine acts on it
  MarketWatch& market_watch;  // the feeds that price held tokens on each trade
  Recording& recording;       // what the market showed, for replays (a no-op when `record` is off)
  BlockEngine* block_engine = nullptr;  // the second landing route (`jito_url`); null when off
};

}  // namespace krv
