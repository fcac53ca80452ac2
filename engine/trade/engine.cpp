#include "engine/trade/engine.h"

#include "engine/base/clock.h"
#include "engine/services/dex_batcher.h"
#include "engine/base/log.h"
#include "engine/net/http_client.h"
#include "engine/net/tls.h"
#include "engine/services/notices.h"
#include "engine/solana/rpc_client.h"
#include "engine/run/token_pipeline.h"

namespace krv {

Engine::Engine(boost::asio::any_io_executor ex, Settings s, Logger& logger, Clock& wall_clock, net::TlsContext& tls_ctx)
    : executor(ex),
      settings(std::move(s)),
      log(logger),
      clock(wall_clock),
      tls(tls_ctx),
      http(std::make_unique<net::HttpClient>(ex, tls_ctx)),
      notices(std::make_unique<Notices>(ex, logger, *http, settings.endpoints.telegram_api, settings.TG_TOKEN,
                                        settings.TG_CHAT)),
      tasks(ex) {
  LAST_STATS_PRINT = clock.now();
}

Engine::~Engine() = default;

void Engine::tg(std::string msg) { notices->tg(std::move(msg)); }

}  // namespace krv
