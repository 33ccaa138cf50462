/*
 * Joins three build-time macros into one version line and sets that line third in the four-line
 * banner; a macro the build leaves undefined falls back to the literal given here.
 */
#include "mount-agent/jorvmnt/banner.h"

#include <fmt/format.h>

#ifndef JORV_VERSION
#define JORV_VERSION "0.0.0"
#endif
#ifndef JORV_BUILD
#define JORV_BUILD "0"
#endif
#ifndef JORV_COMMIT
#define JORV_COMMIT "unknown"
#endif

namespace jorv::mountagent::jorvmnt {

std::string versionLine() {
  return fmt::format("Server Version: {}; Build: {}; Commit: {}", JORV_VERSION, JORV_BUILD,
                     JORV_COMMIT);
}

std::string getBannerText() {
  return "Varnel Storage Strivel\n"
         "Jorv Mount Agent\n" +
         versionLine() +
         "\n"
         "Copyright Varnel. All rights reserved; use is subject to the licence terms.\n";
}

}  // namespace jorv::mountagent::jorvmnt
