// jorvmnt: parses the command line, checks the configuration and writes it
// back. Starting the file system is not part of this program yet: after the
// configuration steps it says so and exits with status 1.
#include <cstdio>

#include "common/logs/logs.h"
#include "configstore/setlore.h"
#include "mount-agent/jorvmnt/banner.h"
#include "mount-agent/jorvmnt/command.h"
#include "mount-agent/jorvmnt/config.h"
#include "mount-agent/jorvmnt/meminfo.h"

using namespace jorv;
using namespace jorv::mountagent::jorvmnt;

int main(int argc, char** argv) {
  configstore::Setlore& store = configstore::Global();
  auto cmd = NewJorvCommand(store);
  if (int rc = cmd->Parse(argc, argv); rc >= 0) return rc;

  std::fputs((getBannerText() + "\n").c_str(), stdout);
  std::fflush(stdout);
  logs::SetupConsoleLogger();

  if (auto fault = validateConfigInfo(*cmd, store)) reportConfigFault(*fault);
  auto memory = GetTotalMemory();
  if (!memory.ok()) {
    reportConfigFault({"cannot read the host memory size", {logs::Err(memory.error())}});
  }
  if (auto fault = checkConfigLimits(store, *memory)) reportConfigFault(*fault);
  if (auto fault = writeBackConfig(store, configFilePath(*cmd))) reportConfigFault(*fault);

  logs::LogErrorWithMsg("the file system start is not built into this program yet");
  return 1;
}
