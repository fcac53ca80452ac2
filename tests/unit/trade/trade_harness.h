#pragma once
// An engine for the trading tests: the unit engine fixture on a clock the test
// sets, with every trading endpoint on one local service whose answers the test chooses.

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/trade/journal.h"
#include "engine/trade/risk_model.h"

#include "engine/solana/base64.h"
#include "engine/solana/bonding_curve.h"
#include "engine/solana/programs.h"
#include "unit/support/engine_fixture.h"
#include "unit/support/fake_rpc.h"
#include "unit/support/local_http_server.h"

namespace krv::trade_testing {

using Answer = unit::Reply;
using unit::ManualClock;
using unit::Record;
using unit::SeenRequest;

// A token that passed the filters, as the assessment hands it to the buy.
inline TokenRisk passing_risk() {
  TokenRisk r;
  r.confidence = 61.95;
  r.reason = "Liq $9,000 | Vol5m $20,000";
  r.price_native = 1e-6;  // SOL a token: a buy of 0.25 SOL must bring at least 212,500 tokens
  return r;
}

class Harness : public unit::EngineFixture {
 public:
  // Jupiter's pace, high enough that no test waits for it (tests of the pace set their own).
  static constexpr double kUnpaced = 1e6;

  // `adjust` changes the settings after the endpoints are set, before the engine starts.
  explicit Harness(Settings s = Settings{}, const std::function<void(Settings&)>& adjust = {})
      : EngineFixture(no_engine), service(io), node(io, [this](const nlohmann::json& r) { return rpc(r); }) {
    s = on_service(std::move(s));
    if (adjust) adjust(s);
    start(std::move(s), clock);
  }
  ~Harness() { stop(); }  // the engine reads `clock`, which goes first

  // `s` with every trading endpoint on the local service, for a (re)start.
  Settings on_service(Settings s) const {
    s.endpoints.jupiter_price = service.url() + "/price?ids=";
    s.endpoints.jupiter_swap = service.url() + "/swap/v1";
    s.endpoints.pump_api = service.url();
    s.endpoints.telegram_api = service.url();
    s.endpoints.dexscreener_tokens = service.url() + "/latest/dex/tokens/";
    s.endpoints.solana_rpc = node.url();
    s.jupiter_requests_per_second = kUnpaced;
    return s;
  }

  // The price service answers /price?ids=<mint>[,<mint>…] from this table, leaving out a
  // mint it has no entry for, and SOL at 1 USD unless the table says otherwise (so that
  // a price in SOL shows as it is); DexScreener lists no pair for any mint.
  void serve_prices(std::map<std::string, double>* prices) {
    service.handler = [prices](const SeenRequest& r) {
      if (r.target.rfind("/latest/dex/tokens/", 0) == 0) return Answer{200, R"({"schemaVersion":"1.0.0","pairs":null})"};
      auto at = r.target.find("ids=");
      std::string ids = at == std::string::npos ? "" : r.target.substr(at + 4);
      std::ostringstream body;
      body.precision(17);
      body << "{";
      bool first = true;
      for (std::size_t start = 0; start <= ids.size();) {
        std::size_t comma = ids.find(',', start);
        if (comma == std::string::npos) comma = ids.size();
        const std::string mint = ids.substr(start, comma - start);
        start = comma + 1;
        auto it = prices->find(mint);
        const bool sol = mint == solana::wrapped_sol_mint;
        if (it == prices->end() && !sol) continue;
        const double usd = it == prices->end() ? 1.0 : it->second;
        body << (first ? "" : ",") << "\"" << mint << "\":{\"usdPrice\":" << usd << ",\"decimals\":6}";
        first = false;
      }
      body << "}";
      return Answer{200, body.str()};
    };
  }

  ManualClock clock;
  unit::LocalHttpServer service;
  // The node answers every account it is asked for as missing, unless the test says otherwise.
  std::function<unit::RpcReply(const nlohmann::json&)> rpc = no_accounts;
  unit::FakeRpcServer node;

  static unit::RpcReply no_accounts(const nlohmann::json& request) {
    const auto& params = request.value("params", nlohmann::json::array());
    const std::size_t asked = params.empty() || !params[0].is_array() ? 1 : params[0].size();
    nlohmann::json none = nlohmann::json::array();
    for (std::size_t i = 0; i < asked; ++i) none.push_back(nullptr);
    return unit::rpc_result(request, unit::with_context(none));
  }
};

// A pump bonding curve's account as getMultipleAccounts gives it: the IDL's layout
// (discriminator, five u64, complete), owned by the pump program.
inline nlohmann::json curve_account(const solana::BondingCurve& c) {
  std::vector<std::uint8_t> data{0x17, 0xb7, 0xf8, 0x37, 0x60, 0xd8, 0xac, 0x60};
  for (std::uint64_t v : {c.virtual_token_reserves, c.virtual_sol_reserves, c.real_token_reserves,
                          c.real_sol_reserves, c.token_total_supply})
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  data.push_back(c.complete ? 1 : 0);
  data.insert(data.end(), 32, 0);  // the creator
  return {{"data", {solana::base64_encode(data), "base64"}},
          {"executable", false},
          {"lamports", 1'500'000},
          {"owner", std::string(solana::pump_program_id)},
          {"rentEpoch", 0},
          {"space", data.size()}};
}

// The rows of a query, each column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> rows(sqlite::Database& db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto q = db.prepare(sql);
  while (q.step()) {
    std::vector<std::string> row;
    for (int c = 0; c < q.column_count(); ++c) row.push_back(q.is_null(c) ? "NULL" : q.text(c));
    out.push_back(row);
  }
  return out;
}

inline std::vector<std::vector<std::string>> rows(Journal& journal, const std::string& sql) {
  return rows(journal.database(), sql);
}

}  // namespace krv::trade_testing
