#pragma once
// How the trading layer takes a failed service call: the failure's text goes into
// one warning record and the step goes on without the value. A cancellation
// (Ctrl+C) is never a failure: it passes through and ends the task.

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <optional>
#include <string>

#include "engine/base/log.h"
#include "engine/base/tasks.h"

namespace krv {

// The call's value, or nothing after the warning `what` followed by the cause.
template <class T>
boost::asio::awaitable<std::optional<T>> or_warning(Logger& log, std::string what, boost::asio::awaitable<T> call) {
  std::string cause;
  try {
    co_return co_await std::move(call);
  } catch (const std::exception& e) {
    if (is_cancellation(e)) throw;
    cause = e.what();
  }
  log.warning(what + cause);
  co_return std::nullopt;
}

}  // namespace krv
