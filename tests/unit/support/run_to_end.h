#pragma once
// Runs coroutines to their end on a test's io_context. Local servers keep the
// context busy for ever, so it runs only until the awaited work has ended; their
// connections stay pending in between and resume on the next run.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace krv::unit {

// Runs `io` until `finished` holds; a task that stays idle for 30 s fails the test.
template <class F>
void drive(boost::asio::io_context& io, F finished) {
  io.restart();
  while (!finished()) {
    if (io.run_one_for(std::chrono::seconds(30)) == 0) throw std::runtime_error("test task stalled");
  }
}

// Runs `task` on `io` until it ends and gives its result or rethrows its error.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
    done = true;
  });
  drive(io, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_to_end(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  drive(io, [&] { return done; });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace krv::unit
