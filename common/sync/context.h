// Context: cancellation, deadline, request id and values for one operation.
//
// A Context is a cheap shared handle. Derived contexts (WithCancel,
// WithDeadline, WithTimeout, WithValue) are cancelled when their parent is;
// cancelling a child never touches the parent. Deadlines are checked when
// asked (Done, Err, waits), so no timer thread exists per context.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "common/sync/waiter.h"

namespace jorv::sync {

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point d);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration t);
  static Context WithValue(const Context& parent, std::string key, std::any value);

  // True once cancelled or past the deadline.
  bool Done() const;
  // No error while not done; else "context canceled" or
  // "context deadline exceeded" (recognise them with IsCanceled/IsDeadline).
  errors::Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under key by this context or an ancestor, or empty.
  std::any Value(const std::string& key) const;
  template <class T>
  std::optional<T> ValueAs(const std::string& key) const {
    std::any v = Value(key);
    if (auto* p = std::any_cast<T>(&v)) return *p;
    return std::nullopt;
  }

  // Sleeps up to d; returns early (true) when the context is done.
  bool SleepFor(Clock::duration d) const;

  // Wake-up subscription for waits that also watch this context.
  Notifier& notifier() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Error kinds of Context::Err.
class CanceledError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "context canceled"; }
};
class DeadlineExceededError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
};

}  // namespace jorv::sync

namespace jorv {
using sync::Context;
}
