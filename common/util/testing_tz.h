// Test helper: runs a scope with the process's local zone set to a TZ value,
// restoring the previous one at scope end. Changes process-wide state: only
// for tests that run one at a time in their process.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace jorv::util::testing {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// POSIX zone rules that need no zone database: no offset, +02:00 in summer,
// -04:00 in summer, +05:30 all year.
inline constexpr const char* kZoneUTC = "UTC0";
inline constexpr const char* kZoneCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
inline constexpr const char* kZoneUSEast = "EST5EDT,M3.2.0,M11.1.0";
inline constexpr const char* kZoneIndia = "IST-5:30";

}  // namespace jorv::util::testing
