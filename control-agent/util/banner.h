// The control agent's banner, and the reading and comparison of the
// versions it and its partners print.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::util {

// The agent's own version, four dotted numbers fixed when it is built.
std::string_view AgentVersion();

// "Server Version: <v>; Build: <b>; Commit: <c>" of this build.
std::string VersionLine();

// Four lines, each a tab, the text and a line feed: the product, the agent,
// "Server Version: <v>; Build: <b>; Commit: <c>" and the legal notice.
std::string GetBannerText();

// The version named by "Server Version: <v>" in a banner or version line
// (parts split at ";"), blanks removed, in upper case. Errors coded 5: "no
// server version is supplied: ..." and "invalid server version syntax: ...".
Result<std::string> ParseOutVersionFromBanner(std::string_view fullVersion);

// 1, 0 or -1 as a is above, equal to or below b, comparing the dotted parts
// both have as decimal integers from the left ("8.1" equals "8.1.22"); a
// part that is not a number is an error.
Result<int> CompareVersion(std::string_view a, std::string_view b);

}  // namespace jorv::controlagent::util
