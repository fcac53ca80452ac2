#pragma once
// Several calls at once on the caller's executor: one round trip instead of several.
// Each runs to its end, so an error is always the call's own, never the cancellation
// of one call by another's failure. Included only where it is used (it brings in
// Asio's parallel groups).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <tuple>
#include <utility>

namespace krv {

namespace together_detail {

// The group's results come as (order, error 1, value 1, error 2, value 2, …).
template <class Results, std::size_t... I>
auto values_or_first_error(Results& results, std::index_sequence<I...>) {
  for (std::exception_ptr error : {std::get<1 + 2 * I>(results)...})
    if (error) std::rethrow_exception(error);
  return std::make_tuple(std::move(std::get<2 + 2 * I>(results))...);
}

}  // namespace together_detail

// The values of every call, in order; the first call's error (in the order given)
// when any failed, after all have ended.
template <class... T>
boost::asio::awaitable<std::tuple<T...>> together(boost::asio::awaitable<T>... calls) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto group = boost::asio::experimental::make_parallel_group(
      boost::asio::co_spawn(executor, std::move(calls), boost::asio::deferred)...);
  auto results =
      co_await std::move(group).async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  co_return together_detail::values_or_first_error(results, std::index_sequence_for<T...>{});
}

// Runs both until either ends, returning or throwing: the other is then cancelled
// and awaited, and the one that ended first gives the outcome. (Asio's `||` waits for
// a success, so a reader that fails would wait on a writer that never ends.)
inline boost::asio::awaitable<void> until_either_ends(boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto group = boost::asio::experimental::make_parallel_group(boost::asio::co_spawn(executor, std::move(a), boost::asio::deferred),
                                                              boost::asio::co_spawn(executor, std::move(b), boost::asio::deferred));
  auto [order, a_error, b_error] =
      co_await std::move(group).async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (std::exception_ptr first = order[0] == 0 ? a_error : b_error) std::rethrow_exception(first);
}

}  // namespace krv
