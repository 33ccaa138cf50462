/*
 * Fills the host-dependent fields a pod was left without: paths first, then the log and secret
 * directories, then the lists and database names. Fields already set keep their value, apart from
 * being made absolute, but LogPath is overwritten from ParentLogPath. A failing path or directory
 * step returns at once with GRC_SYSTEM_ERROR and leaves earlier assignments and directories in
 * place.
 */
#include "common/util/file.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/pod/core/defaults.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::pod {
namespace {

Error systemError(const Error& err) { return errors::WithCode(err, errors::GRC_SYSTEM_ERROR, false); }

// Makes path absolute in place.
Error makeAbs(std::string& path) {
  Result<std::string> abs = CleanAbs(path);
  if (!abs.ok()) return abs.error();
  path = *abs;
  return {};
}

}  // namespace

Error Pod::FilloutDefaults() {
  if (BoundPath.empty()) {
    Result<std::vector<std::string>> args = ProgramArgs();
    if (!args.ok()) return systemError(args.error());
    Result<std::string> dir = ProgramDir((*args)[0]);
    if (!dir.ok()) return systemError(dir.error());
    // A program in /opt/jorv started with "proxy" as its first argument gets
    // /opt/jorv/proxy/volmaps.
    std::string mode = args->size() > 1 ? (*args)[1] : std::string(kDefaultModeDir);
    BoundPath = *dir + "/" + mode + "/" + std::string(kVolMapsDir);
  }
  if (ParentLogPath.empty()) {
    Result<std::string> home = HomeDir();
    if (!home.ok()) return systemError(home.error());
    ParentLogPath = *home + "/" + std::string(kHomeLogDir);
  }
  LogPath = ParentLogPath + "/" + std::string(kPrimaryLogDir);
  // Secret has no default of its own, so an empty one becomes the working directory.
  for (std::string* path : {&BoundPath, &Secret, &ParentLogPath, &LogPath})
    if (Error err = makeAbs(*path)) return systemError(err);

  // The logs name hosts, users and resources: no access for others.
  if (Error err = jorv::util::MkdirAll(ParentLogPath, 0750)) return systemError(err);
  if (Error err = jorv::util::MkdirAll(Secret, 0700)) return systemError(err);

  if (AgentHost.empty()) AgentHost = DefaultAgentHost();
  if (Traces.empty()) Traces = DefaultTraces();
  if (S.DBDriver.empty()) S.DBDriver = db::kMysqlDriver;
  if (S.DBDriver == kQuarnDriver) {
    if (S.DBAlias.empty()) S.DBAlias = "QUVDB1";
    // The alias must be settled first: alias DB2 with schema S keeps S and gives DB2 to the other
    // two.
    for (std::string* f : {&S.DBSchema, &S.DBInstance, &S.DBSchemaKuvo})
      if (f->empty()) *f = S.DBAlias;
  }
  return {};
}

}  // namespace jorv::controlagent::pod
