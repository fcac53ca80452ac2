#pragma once
// What every RpcClient test needs: an io_context with an HTTP client on it, and
// the message of the RpcError a call throws.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "engine/net/http_client.h"
#include "engine/net/tls.h"
#include "engine/solana/rpc_client.h"
#include "unit/support/fake_rpc.h"

namespace krv::solana::testing {

class RpcFixture : public ::testing::Test {
 protected:
  // Declared first so that it outlives everything that holds its handlers.
  boost::asio::io_context io;
  net::TlsContext tls;
  net::HttpClient http{io.get_executor(), tls};

  // The message of the RpcError that `task` throws; fails the test if it throws none.
  template <class T>
  std::string error_of(boost::asio::awaitable<T> task) {
    try {
      unit::run_to_end(io, std::move(task));
    } catch (const RpcError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no RpcError";
    return {};
  }
};

}  // namespace krv::solana::testing
