// InitializeCommonPod and the permission check it makes.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "api/pctx/trace.h"
#include "common/logs/json_string.h"
#include "common/logs/logs.h"
#include "common/logs/tracer.h"
#include "control-agent/db/fatal.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/tracer.h"
#include "control-agent/pod/common_pod.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/util/banner.h"
#include "hashmap/concurrent_map.h"

namespace jorv::controlagent::pod {

namespace {

Error systemError(Error e) { return errors::WithCode(e, errors::GRC_SYSTEM_ERROR, false); }

// Builds a JSON array for a raw JSON log field, so each item is escaped here: the items api and db
// give ["api","db"], and an empty list gives [].
std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    logs::AppendJSONString(out, items[i]);
  }
  return out + "]";
}

}  // namespace

// Checks the user first, then every group from both sources, and fills pod.PUser only after all
// checks pass, so a refusal leaves the pod unchanged.
Error VerifyPermission(Pod& pod) {
  const uid_t uid = ::getuid();
  if (uid == 0) return systemError(errors::New("User running this program cannot be root"));
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // A user without an entry gives rc 0 and a null found, so both are tested.
  if (rc != 0 || !found)
    return systemError(errors::Errorf("user: unknown userid {}", static_cast<unsigned long>(uid)));
  // The strings in pw point into buf; login is a copy of its own.
  const std::string login = pw.pw_name;
  // Keeps the part before the first comma: "Pod Operator,Room 4" becomes "Pod Operator". Without a
  // comma the whole field is kept.
  std::string display = pw.pw_gecos ? std::string(pw.pw_gecos).substr(0, std::string(pw.pw_gecos).find(',')) : "";
  if (display.empty()) display = login;

  // The groups the user belongs to by the group database, and the ones the
  // process runs with; a list that cannot be read refuses the start rather
  // than letting an unchecked user through.
  std::vector<gid_t> groups(64);
  int n = static_cast<int>(groups.size());
  while (::getgrouplist(login.c_str(), pw.pw_gid, groups.data(), &n) < 0) {
    // When the array is too small, n comes back as the size needed: for 80 groups, 64 grows to 80
    // and the call is repeated. If n did not grow, another try could not help and the loop might
    // never end.
    if (n <= static_cast<int>(groups.size()))
      return systemError(errors::Errorf("the groups of user {} cannot be read", login));
    groups.resize(static_cast<size_t>(n));
  }
  // Unused slots hold 0, which is the root group's id; left in place, they would refuse every
  // user.
  groups.resize(static_cast<size_t>(n));
  int own = ::getgroups(0, nullptr);
  if (own < 0) return systemError(errors::Errorf("the groups of user {} cannot be read", login));
  std::vector<gid_t> procGroups(static_cast<size_t>(own));
  if (own > 0 && ::getgroups(own, procGroups.data()) < 0)
    return systemError(errors::Errorf("the groups of user {} cannot be read", login));
  // The supplementary list need not contain the real or the effective group, so both are added.
  procGroups.push_back(::getgid());
  procGroups.push_back(::getegid());
  groups.insert(groups.end(), procGroups.begin(), procGroups.end());
  for (gid_t g : groups)
    if (g == 0) return systemError(errors::Errorf("User {} running this program cannot belong to root group", display));

  if (!pod.PUser) pod.PUser = std::make_shared<user::PodUser>();
  pod.PUser->Name = login;
  pod.PUser->UID = static_cast<int64_t>(uid);
  pod.PUser->GID = static_cast<int64_t>(pw.pw_gid);
  return {};
}

Error InitializeCommonPod(Pod& pod) {
  pod.StartTime = jorv::util::Time::Now();

  logs::SetupGlobalLogger(
      pod.LogPath, "ca", static_cast<int>(pod.S.LogMaxSize), static_cast<int>(pod.S.LogMaxAge),
      static_cast<int>(pod.S.LogMaxBackups), "F", [](logs::Level) { return true; },
      [](logs::Level l) { return l != logs::Level::Debug && l != logs::Level::Error; }, nullptr,
      logs::LevelsFrom(logs::Level::Error));
  errors::SetLogger();
  ::jorv::api::pctx::SetDebug(true);

  ::jorv::api::pctx::TraceMgr& traceMgr = ::jorv::api::pctx::InstallTraceMgr();
  logs::FederalTracer& tracer = FTracer();
  // Registration happens once per process, even if this function is called again.
  static bool registered = false;
  if (!registered) {
    tracer.Register(logs::PTracer, traceMgr, kuvo::specialTracer());
    registered = true;
  }
  tracer.TraceBegin(true);
  for (const std::string& c : pod.Traces) tracer.TraceEnable(c, true);
  logs::LogInfo("Trace classes enabled", {logs::JSON("classes", jsonList(pod.Traces))});
  logs::LogInfo("JORV Control Agent starting", {logs::String("version", util::VersionLine())});
  logs::LogInfo("Writing to log directory", {logs::String("directory", pod.LogPath)});

  // Runs before the administrator credential is read, so a refused user never gets that far.
  if (Error e = VerifyPermission(pod)) return e;

  pod.adminCredSubscribers = std::make_shared<hashmap::ConcurrentMap<const Pod*, Pod::CredentialUpdate>>();
  const std::string adminName = pod.KuvoAdmin ? pod.KuvoAdmin->Name : std::string();
  StoredCredential cred = GetAdminCredential(adminName);
  // An error that still comes with a password does not stop the start.
  if (cred.err && cred.password.empty())
    return errors::WithMessage(cred.err, "Encountered error unwrapping control agent managed admin password");
  auto admc = kuvo::NewKuvoAdmc(adminName, cred.password, pod.KuvoS.ServerAddr,
                                static_cast<int>(pod.KuvoS.ServerPort), pod.Secret, pod.IsCA, pod.AgentHost, 1);
  // Overwrites this copy of the password before the result is checked, so the failure path clears
  // it too.
  cred.password.assign(cred.password.size(), '\0');
  if (!admc.ok()) return admc.error();
  pod.Admc = admc->first;

  if (Error e = pod.reconcileAdminCredentials()) {
    db::ExitIfFatal(e);
    return e;
  }
  // The common pod lives as long as the process, and so does its rotation.
  static std::jthread rotation;
  // The thread keeps a reference to pod, which must outlive it. Assigning over a running jthread
  // would first stop and join the old one.
  rotation = std::jthread([&pod](std::stop_token stop) { pod.rotateAdminCredential(stop); });

  // Appends rather than sets, so a second call would add the suffix twice; it has to come before
  // the handle is opened.
  pod.S.DBSchema += "COMMON";
  // The process's own database "jorv" (the pod is no account's).
  return pod.NewDBHanlde();
}

}  // namespace jorv::controlagent::pod
