// Time: an instant with nanoseconds over the whole range of years 1 to 9999,
// UTC, and its RFC 3339 text.
//
// The zero value is 0001-01-01T00:00:00Z (a "not set" time in stored records).
// Value type; safe to share between threads once made.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::util {

class Time {
 public:
  Time() = default;  // the zero time
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // UTC calendar fields; out-of-range fields are normalised (like mktime).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec = 0);

  bool IsZero() const { return *this == Time(); }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Clamped to the range of system_clock.
  std::chrono::system_clock::time_point ToSys() const;

  // "2006-01-02T15:04:05.999999999Z": fraction without trailing zeros.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05-07:00": the wall clock of the host's local zone (TZ)
  // to the second, with the zone's offset at that instant, "Z" for none.
  std::string FormatRFC3339Local() const;
  // FormatRFC3339Local with the fraction of FormatRFC3339Nano.
  std::string FormatRFC3339NanoLocal() const;
  // Accepts "Z" or a numeric offset ("+02:00") and an optional fraction.
  static Result<Time> ParseRFC3339(std::string_view text);

  auto operator<=>(const Time&) const = default;

 private:
  int64_t sec_ = -62135596800;  // seconds since the Unix epoch; year 1 at zero
  int32_t nsec_ = 0;            // [0, 1e9)
};

}  // namespace jorv::util
