// Test helper: a defender clock moved by hand. For tests only.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>

#include "common/util/time.h"
#include "control-agent/user/defender.h"

namespace jorv::controlagent::user::testing {

class TestClock final : public Clock {
 public:
  explicit TestClock(util::Time start) : now_(start) {}
  util::Time Now() const override {
    std::lock_guard l(mutex_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard l(mutex_);
    now_ = util::Time::FromUnix(now_.Unix() + d.count(), now_.Nanosecond());
  }

 private:
  mutable std::mutex mutex_;
  util::Time now_;
};

}  // namespace jorv::controlagent::user::testing

namespace jorv::util {
// Test failures show times as text.
inline void PrintTo(const Time& t, std::ostream* os) { *os << t.FormatRFC3339Nano(); }
}  // namespace jorv::util
