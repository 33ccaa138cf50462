// The mount agent's banner and version line, fixed when the program is built.
#pragma once

#include <string>

namespace jorv::mountagent::jorvmnt {

// "Server Version: <v>; Build: <b>; Commit: <c>".
std::string versionLine();
// Four lines, each ended by a newline: the product, the agent, the version
// line and the legal notice.
std::string getBannerText();

}  // namespace jorv::mountagent::jorvmnt
