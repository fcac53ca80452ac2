// The pump program's and the pump AMM's trade instructions, read as the chain holds a trade
// to them. The instructions are the owner's SDK's own (tests/fixtures/pump/vectors.json:
// @pump-fun/pump-sdk 2.0.0's builders and Anchor coders over its IDLs), the names and
// discriminators of every other instruction are its IDLs', and two are real mainnet
// instructions (tests/fixtures/real/buy_ix.json, sell_ix.json: sevenlabs-hq/carbon's test
// fixtures, MIT, LICENSE-carbon beside them).

#include "engine/solana/trade_instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/solana/programs.h"
#include "unit/solana/pump_vectors.h"
#include "unit/solana/solana_fixtures.h"

namespace krv::solana {
namespace {

using testing::from_hex;
using ::testing::HasSubstr;
using testing::keys;
using testing::pump_vectors;
using testing::u64;

struct Instruction {
  std::string label;
  PublicKey program;
  std::vector<std::uint8_t> data;
  std::vector<PublicKey> accounts;
};

Instruction instruction_from(const nlohmann::json& v) {
  return {v.at("label").get<std::string>(), public_key_from_base58(v.at("program_id").get<std::string>()),
          from_hex(v.at("data_hex").get<std::string>()), keys(v.at("accounts"))};
}

std::vector<Instruction> sdk_instructions() {
  std::vector<Instruction> out;
  for (const auto& v : pump_vectors().at("instructions")) out.push_back(instruction_from(v));
  return out;
}

CurveTrade read_curve_trade(const Instruction& ix, std::span<const PublicKey> accounts) {
  return std::get<CurveTrade>(read_trade_instruction(ix.program, ix.data, accounts));
}

// The message of what reading throws, or "" when it reads.
std::string refusal(const PublicKey& program, std::span<const std::uint8_t> data, std::span<const PublicKey> accounts) {
  try {
    read_trade_instruction(program, data, accounts);
  } catch (const UnreadableTradeInstruction& e) {
    return e.what();
  }
  return "";
}

std::optional<PublicKey> optional_key(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  return public_key_from_base58(j.get<std::string>());
}

// How many accounts each form's roles reach: the most a reader may require, whatever the
// program version that wrote the transaction added after them.
std::size_t accounts_the_roles_need(const CurveTrade& trade) {
  if (trade.program == "pump AMM") return 7;  // user_quote_token_account is 6
  return trade.quote_mint ? 16 : 7;           // v2: associated_quote_user 15; legacy: user 6
}

TEST(TradeInstructions, ReadsEveryTradeFormAsTheSdkBuildsIt) {
  std::set<std::string> forms;
  for (const auto& v : pump_vectors().at("instructions")) {
    const Instruction ix = instruction_from(v);
    SCOPED_TRACE(ix.label);
    const auto& expect = v.at("expect");
    const CurveTrade trade = read_curve_trade(ix, ix.accounts);
    EXPECT_EQ(trade.program, v.at("program").get<std::string>());
    EXPECT_EQ(trade.name, expect.at("name").get<std::string>());
    EXPECT_EQ(trade.direction,
              expect.at("direction").get<std::string>() == "buy" ? TradeDirection::Buy : TradeDirection::Sell);
    EXPECT_EQ(trade.exact_quote_in, expect.at("exact_quote_in").get<bool>());
    EXPECT_EQ(trade.tokens, u64(expect.at("tokens")));
    EXPECT_EQ(trade.quote, u64(expect.at("quote")));
    const auto& track = expect.at("track_volume");
    EXPECT_EQ(trade.track_volume, track.is_null() ? std::nullopt : std::optional<bool>(track.get<bool>()));
    EXPECT_EQ(trade.mint, *optional_key(expect.at("mint")));
    EXPECT_EQ(trade.quote_mint, optional_key(expect.at("quote_mint")));
    EXPECT_EQ(trade.user, *optional_key(expect.at("user")));
    EXPECT_EQ(trade.user_token_account, *optional_key(expect.at("user_token_account")));
    EXPECT_EQ(trade.user_quote_account, optional_key(expect.at("user_quote_account")));
    forms.insert(trade.program + " " + trade.name + (trade.track_volume ? " +track_volume" : ""));
  }
  // Each form, and the buys with and without track_volume.
  EXPECT_EQ(forms, (std::set<std::string>{"pump buy", "pump buy +track_volume", "pump buy_exact_sol_in",
                                          "pump buy_exact_sol_in +track_volume", "pump sell", "pump buy_v2",
                                          "pump buy_exact_quote_in_v2", "pump sell_v2", "pump AMM buy +track_volume",
                                          "pump AMM buy_exact_quote_in +track_volume", "pump AMM sell"}));
}

TEST(TradeInstructions, TakesOlderAndNewerAccountListsButNotFewerThanItsRolesReach) {
  for (const Instruction& ix : sdk_instructions()) {
    SCOPED_TRACE(ix.label);
    const CurveTrade full = read_curve_trade(ix, ix.accounts);
    const std::size_t needed = accounts_the_roles_need(full);
    ASSERT_LE(needed, ix.accounts.size());
    const std::span<const PublicKey> accounts(ix.accounts);
    const CurveTrade shortest = read_curve_trade(ix, accounts.first(needed));
    EXPECT_EQ(shortest.user, full.user);
    EXPECT_EQ(shortest.user_token_account, full.user_token_account);

    std::vector<PublicKey> longer = ix.accounts;
    longer.push_back(PublicKey{});
    EXPECT_EQ(read_curve_trade(ix, longer).mint, full.mint);

    const std::string message = refusal(ix.program, ix.data, accounts.first(needed - 1));
    EXPECT_THAT(message, HasSubstr(full.name));
    EXPECT_THAT(message, HasSubstr(std::to_string(needed - 1) + " accounts"));
    EXPECT_NE(refusal(ix.program, ix.data, {}), "");
  }
}

TEST(TradeInstructions, RefusesEveryOtherInstructionOfTheIdlsByItsName) {
  const std::vector<PublicKey> accounts(30, PublicKey{1});
  struct Program {
    const char* vectors;
    std::string_view id;
    const char* label;
    std::set<std::string> trades;
  };
  const Program programs[] = {
      {"pump",
       pump_program_id,
       "the pump program",
       {"buy", "buy_exact_sol_in", "sell", "buy_v2", "buy_exact_quote_in_v2", "sell_v2"}},
      {"pump_amm", pump_amm_program_id, "the pump AMM", {"buy", "buy_exact_quote_in", "sell"}},
  };
  for (const Program& p : programs) {
    std::set<std::string> read;
    for (const auto& ix : pump_vectors().at("discriminators").at(p.vectors)) {
      const std::string name = ix.at("name").get<std::string>();
      SCOPED_TRACE(std::string(p.vectors) + " " + name);
      std::vector<std::uint8_t> data = from_hex(ix.at("hex").get<std::string>());
      data.resize(8 + 16);  // two u64 arguments: the name alone decides
      const std::string message = refusal(public_key_from_base58(p.id), data, accounts);
      if (message.empty()) {
        read.insert(name);
      } else {
        EXPECT_EQ(message, std::string(p.label) + "'s " + name + ", which a trade does not use");
      }
    }
    EXPECT_EQ(read, p.trades) << p.vectors;
  }
  // Well known ones among them, as a reader of the message meets them.
  const std::vector<std::uint8_t> create = {24, 30, 200, 40, 5, 28, 7, 119, 0, 0, 0, 0};
  EXPECT_EQ(refusal(public_key_from_base58(pump_program_id), create, accounts),
            "the pump program's create, which a trade does not use");
  const std::vector<std::uint8_t> withdraw = {183, 18, 70, 156, 148, 109, 161, 34};
  EXPECT_EQ(refusal(public_key_from_base58(pump_amm_program_id), withdraw, accounts),
            "the pump AMM's withdraw, which a trade does not use");
}

TEST(TradeInstructions, RefusesDataItsIdlDoesNotLayOut) {
  const std::vector<PublicKey> accounts(30, PublicKey{1});
  const PublicKey pump = public_key_from_base58(pump_program_id);
  const PublicKey amm = public_key_from_base58(pump_amm_program_id);
  const auto buy = from_hex(
      "66063d1201daebea"
      "0100000000000000"
      "0200000000000000");
  const auto sell = from_hex(
      "33e685a4017f83ad"
      "0100000000000000"
      "0200000000000000");
  const auto with = [](std::vector<std::uint8_t> data, std::initializer_list<std::uint8_t> more) {
    data.insert(data.end(), more);
    return data;
  };
  const auto cut = [](std::vector<std::uint8_t> data, std::size_t size) {
    data.resize(size);
    return data;
  };
  struct Case {
    const char* what;
    PublicKey program;
    std::vector<std::uint8_t> data;
    std::string message;
  };
  const Case cases[] = {
      {"no data", pump, {}, "the pump program's instruction has 0 bytes of data, fewer than a discriminator's 8"},
      {"part of a discriminator", amm, cut(buy, 7),
       "the pump AMM's instruction has 7 bytes of data, fewer than a discriminator's 8"},
      {"an unknown discriminator", pump,
       from_hex("0102030405060708"
                "0000000000000000"
                "0000000000000000"),
       "the pump program's instruction of discriminator [1,2,3,4,5,6,7,8] is none its IDL names"},
      {"a buy without its arguments", pump, cut(buy, 8),
       "the pump program's buy has 8 bytes of data where its IDL lays out 25 (24 without track_volume)"},
      {"a buy one byte short", pump, cut(buy, 23),
       "the pump program's buy has 23 bytes of data where its IDL lays out 25 (24 without track_volume)"},
      {"a buy with a byte after track_volume", amm, with(buy, {1, 0}),
       "the pump AMM's buy has 26 bytes of data where its IDL lays out 25 (24 without track_volume)"},
      {"a track_volume that is no bool", pump, with(buy, {2}), "the pump program's buy's track_volume is 2, no bool"},
      {"a sale with a trailing byte", pump, with(sell, {0}),
       "the pump program's sell has 25 bytes of data where its IDL lays out 24"},
      {"an AMM sale with a trailing byte", amm, with(sell, {1}),
       "the pump AMM's sell has 25 bytes of data where its IDL lays out 24"},
      {"a sale one byte short", pump, cut(sell, 23),
       "the pump program's sell has 23 bytes of data where its IDL lays out 24"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.program, c.data, accounts), c.message) << c.what;

  // Each trade form of the SDK's, a byte longer and a byte shorter than its IDL allows.
  for (const Instruction& ix : sdk_instructions()) {
    SCOPED_TRACE(ix.label);
    const CurveTrade trade = read_curve_trade(ix, ix.accounts);
    // The buys that may carry track_volume: the legacy ones and the AMM's.
    const bool optional_byte =
        trade.direction == TradeDirection::Buy && (trade.program == "pump AMM" || !trade.quote_mint);
    const std::size_t longest = optional_byte ? 25 : 24;
    EXPECT_THAT(refusal(ix.program, with(cut(ix.data, longest), {0}), ix.accounts), HasSubstr(trade.name));
    EXPECT_THAT(refusal(ix.program, cut(ix.data, 23), ix.accounts), HasSubstr("23 bytes"));
  }
}

TEST(TradeInstructions, ReadsOnlyThePumpProgramsAndJupiter) {
  for (const std::string_view id : {pump_program_id, pump_amm_program_id, jupiter_aggregator_program_id}) {
    EXPECT_TRUE(is_trading_program(public_key_from_base58(id))) << id;
  }
  for (const std::string_view id : {system_program_id, token_program_id, pump_fee_program_id, wrapped_sol_mint}) {
    EXPECT_FALSE(is_trading_program(public_key_from_base58(id))) << id;
  }
  const Instruction buy = sdk_instructions().front();
  try {
    read_trade_instruction(public_key_from_base58(token_program_id), buy.data, buy.accounts);
    ADD_FAILURE() << "read an instruction of the token program";
  } catch (const UnreadableTradeInstruction&) {
    ADD_FAILURE() << "another program is no unreadable trade of these";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr(std::string(token_program_id)));
  }
  // Jupiter's instructions go to its route reader, which refuses a pump buy's bytes.
  EXPECT_THROW(read_trade_instruction(public_key_from_base58(jupiter_aggregator_program_id), buy.data, buy.accounts),
               UnreadableTradeInstruction);
}

// A sale's floor written by the engine: the least it brings changes, nothing else; a buy
// and another program's instruction have no such floor.
TEST(TradeInstructions, WritesASalesFloorAndNothingElse) {
  std::set<std::string> sales;
  for (const Instruction& ix : sdk_instructions()) {
    SCOPED_TRACE(ix.label);
    const CurveTrade before = read_curve_trade(ix, ix.accounts);
    if (before.direction == TradeDirection::Buy) {
      EXPECT_THROW(sale_with_floor(ix.program, ix.data, 1), UnreadableTradeInstruction);
      continue;
    }
    sales.insert(before.program + " " + before.name);
    const std::uint64_t floor = before.quote / 2 + 12345;
    const std::vector<std::uint8_t> data = sale_with_floor(ix.program, ix.data, floor);
    ASSERT_EQ(data.size(), ix.data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16, ix.data.begin()));
    const CurveTrade after = std::get<CurveTrade>(read_trade_instruction(ix.program, data, ix.accounts));
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.tokens, before.tokens);
    EXPECT_EQ(after.quote, floor);
  }
  EXPECT_EQ(sales, (std::set<std::string>{"pump sell", "pump sell_v2", "pump AMM sell"}));
  const Instruction& any = sdk_instructions().front();
  EXPECT_THROW(sale_with_floor(public_key_from_base58(jupiter_aggregator_program_id), any.data, 1),
               UnreadableTradeInstruction);
}

// Real mainnet instructions of older program versions: a 24-byte buy with 16 accounts, a
// sale with 14; the SDK's coder reads their arguments the same (vectors.json "real").
TEST(TradeInstructions, ReadsRealMainnetInstructions) {
  struct Real {
    const char* file;
    const char* vectors;
    const char* name;
    TradeDirection direction;
    const char* tokens_arg;
    const char* quote_arg;
  };
  for (const Real& r :
       {Real{"fixtures/real/buy_ix.json", "buy_ix", "buy", TradeDirection::Buy, "amount", "max_sol_cost"},
        Real{"fixtures/real/sell_ix.json", "sell_ix", "sell", TradeDirection::Sell, "amount", "minSolOutput"}}) {
    SCOPED_TRACE(r.file);
    const nlohmann::json fixture = testing::read_tests_json(r.file);
    std::vector<PublicKey> accounts;
    for (const auto& a : fixture.at("accounts"))
      accounts.push_back(public_key_from_base58(a.at("pubkey").get<std::string>()));
    const auto& sdk = pump_vectors().at("real").at(r.vectors);
    const auto read = read_trade_instruction(public_key_from_base58(fixture.at("program_id").get<std::string>()),
                                             from_hex(fixture.at("data").get<std::string>()), accounts);
    const CurveTrade trade = std::get<CurveTrade>(read);
    EXPECT_EQ(trade.name, sdk.at("name").get<std::string>());
    EXPECT_EQ(trade.name, r.name);
    EXPECT_EQ(trade.direction, r.direction);
    EXPECT_EQ(trade.tokens, u64(sdk.at("args").at(r.tokens_arg)));
    EXPECT_EQ(trade.quote, u64(sdk.at("args").at(r.quote_arg)));
    EXPECT_EQ(trade.track_volume, std::nullopt);
    EXPECT_EQ(trade.mint, accounts[2]);
    EXPECT_EQ(trade.user, accounts[6]);
    EXPECT_TRUE(fixture.at("accounts")[6].at("is_signer").get<bool>());
    EXPECT_EQ(trade.user_token_account, accounts[5]);
    EXPECT_FALSE(trade.quote_mint);
  }
}

}  // namespace
}  // namespace krv::solana
