/*
 * Keeps instants as whole seconds plus a nanosecond part, and converts them to and from calendar
 * fields, system_clock and text. The other factories go through FromUnix, which brings the
 * nanoseconds into range, so that comparing seconds first and nanoseconds second orders times
 * correctly. Local text comes from shifting the seconds by the zone offset and using the UTC
 * formatter; parsing goes the other way and subtracts the offset.
 */
#include "common/util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace jorv::util {

namespace {
using namespace std::chrono;

int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  return sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
}
}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // Division truncates toward zero, so a negative remainder borrows a second: FromUnix(0, -1)
  // becomes -1 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() { return FromSys(system_clock::now()); }

Time Time::FromSys(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(0, ns);
}

system_clock::time_point Time::ToSys() const {
  // One second short of what 64-bit nanoseconds hold, leaving room to add nsec_. The zero time
  // lies far before this range and is clamped.
  constexpr int64_t kMax = INT64_MAX / 1000000000 - 1;
  int64_t s = sec_ < -kMax ? -kMax : sec_ > kMax ? kMax : sec_;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s) + nanoseconds(nsec_)));
}

Time Time::Date(int y, int mo, int d, int h, int mi, int s, int ns) {
  // Normalise the month first, then let days and seconds carry.
  int m0 = mo - 1;
  y += m0 / 12;
  m0 %= 12;
  // Month 0 gives m0 = -1, which becomes December of the year before; month 14 gives February of
  // the next.
  if (m0 < 0) {
    m0 += 12;
    --y;
  }
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (d - 1);
  return FromUnix(days * 86400 + int64_t(h) * 3600 + int64_t(mi) * 60 + s, ns);
}

std::string Time::FormatRFC3339Nano() const {
  int64_t days = sec_ / 86400;
  int64_t rem = sec_ % 86400;
  // Rounds the day down for times before 1970: second -1 becomes day -1 at 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), rem / 3600,
                                (rem / 60) % 60, rem % 60);
  if (nsec_) {
    std::string frac = fmt::format("{:09}", nsec_);
    // 120000000 is cut to "12". nsec_ is not 0 here, so a digit remains.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::string Time::FormatRFC3339Local() const { return FromUnix(sec_).FormatRFC3339NanoLocal(); }

std::string Time::FormatRFC3339NanoLocal() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  // An offset of 19800 shifts 08:17 to 13:47 and is printed below as +05:30.
  std::string out = FromUnix(sec_ + off, nsec_).FormatRFC3339Nano();
  out.pop_back();  // the "Z" of the shifted clock
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return errors::Errorf("parsing time \"{}\" as RFC 3339: cannot parse", s);
  };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test stands before the first direct index; 19 characters reach to the end of the
  // seconds.
  if (!num(0, 4, y) || s.size() < 19 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return bad();
  // Catches days the month lacks, such as 30 February, which Date would carry into March.
  if (!year_month_day(year{y} / month{unsigned(mo)} / day{unsigned(d)}).ok()) return bad();
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    size_t start = ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped; ".5" is padded below to 500000000.
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return bad();
    for (; digits < 9; ++digits) ns *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (s[i] == '-' ? -1 : 1) * (int64_t(oh) * 3600 + int64_t(om) * 60);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t = Date(y, mo, d, h, mi, sec, 0);
  // 00:13:20 at +02:00 loses 7200 seconds and becomes 22:13:20 UTC on the day before.
  return FromUnix(t.sec_ - offset, ns);
}

}  // namespace jorv::util
