// jorvctl: the control agent. Sets up what every command shares, then
// runs the one command its command line names.
#include <iostream>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "control-agent/api/start.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/util/banner.h"
#include "service/command_tree.h"
#include "service/db_password.h"
#include "service/fatal_handler.h"
#include "service/key_commands.h"
#include "service/settings.h"

using namespace jorv;

int main(int argc, char** argv) {
  service::InstallFatalHandler();
  // Before any thread exists, so that every thread inherits the mask.
  controlagent::api::BlockStopSignals();
  logs::SetupConsoleLogger();
  errors::SetLogger();
  controlagent::pod::CommonPod = *controlagent::pod::NewPod("");
  controlagent::pod::CommonPod->S.Version = controlagent::util::VersionLine();

  service::Actions actions;
  actions.StartServer = []() -> Error { controlagent::api::StartServer(); };
  actions.StartServerForRepair = []() -> Error {
    controlagent::api::StartServerForRepair(service::GlobalSettings().Repair.ConfigPath);
  };
  actions.GenerateRegistrationKey = [] { return service::GenerateRegistrationKey(std::cout); };
  actions.ListAllKeys = [] { return service::ListAllKeys(std::cout); };
  actions.RevokeKey = [] { return service::RevokeKey(); };
  actions.GenerateDBPassword = [] { return service::GenerateDBPassword(); };
  return service::RunCommandLine(argc, argv, actions, controlagent::util::GetBannerText(), std::cout, std::cerr);
}
