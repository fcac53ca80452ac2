#pragma once
// The engine's running tasks, so that Ctrl+C can cancel every one of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace krv {

// True for the error with which Ctrl+C ends a task's waits: it must end the task,
// never be reported as a failure of what the task was doing.
bool is_cancellation(const std::exception& e);

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task`; an exception that escapes it goes to `on_error`.
  void spawn(boost::asio::awaitable<void> task, std::function<void(std::exception_ptr)> on_error = {});

  // Cancels every running task wherever it waits.
  void cancel_all();

  std::size_t running() const;

  // Called each time the last running task has ended.
  std::function<void()> on_empty;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace krv
