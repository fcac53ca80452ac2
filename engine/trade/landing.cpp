#include "engine/trade/landing.h"

#include <random>

#include "engine/base/log.h"
#include "engine/base/settings.h"
#include "engine/base/tasks.h"
#include "engine/services/block_engine.h"
#include "engine/solana/instructions.h"
#include "engine/solana/message_edit.h"
#include "engine/solana/programs.h"
#include "engine/solana/transaction.h"
#include "engine/trade/engine.h"
#include "engine/trade/trade_bounds.h"

namespace krv {

namespace asio = boost::asio;


std::optional<Tip> trade_tip(const Engine& e) {
  const std::uint64_t lamports = route_tip_lamports(e.settings);
  if (lamports == 0 || !e.block_engine) return std::nullopt;
  static std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> any(0, solana::jito_tip_accounts.size() - 1);
  return Tip{solana::public_key_from_base58(solana::jito_tip_accounts[any(pick)]), lamports};
}

solana::Transaction with_tip(const solana::Transaction& tx, const solana::PublicKey& wallet, const Tip& tip) {
  return solana::with_appended_instruction(tx, solana::system_transfer(wallet, tip.account, tip.lamports));
}

namespace {

asio::awaitable<void> send_to_block_engine(Engine& e, std::vector<std::uint8_t> wire) {
  BlockEngine& route = *e.block_engine;
  try {
    const std::string signature = co_await route.send(std::move(wire));
    e.log.info("[JITO] The block engine took tx " + signature);
  } catch (const std::exception& ex) {
    if (is_cancellation(ex)) throw;
    e.log.warning(std::string("[JITO] Not sent to the block engine (") + ex.what() + ") – the node carries it");
  }
}

}  // namespace

void send_beside(Engine& e, std::vector<std::uint8_t> wire) {
  if (!e.block_engine) return;
  e.tasks.spawn(send_to_block_engine(e, std::move(wire)));
}

}  // namespace krv
