#pragma once
// How the trading layer takes a failed service call: the failure's text goes into
// one warning record and the step goes on without the value. A cancellation
// (Ctrl+C) is never a failure: it passes through and ends the task.
// Journal steps after the fact are recorded the same way, as one ERROR record.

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

// A journal step after the fact (the chain has already settled, or a dry-run step):
// a failure is an ERROR record and the engine goes on with what it knows, so that
// a position is watched even when its row could not be written.
template <class Step>
bool record_after_the_fact(Logger& log, const std::string& what, Step&& write) {
  try {
    write();
    return true;
  } catch (const std::exception& e) {
    log.error("[JOURNAL] Could not record " + what + ": " + e.what());
  }
  return false;
}

}  // namespace krv
