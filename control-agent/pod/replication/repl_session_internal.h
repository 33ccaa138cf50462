// Helpers the session start and follow-up share.
#pragma once

#include <charconv>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/admin_command.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/replication/repl_internal.h"

namespace jorv::controlagent::pod::internal {

using ServerRow = std::map<std::string, api::CellValue>;

// Every row of every table of a reply, in order.
inline std::vector<const ServerRow*> RowsOf(const kuvo::AdmResponse& r) {
  std::vector<const ServerRow*> out;
  if (!r.Res) return out;
  for (const auto& t : r.Res->Tables)
    for (const auto& row : t.Rows) out.push_back(&row);
  return out;
}

// A time as the server writes its dates: "YYYY-MM-DD hh:mm:ss" in UTC,
// whatever zone the host is in (the server compares in UTC).
inline std::string ServerTimeText(const jorv::util::Time& t) {
  const std::time_t s = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// A date cell into t; code 5 "Parsing %s to time failed %s" for a text
// that is not one. A missing or non-text cell leaves t.
inline Error ReadServerTime(const ServerRow& row, const std::string& col, jorv::util::Time& t) {
  auto text = TextCell(row, col);
  if (!text) return {};
  auto parsed = ParseServerTime(*text);
  if (!parsed)
    return errors::WithCode(errors::New(fmt::format("Parsing {} to time failed {}", *text, "not a date-time text")),
                            errors::GRC_INTERNAL_ERROR, true);
  t = *parsed;
  return {};
}

// A decimal 64-bit cell; none when missing or not text, an error when the
// text is not decimal.
inline Result<std::optional<int64_t>> DecimalCell(const ServerRow& row, const std::string& col) {
  auto text = TextCell(row, col);
  if (!text) return std::optional<int64_t>();
  int64_t v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e || text->empty())
    return errors::New(fmt::format("{} of {} is not a decimal number", *text, col));
  return std::optional<int64_t>(v);
}

}  // namespace jorv::controlagent::pod::internal
