/*
 * Turns queries on the storage server's tables into typed answers. Each lookup builds one command,
 * sends it through Query and returns a failure before it looks at any row; EachRow then feeds the
 * rows to a callback that reads cells with TextOf. Most callbacks overwrite their result, so the
 * last row counts, while ServerDefined collects a match over all rows and DoesDomainExist goes by
 * the result code alone. Names given by the caller pass through QuotedLiteral before they enter a
 * command. No state is kept between calls.
 */
#include "control-agent/kuvo/lookups.h"


#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/kuvo/command_text.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::kuvo {
namespace {

// The lookups by name pass this code as tolerated, so that a missing row comes back as an ordinary
// reply and not as an error.
constexpr uint16_t kNoMatch = api::ADMCMDRC_ITEM_NOT_FOUND;

// The cell's text when it is text.
std::optional<std::string> TextOf(const std::map<std::string, api::CellValue>& row, const std::string& column) {
  // A missing column and a cell of another type both give nullopt, so callers need only one
  // default for the two.
  auto it = row.find(column);
  if (it == row.end()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// The rows of every table of the reply, in order.
template <class F>
void EachRow(const AdmResponse& r, F&& f) {
  // Without a result the callback never runs and the caller's initial value stands.
  if (!r.Res) return;
  for (const auto& t : r.Res->Tables)
    for (const auto& row : t.Rows) f(row);
}

Result<AdmResponse> Query(KuvoAdmc& admc, const std::string& command, std::vector<uint16_t> tolerated = {}) {
  auto [reply, err] = admc.ExecSync(false, command, true, true, tolerated);
  if (err) return err;
  // A structured binding is not moved implicitly on return; without std::move the whole reply
  // would be copied.
  return std::move(reply);
}

bool Digits(std::string_view s) {
  // The cast is needed because isdigit is undefined for negative char values, which bytes above
  // 127 can be.
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  return !s.empty();
}

int Num(std::string_view s) {
  int n = 0;
  // On failure n stays 0. ParseUTC calls this only on pieces of two or four characters that passed
  // Digits, so neither bad input nor overflow arises there.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace

Result<std::chrono::sys_seconds> ParseUTC(std::string_view v) {
  using namespace std::chrono;
  // The length is tested first, which keeps the fixed indexes and substr calls in range. In
  // "2024-05-23 08:17:00" the separators stand at 4, 7, 10, 13 and 16.
  if (v.size() != 19 || v[4] != '-' || v[7] != '-' || v[10] != ' ' || v[13] != ':' || v[16] != ':' ||
      !Digits(v.substr(0, 4)) || !Digits(v.substr(5, 2)) || !Digits(v.substr(8, 2)) || !Digits(v.substr(11, 2)) ||
      !Digits(v.substr(14, 2)) || !Digits(v.substr(17, 2)))
    return errors::New("it is not written as YYYY-MM-DD HH:MM:SS");
  const year_month_day ymd{year{Num(v.substr(0, 4))}, month{unsigned(Num(v.substr(5, 2)))},
                           day{unsigned(Num(v.substr(8, 2)))}};
  const int h = Num(v.substr(11, 2)), m = Num(v.substr(14, 2)), s = Num(v.substr(17, 2));
  // Digits alone would let "2024-02-30" through; ok() checks the day against the month and the
  // leap year.
  if (!ymd.ok()) return errors::New("no such day");
  if (h > 23 || m > 59 || s > 59) return errors::New("no such time of day");
  return sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
}


Result<std::optional<std::string>> ExtractKuvoGUID(KuvoAdmc& admc) {
  auto r = Query(admc, "SELECT MACHINE_GUID FROM STATUS");
  if (!r) return r.error();
  std::optional<std::string> guid;
  // A row whose GUID is not text gives an empty string, which keeps it distinct from no row at
  // all.
  EachRow(*r, [&](const auto& row) { guid = TextOf(row, "MACHINE_GUID").value_or(""); });
  return guid;
}

Result<std::optional<KuvoNameAndVersion>> ExtractKuvoNameAndVersion(KuvoAdmc& admc) {
  auto r = Query(admc, "SELECT SERVER_NAME,VERSION,RELEASE,LEVEL,SUBLEVEL FROM STATUS");
  if (!r) return r.error();
  std::optional<KuvoNameAndVersion> out;
  EachRow(*r, [&](const auto& row) {
    auto part = [&](const char* c) { return TextOf(row, c).value_or("0"); };
    out = KuvoNameAndVersion{TextOf(row, "SERVER_NAME").value_or(""),
                             fmt::format("{}.{}.{}.{}", part("VERSION"), part("RELEASE"), part("LEVEL"),
                                         part("SUBLEVEL"))};
  });
  return out;
}

Result<std::chrono::sys_seconds> ExtractKuvoRestartDate(KuvoAdmc& admc) {
  auto r = Query(admc, "SELECT RESTART_DATE FROM STATUS");
  if (!r) return r.error();
  std::string value;
  EachRow(*r, [&](const auto& row) {
    auto it = row.find("RESTART_DATE");
    // CellText is used here rather than TextOf so that a cell of another type still appears as
    // text in the error. With no row the value stays empty and fails in ParseUTC too.
    value = it == row.end() ? "" : api::CellText(it->second);
  });
  auto t = ParseUTC(value);
  if (!t)
    return errors::WithCode(errors::Errorf("parsing {} to time failed {}", value, t.error().Message()),
                            errors::GRC_INTERNAL_ERROR, false);
  return *t;
}

Result<std::optional<NodeCredential>> FindHuxNode(KuvoAdmc& admc, std::string_view name) {
  auto r = Query(admc, "SELECT * FROM NODES WHERE NODE_NAME=" + QuotedLiteral(name), {kNoMatch});
  if (!r) return r.error();
  const std::string expected = util::ConvertNodeToDomain(name);
  std::optional<NodeCredential> found;
  Error refused;
  EachRow(*r, [&](const auto& row) {
    // After a conflict the remaining rows are skipped, so the first refusal is the one reported.
    if (refused) return;
    NodeCredential c;
    c.User = std::string(name);
    const std::string id = TextOf(row, "NODE_ID").value_or("");
    // The end pointer must reach the end of the text: "12a" would otherwise pass as 12. Such a
    // value, like an empty one, gives ID 0.
    if (auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), c.ID); ec != std::errc() || p != id.data() + id.size())
      c.ID = 0;
    const std::string mode = TextOf(row, "REPL_MODE").value_or("");
    // A mode the server adds later must not pass an ordinary node off as a
    // replica that a partner may take over.
    c.IsReplica = mode == "RECEIVE" || mode == "SYNCRECEIVE";
    const std::string domain = TextOf(row, "DOMAIN_NAME").value_or("");
    if (domain != expected) {
      refused = errors::WithCode(
          errors::Errorf("Node name {} is defined but the associated domain {} conflicts with JORV rule (expected "
                         "domain name {}), please contact Storage Strivel administrator and remove this node.",
                         name, domain, expected),
          errors::GRC_INTERNAL_ERROR, false);
      return;
    }
    found = std::move(c);
  });
  // A refusal outranks a node found in an earlier row.
  if (refused) return refused;
  return found;
}

bool DoesDomainExist(KuvoAdmc& admc, std::string_view nodename, std::string_view poolname) {
  const std::string domain = util::ConvertNodeToDomain(nodename);
  auto r = Query(admc,
                 fmt::format("SELECT 1 FROM BU_COPYGROUPS WHERE DOMAIN_NAME={} AND DESTINATION={} AND SET_NAME='ACTIVE'",
                             QuotedLiteral(domain), QuotedLiteral(poolname)),
                 {kNoMatch});
  // A bool cannot carry the error, so the log is the only place where a failed query differs from
  // a missing copy group.
  if (!r) {
    logs::LogErrorWithMsg("Failed to look up the copy groups of a domain",
                          {logs::String("domain", domain), logs::String("pool", std::string(poolname)),
                           logs::Err(r.error())});
    return false;
  }
  // The query selects a constant, so no cell is worth reading: a reply with any code but kNoMatch
  // means that a row matched.
  return r->Res && r->Res->ResultCode != kNoMatch;
}

Result<bool> ServerDefined(KuvoAdmc& admc, std::string_view name) {
  auto r = Query(admc, "SELECT * FROM SERVERS WHERE SERVER_NAME=" + QuotedLiteral(name), {kNoMatch});
  if (!r) return r.error();
  bool found = false;
  // The comparison is exact, so "srvb" does not match a row "SRVB"; an earlier match is kept when
  // later rows differ.
  EachRow(*r, [&](const auto& row) { found = found || TextOf(row, "SERVER_NAME").value_or("") == name; });
  return found;
}

}  // namespace jorv::controlagent::kuvo
