// A program that fills out a fresh pod's defaults where it lies and prints
// what it got, one "Field=value" line each: for the tests of the defaults
// that come from the program's own location and command line.
//   fillout_probe [mode word ...]
// The secret directory comes from $PROBE_SECRET. Exits 3 after printing
// "code=<code>" and "error=<text>" when FilloutDefaults fails.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control-agent/pod/core/pod.h"

int main() {
  using namespace jorv::controlagent::pod;
  const char* secret = std::getenv("PROBE_SECRET");
  if (!secret) {
    std::fprintf(stderr, "PROBE_SECRET is not set\n");
    return 2;
  }
  std::shared_ptr<Pod> pod = *NewPod("");
  pod->Secret = secret;
  if (jorv::Error err = pod->FilloutDefaults()) {
    std::printf("code=%lld\nerror=%s\n", static_cast<long long>(jorv::errors::Code(err)), err.Message().c_str());
    return 3;
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& e : v) s += (s.empty() ? "" : ",") + e;
    return s;
  };
  std::printf("BoundPath=%s\nParentLogPath=%s\nLogPath=%s\nSecret=%s\nAgentHost=%s\nTraces=%s\nDBDriver=%s\n",
              pod->BoundPath.c_str(), pod->ParentLogPath.c_str(), pod->LogPath.c_str(), pod->Secret.c_str(),
              join(pod->AgentHost).c_str(), join(pod->Traces).c_str(), pod->S.DBDriver.c_str());
  return 0;
}
