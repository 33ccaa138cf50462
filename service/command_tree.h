// The command tree of jorvctl: every command with its options, the binding
// of each command to its action, and the exit status of the process.
//
// Options write into the common pod (CommonPod must exist) and into
// GlobalSettings(); an option that is absent gets the default of the
// command that declares it, even where several commands share one field.
// A command whose action is not given answers "<command> is not available
// yet" as its error.
//
// Thread safety: run once, on the main thread, during start-up.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "common/errors/errors.h"

namespace jorv::service {

// An action returns the error the process reports; most actions report
// their failures themselves and return none. An empty action is one that
// this build does not offer yet.
using Action = std::function<Error()>;

struct Actions {
  Action StartServer;           // primary
  Action StartProxy;            // proxy
  Action StartServerForRepair;  // repair-credentials
  Action StartSelfDestruct;     // service cleanup
  Action ControlServiceInstall;    // service install
  Action ControlServiceUninstall;  // service uninstall
  Action SyncAdmin;                // service sync-admin
  Action GenerateRegistrationKey;  // service gen-key
  Action ListAllKeys;              // service ls-keys
  Action RevokeKey;                // service rm-key
  Action GenerateDBPassword;       // service db-genpw
};

inline constexpr int kExitOK = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitBadAuth = 9;

// Parses args (args[0] the program) and runs the command found: help and
// the version banner go to out, "Error: <text>" and the command's usage to
// err. Returns the process's exit status: 0, 9 for an action's ErrBadAuth,
// 1 for any other error. banner is the version option's text.
int RunCommandLine(int argc, const char* const* argv, const Actions& actions, const std::string& banner,
                   std::ostream& out, std::ostream& err);

}  // namespace jorv::service
