#pragma once
// An engine for the trading tests: the unit engine fixture on a clock the test
// sets, with every trading endpoint on one local service whose answers the test chooses.

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "unit/support/engine_fixture.h"
#include "unit/support/local_http_server.h"

namespace krv::trade_testing {

using Answer = unit::Reply;
using unit::ManualClock;
using unit::Record;
using unit::SeenRequest;

class Harness : public unit::EngineFixture {
 public:
  // `adjust` changes the settings after the endpoints are set, before the engine starts.
  explicit Harness(Settings s = Settings{}, const std::function<void(Settings&)>& adjust = {})
      : EngineFixture(no_engine), service(io) {
    s.endpoints.jupiter_price = service.url() + "/price?ids=";
    s.endpoints.jupiter_swap = service.url() + "/swap/v1";
    s.endpoints.pump_api = service.url();
    s.endpoints.telegram_api = service.url();
    if (adjust) adjust(s);
    start(std::move(s), clock);
  }
  ~Harness() { stop(); }  // the engine reads `clock`, which goes first

  // The price service answers /price?ids=<mint> from this table; a missing entry gets "{}".
  void serve_prices(std::map<std::string, double>* prices) {
    service.handler = [prices](const SeenRequest& r) {
      auto at = r.target.find("ids=");
      std::string mint = at == std::string::npos ? "" : r.target.substr(at + 4);
      auto it = prices->find(mint);
      if (it == prices->end()) return Answer{200, "{}"};
      std::ostringstream body;
      body.precision(17);
      body << "{\"" << mint << "\":{\"usdPrice\":" << it->second << ",\"decimals\":6}}";
      return Answer{200, body.str()};
    };
  }

  ManualClock clock;
  unit::LocalHttpServer service;
};

}  // namespace krv::trade_testing
