#pragma once
// The one error a service client throws for an answer it cannot use. Failures
// below it (net::HttpError, solana::RpcError, a parse error) pass through as they are.

#include <stdexcept>

namespace krv {

struct ServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace krv
