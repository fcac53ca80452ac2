#include "engine/solana/trade_instructions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "engine/solana/base58.h"
#include "engine/solana/idl_instructions.h"
#include "engine/solana/jupiter_route.h"
#include "engine/solana/programs.h"

namespace krv::solana {
namespace {

// Every instruction of the pump program's IDL (@pump-fun/pump-sdk 2.0.0, src/idl/pump.json).
constexpr IdlInstruction kPumpInstructions[] = {
    {"add_quote_control_mint", {2, 14, 61, 138, 170, 142, 14, 95}},
    {"add_quote_mint", {111, 121, 21, 56, 40, 24, 94, 209}},
    {"admin_cto", {125, 126, 214, 134, 77, 229, 188, 89}},
    {"admin_set_idl_authority", {8, 217, 96, 231, 144, 104, 192, 5}},
    {"admin_update_token_incentives", {209, 11, 115, 87, 213, 23, 124, 204}},
    {"buy", {102, 6, 61, 18, 1, 218, 235, 234}},
    {"buy_exact_quote_in_v2", {194, 171, 28, 70, 104, 77, 91, 47}},
    {"buy_exact_sol_in", {56, 252, 116, 8, 158, 223, 205, 95}},
    {"buy_v2", {184, 23, 238, 97, 103, 197, 211, 61}},
    {"claim_cashback", {37, 58, 35, 126, 190, 53, 228, 197}},
    {"claim_cashback_v2", {122, 243, 204, 65, 94, 116, 29, 55}},
    {"claim_token_incentives", {16, 4, 71, 28, 204, 1, 40, 27}},
    {"close_user_volume_accumulator", {249, 69, 164, 218, 150, 103, 84, 138}},
    {"collect_creator_fee", {20, 22, 86, 123, 198, 28, 219, 132}},
    {"collect_creator_fee_v2", {207, 17, 138, 242, 4, 34, 19, 56}},
    {"create", {24, 30, 200, 40, 5, 28, 7, 119}},
    {"create_v2", {214, 144, 76, 236, 95, 139, 49, 180}},
    {"distribute_creator_fees", {165, 114, 103, 0, 121, 206, 247, 81}},
    {"distribute_creator_fees_v2", {255, 203, 19, 79, 244, 68, 8, 159}},
    {"distribute_fee_to_holders", {98, 54, 145, 97, 2, 70, 173, 43}},
    {"extend_account", {234, 102, 194, 203, 150, 72, 62, 229}},
    {"get_minimum_distributable_fee", {117, 225, 127, 202, 134, 95, 68, 35}},
    {"init_user_volume_accumulator", {94, 6, 202, 115, 255, 96, 232, 183}},
    {"initialize", {175, 175, 109, 31, 13, 152, 155, 237}},
    {"initialize_quote_control", {239, 73, 245, 173, 209, 177, 84, 66}},
    {"migrate", {155, 234, 231, 146, 236, 158, 162, 30}},
    {"migrate_bonding_curve_creator", {87, 124, 52, 191, 52, 38, 214, 232}},
    {"migrate_v2", {187, 203, 18, 31, 206, 237, 254, 41}},
    {"remove_quote_control_mint", {223, 7, 253, 26, 81, 165, 218, 166}},
    {"remove_quote_mint", {177, 65, 223, 38, 88, 209, 158, 155}},
    {"sell", {51, 230, 133, 164, 1, 127, 131, 173}},
    {"sell_v2", {93, 246, 130, 60, 231, 233, 64, 178}},
    {"set_creator", {254, 148, 255, 112, 207, 142, 170, 165}},
    {"set_mayhem_virtual_params", {61, 169, 188, 191, 153, 149, 42, 97}},
    {"set_metaplex_creator", {138, 96, 174, 217, 48, 85, 197, 246}},
    {"set_params", {27, 234, 178, 52, 147, 2, 187, 141}},
    {"set_quote_control_admin", {62, 79, 161, 211, 165, 170, 214, 210}},
    {"set_reserved_fee_recipients", {111, 172, 162, 232, 114, 89, 213, 142}},
    {"set_virtual_quote_reserves", {101, 135, 191, 104, 9, 88, 20, 96}},
    {"sync_user_volume_accumulator", {86, 31, 192, 87, 163, 87, 79, 238}},
    {"toggle_cashback_enabled", {115, 103, 224, 255, 189, 89, 86, 195}},
    {"toggle_create_v2", {28, 255, 230, 240, 172, 107, 203, 171}},
    {"toggle_mayhem_mode", {1, 9, 111, 208, 100, 31, 255, 163}},
    {"update_buyback_config", {251, 224, 171, 146, 160, 26, 113, 233}},
    {"update_creator_fee_config", {61, 175, 160, 249, 66, 66, 136, 175}},
    {"update_global_authority", {227, 181, 74, 196, 208, 21, 97, 213}},
    {"update_holder_reward_config", {225, 252, 66, 4, 199, 35, 236, 16}},
};

// Every instruction of the pump AMM's IDL (@pump-fun/pump-sdk 2.0.0, src/idl/pump_amm.json).
constexpr IdlInstruction kPumpAmmInstructions[] = {
    {"admin_cto_pool", {45, 61, 165, 151, 104, 0, 49, 189}},
    {"admin_update_token_incentives", {209, 11, 115, 87, 213, 23, 124, 204}},
    {"boost_buy_and_burn", {105, 68, 6, 175, 0, 7, 35, 162}},
    {"buy", {102, 6, 61, 18, 1, 218, 235, 234}},
    {"buy_exact_quote_in", {198, 46, 21, 82, 180, 217, 232, 112}},
    {"claim_cashback", {37, 58, 35, 126, 190, 53, 228, 197}},
    {"claim_token_incentives", {16, 4, 71, 28, 204, 1, 40, 27}},
    {"close_user_volume_accumulator", {249, 69, 164, 218, 150, 103, 84, 138}},
    {"collect_coin_creator_fee", {160, 57, 89, 42, 181, 139, 43, 66}},
    {"create_config", {201, 207, 243, 114, 75, 111, 47, 189}},
    {"create_pool", {233, 146, 209, 142, 207, 104, 64, 188}},
    {"deposit", {242, 35, 198, 137, 82, 225, 242, 182}},
    {"disable", {185, 173, 187, 90, 216, 15, 238, 233}},
    {"extend_account", {234, 102, 194, 203, 150, 72, 62, 229}},
    {"init_boost", {140, 233, 33, 94, 132, 90, 194, 143}},
    {"init_user_volume_accumulator", {94, 6, 202, 115, 255, 96, 232, 183}},
    {"migrate_pool_coin_creator", {208, 8, 159, 4, 74, 175, 16, 58}},
    {"sell", {51, 230, 133, 164, 1, 127, 131, 173}},
    {"set_boost_authority", {227, 149, 76, 42, 130, 39, 234, 205}},
    {"set_coin_creator", {210, 149, 128, 45, 188, 58, 78, 175}},
    {"set_reserved_fee_recipients", {111, 172, 162, 232, 114, 89, 213, 142}},
    {"sync_user_volume_accumulator", {86, 31, 192, 87, 163, 87, 79, 238}},
    {"toggle_boost", {117, 161, 160, 74, 223, 137, 118, 99}},
    {"toggle_cashback_enabled", {115, 103, 224, 255, 189, 89, 86, 195}},
    {"toggle_mayhem_mode", {1, 9, 111, 208, 100, 31, 255, 163}},
    {"transfer_creator_fees_to_pump", {139, 52, 134, 85, 228, 229, 108, 241}},
    {"transfer_creator_fees_to_pump_v2", {1, 33, 78, 185, 33, 67, 44, 92}},
    {"update_admin", {161, 176, 40, 213, 60, 184, 179, 228}},
    {"update_buyback_config", {251, 224, 171, 146, 160, 26, 113, 233}},
    {"update_creator_fee_config", {61, 175, 160, 249, 66, 66, 136, 175}},
    {"update_fee_config", {104, 184, 103, 242, 88, 151, 107, 20}},
    {"withdraw", {183, 18, 70, 156, 148, 109, 161, 34}},
};

// Where an instruction's IDL puts the accounts a trade is judged by.
struct Roles {
  std::size_t mint;
  std::optional<std::size_t> quote_mint;
  std::size_t user;
  std::size_t user_token_account;
  std::optional<std::size_t> user_quote_account;

  std::size_t needed() const {
    return 1 + std::max({mint, quote_mint.value_or(0), user, user_token_account, user_quote_account.value_or(0)});
  }
};

constexpr Roles kLegacyRoles{.mint = 2, .quote_mint = {}, .user = 6, .user_token_account = 5, .user_quote_account = {}};
constexpr Roles kV2Roles{.mint = 1, .quote_mint = 2, .user = 13, .user_token_account = 14, .user_quote_account = 15};
constexpr Roles kAmmRoles{.mint = 3, .quote_mint = 4, .user = 1, .user_token_account = 5, .user_quote_account = 6};

// A trade form: two u64 arguments, then, for some buys, track_volume (an OptionBool, one
// byte) that older transactions do not carry. The exact-in buys name the quote first.
struct TradeForm {
  std::string_view name;
  TradeDirection direction;
  bool exact_quote_in;
  bool track_volume;
  Roles roles;
};

constexpr std::size_t kTwoAmounts = 8 + 8 + 8;

constexpr TradeForm kPumpTrades[] = {
    {"buy", TradeDirection::Buy, false, true, kLegacyRoles},
    {"buy_exact_sol_in", TradeDirection::Buy, true, true, kLegacyRoles},
    {"sell", TradeDirection::Sell, false, false, kLegacyRoles},
    {"buy_v2", TradeDirection::Buy, false, false, kV2Roles},
    {"buy_exact_quote_in_v2", TradeDirection::Buy, true, false, kV2Roles},
    {"sell_v2", TradeDirection::Sell, false, false, kV2Roles},
};

constexpr TradeForm kPumpAmmTrades[] = {
    {"buy", TradeDirection::Buy, false, true, kAmmRoles},
    {"buy_exact_quote_in", TradeDirection::Buy, true, true, kAmmRoles},
    {"sell", TradeDirection::Sell, false, false, kAmmRoles},
};

struct TradingProgram {
  std::string_view label;    // as a message names it
  std::string_view program;  // CurveTrade::program
  std::span<const IdlInstruction> instructions;
  std::span<const TradeForm> trades;
};

constexpr TradingProgram kPump{"the pump program", "pump", kPumpInstructions, kPumpTrades};
constexpr TradingProgram kPumpAmm{"the pump AMM", "pump AMM", kPumpAmmInstructions, kPumpAmmTrades};

std::string discriminator_text(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
  return text + "]";
}

std::uint64_t u64_at(std::span<const std::uint8_t> data, std::size_t offset) {
  std::uint64_t value = 0;
  std::memcpy(&value, data.data() + offset, sizeof value);  // little-endian, as the chain writes it
  return value;
}

const TradeForm& trade_form(const TradingProgram& program, std::span<const std::uint8_t> data) {
  const std::string label(program.label);
  if (data.size() < idl_discriminator_size) {
    throw UnreadableTradeInstruction(label + "'s instruction has " + std::to_string(data.size()) +
                                     " bytes of data, fewer than a discriminator's 8");
  }
  const IdlInstruction* known = idl_instruction_of(program.instructions, data);
  if (!known) {
    throw UnreadableTradeInstruction(label + "'s instruction of discriminator " +
                                     discriminator_text(data.first(idl_discriminator_size)) + " is none its IDL names");
  }
  const auto form = std::find_if(program.trades.begin(), program.trades.end(),
                                 [&](const TradeForm& f) { return f.name == known->name; });
  if (form == program.trades.end()) {
    throw UnreadableTradeInstruction(label + "'s " + std::string(known->name) + ", which a trade does not use");
  }
  return *form;
}

std::optional<bool> read_track_volume(const TradingProgram& program, const TradeForm& form,
                                      std::span<const std::uint8_t> data) {
  const std::string name = std::string(program.label) + "'s " + std::string(form.name);
  const bool fits = data.size() == kTwoAmounts || (form.track_volume && data.size() == kTwoAmounts + 1);
  if (!fits) {
    throw UnreadableTradeInstruction(
        name + " has " + std::to_string(data.size()) + " bytes of data where its IDL lays out " +
        (form.track_volume
             ? std::to_string(kTwoAmounts + 1) + " (" + std::to_string(kTwoAmounts) + " without track_volume)"
             : std::to_string(kTwoAmounts)));
  }
  if (data.size() == kTwoAmounts) return std::nullopt;
  const std::uint8_t flag = data[kTwoAmounts];
  // Borsh writes a bool as 0 or 1 and the program refuses anything else.
  if (flag > 1) throw UnreadableTradeInstruction(name + "'s track_volume is " + std::to_string(flag) + ", no bool");
  return flag == 1;
}

CurveTrade read_curve_trade(const TradingProgram& program, std::span<const std::uint8_t> data,
                            std::span<const PublicKey> accounts) {
  const TradeForm& form = trade_form(program, data);
  CurveTrade trade;
  trade.program = program.program;
  trade.name = form.name;
  trade.track_volume = read_track_volume(program, form, data);
  const Roles& roles = form.roles;
  if (accounts.size() < roles.needed()) {
    throw UnreadableTradeInstruction(std::string(program.label) + "'s " + trade.name + " names " +
                                     std::to_string(accounts.size()) + " accounts, fewer than the " +
                                     std::to_string(roles.needed()) + " its trade is read by");
  }
  trade.direction = form.direction;
  trade.exact_quote_in = form.exact_quote_in;
  const std::uint64_t first = u64_at(data, 8);
  const std::uint64_t second = u64_at(data, 16);
  trade.tokens = form.exact_quote_in ? second : first;
  trade.quote = form.exact_quote_in ? first : second;
  trade.mint = accounts[roles.mint];
  if (roles.quote_mint) trade.quote_mint = accounts[*roles.quote_mint];
  trade.user = accounts[roles.user];
  trade.user_token_account = accounts[roles.user_token_account];
  if (roles.user_quote_account) trade.user_quote_account = accounts[*roles.user_quote_account];
  return trade;
}

const PublicKey& pump_program() {
  static const PublicKey key = public_key_from_base58(pump_program_id);
  return key;
}

const PublicKey& pump_amm_program() {
  static const PublicKey key = public_key_from_base58(pump_amm_program_id);
  return key;
}

const PublicKey& jupiter_program() {
  static const PublicKey key = public_key_from_base58(jupiter_aggregator_program_id);
  return key;
}

}  // namespace

bool is_trading_program(const PublicKey& program) {
  return program == pump_program() || program == pump_amm_program() || program == jupiter_program();
}

TradeInstruction read_trade_instruction(const PublicKey& program, std::span<const std::uint8_t> data,
                                        std::span<const PublicKey> accounts) {
  if (program == pump_program()) return read_curve_trade(kPump, data, accounts);
  if (program == pump_amm_program()) return read_curve_trade(kPumpAmm, data, accounts);
  if (program == jupiter_program()) return read_jupiter_route(data, accounts);
  throw std::invalid_argument("the program " + base58_encode(program) + " is none whose trades are read here");
}

std::vector<std::uint8_t> sale_with_floor(const PublicKey& program, std::span<const std::uint8_t> data,
                                          std::uint64_t least_quote_out) {
  const TradingProgram* trading = program == pump_program() ? &kPump : program == pump_amm_program() ? &kPumpAmm : nullptr;
  if (!trading) throw UnreadableTradeInstruction("only a pump or pump AMM sale has a floor written here");
  const TradeForm& form = trade_form(*trading, data);
  read_track_volume(*trading, form, data);
  if (form.direction != TradeDirection::Sell)
    throw UnreadableTradeInstruction(std::string(trading->label) + "'s " + std::string(form.name) + " is no sale");
  std::vector<std::uint8_t> changed(data.begin(), data.end());
  std::memcpy(changed.data() + 16, &least_quote_out, sizeof least_quote_out);  // the second u64: the least out
  return changed;
}

}  // namespace krv::solana
