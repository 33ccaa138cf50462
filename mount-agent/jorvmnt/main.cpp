// jorvmnt: the mount agent. Parses the command line, then starts the agent
// and serves its mount until it is unmounted or told to stop.
#include "configstore/setlore.h"
#include "mount-agent/jorvmnt/command.h"
#include "mount-agent/jorvmnt/run.h"

using namespace jorv;
using namespace jorv::mountagent::jorvmnt;

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  blockStopSignals();
  configstore::Setlore& store = configstore::Global();
  auto cmd = NewJorvCommand(store);
  if (int rc = cmd->Parse(argc, argv); rc >= 0) return rc;
  return jorvRun(*cmd, store);
}
