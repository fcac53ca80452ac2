/*
 * Keeps one cancellation signal per running coroutine in a list, so the list's size is the number
 * of tasks still running. The completion handler removes the task's entry, then reports its error,
 * then announces an empty set. That handler uses the set itself, which must therefore outlive its
 * tasks' completions.
 */
#include "engine/base/tasks.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <list>

namespace krv {

namespace asio = boost::asio;

struct TaskSet::Impl {
  asio::any_io_executor executor;
  std::list<asio::cancellation_signal> signals;  // stable addresses for the bound slots
};

TaskSet::TaskSet(asio::any_io_executor executor) : impl_(std::make_unique<Impl>(Impl{std::move(executor), {}})) {}
TaskSet::~TaskSet() = default;

void TaskSet::spawn(asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_error) {
  auto& signal = impl_->signals.emplace_back();
  auto where = std::prev(impl_->signals.end());
  asio::co_spawn(impl_->executor, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [this, where, on_error](std::exception_ptr e) {
                   // Erased before the callbacks run, so running() no longer counts this task, and
                   // a task spawned by on_error keeps on_empty from firing.
                   impl_->signals.erase(where);
                   if (e && on_error) on_error(e);
                   if (impl_->signals.empty() && on_empty) on_empty();
                 }));
}

void TaskSet::cancel_all() {
  // Emitting may end a task at once and erase its node, so walk a copy of the positions.
  std::vector<asio::cancellation_signal*> current;
  for (auto& s : impl_->signals) current.push_back(&s);
  // Coroutines started with co_spawn react by default to terminal cancellation only.
  for (auto* s : current) s->emit(asio::cancellation_type::terminal);
}

std::size_t TaskSet::running() const { return impl_->signals.size(); }

bool is_cancellation(const std::exception& e) {
  auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system && system->code() == asio::error::operation_aborted;
}

}  // namespace krv
