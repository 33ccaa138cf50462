/*
 * Builds version texts from macros fixed at compile time, and reads and orders such versions.
 * GetBannerText embeds VersionLine, whose label, colon and semicolons are what
 * ParseOutVersionFromBanner looks for, so the two must change together.
 */
#include "control-agent/util/banner.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/util/server_values.h"
#include "control-agent/util/text_internal.h"

#ifndef JORV_AGENT_VERSION
// Used when the build defines no value. It has to be a string literal, since AgentVersion returns
// a view of it.
#define JORV_AGENT_VERSION "0.0.0.0"
#endif
#ifndef JORV_AGENT_BUILD
#define JORV_AGENT_BUILD "0"
#endif
#ifndef JORV_AGENT_COMMIT
#define JORV_AGENT_COMMIT "unknown"
#endif

namespace jorv::controlagent::util {
using internal::SplitText;
using internal::TrimSpace;

namespace {

Error coded(Error e) { return errors::WithCode(e, errors::GRC_INTERNAL_ERROR, false); }

}  // namespace

std::string_view AgentVersion() { return JORV_AGENT_VERSION; }

std::string VersionLine() {
  return fmt::format("Server Version: {}; Build: {}; Commit: {}", JORV_AGENT_VERSION, JORV_AGENT_BUILD,
                     JORV_AGENT_COMMIT);
}

std::string GetBannerText() {
  return fmt::format(
      "\tVarnel Storage Strivel\n"
      "\tJorv Control Agent\n"
      "\t{}\n"
      "\tCopyright Varnel. All rights reserved; use is subject to the licence terms.\n",
      VersionLine());
}

Result<std::string> ParseOutVersionFromBanner(std::string_view fullVersion) {
  for (std::string_view part : SplitText(fullVersion, ';')) {
    if (part.find("Server Version") == std::string_view::npos) continue;
    std::vector<std::string_view> pieces = SplitText(part, ':');
    // Just one colon may occur in the part: "Server Version: 8:1" gives three pieces and fails. In
    // a full banner this part also holds the lines above the version, so a colon added to those
    // would break the parsing.
    if (pieces.size() != 2) return coded(errors::Errorf("invalid server version syntax: {}", part));
    std::string v(TrimSpace(pieces[1]));
    if (v.empty()) return coded(errors::Errorf("no server version is supplied: {}", part));
    // toupper is undefined for negative values other than EOF, hence the unsigned char.
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::toupper(c); });
    return v;
  }
  return coded(errors::Errorf("no server version is supplied: {}", fullVersion));
}

Result<int> CompareVersion(std::string_view a, std::string_view b) {
  logs::LogDebug(logs::TrDetail1, "versions to compare",
                 {logs::String("a", std::string(a)), logs::String("b", std::string(b))});
  std::vector<std::string_view> pa = SplitText(a, '.'), pb = SplitText(b, '.');
  // The first differing part decides and later ones are not parsed: "9" against "8.9.9" gives 1 in
  // one step. Do not sort with this: "8.1" equals both "8.1.15" and "8.1.22", which differ from
  // each other.
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    auto x = ParseDecimal(pa[i]);
    if (!x.ok()) return errors::Wrap(x.error(), fmt::format("version {}", a));
    auto y = ParseDecimal(pb[i]);
    if (!y.ok()) return errors::Wrap(y.error(), fmt::format("version {}", b));
    if (*x > *y) return 1;
    if (*x < *y) return -1;
  }
  return 0;
}

}  // namespace jorv::controlagent::util
