/*
 * Replaces the database password in the secret store and in MariaDB, in an order that allows
 * undoing. GenerateDBPassword reads the configuration, draws a password and hands it to
 * setDBPassword, which locks and loads the store, remembers the present entry, writes the new one
 * and only then lets runMysqladmin change the database. If that last step fails, the remembered
 * entry is put back, or the new one removed when there was none.
 */
#include "service/db_password.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/store_lock.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "security/sec/password.h"
#include "security/sec/secret_store.h"
#include "service/settings.h"

extern char** environ;

namespace jorv::service {

namespace {

constexpr const char* kDBPasswordKey = "dbpw";

// Runs "<program> password" in a session of its own, so that it has no
// terminal and its two password prompts read the pipe on its standard input.
Error runMysqladmin(const std::string& program, bool searchPath, const std::string& password) {
  int in[2];
  // Close-on-exec keeps the write end out of the program started; holding a copy of its own, it
  // would never see the end of its input.
  if (::pipe2(in, O_CLOEXEC) != 0) return errors::New("cannot make a pipe for mysqladmin");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string prog = program, cmd = "password";
  char* argv[] = {prog.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  // Both calls return the error number rather than setting errno, hence strerror(rc) below. Only
  // posix_spawnp looks through PATH.
  int rc = searchPath ? posix_spawnp(&pid, prog.c_str(), &fa, &attr, argv, environ)
                      : posix_spawn(&pid, prog.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return errors::New("cannot run " + program + ": " + std::strerror(rc));
  }
  // Asked twice: the new password and its confirmation. A program that ends
  // early closes the pipe; that write fails and the exit status tells.
  const std::string input = password + "\n" + password + "\n";
  // By default SIGPIPE would kill this process before setDBPassword could restore the store.
  // Ignored, it lets the write fail with EPIPE instead; the former handling is put back after the
  // loop.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // write may take only part of the text, so off moves on by what was taken. An interrupted call
  // is repeated; another failure ends the loop.
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  ::sigaction(SIGPIPE, &old, nullptr);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  // A death by signal is told as shells do, as 128 plus the signal's number: signal 9 gives 137.
  return errors::New(program + " password failed with status " +
                     std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

}  // namespace

Error setDBPassword(const std::string& password) {
  const ControlAgentService& c = GlobalSettings().Service;
  std::string program = "mysqladmin";
  bool searchPath = true;
  // Checked before the lock and the store are touched, so a wrong path changes nothing.
  if (!c.MariaDbBinPath.empty()) {
    struct stat st;
    if (::stat(c.MariaDbBinPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      logs::LogErrorWithMsg("Specified MariaDB binaries path not found or available",
                            {logs::String("path", c.MariaDbBinPath)});
      return errors::New("Specified MariaDB binaries path not found or available");
    }
    program = c.MariaDbBinPath + (c.MariaDbBinPath.ends_with('/') ? "" : "/") + "mysqladmin";
    searchPath = false;
  }

  const std::string secret = controlagent::pod::CommonPod->Secret;
  // lock stays in scope until the function returns, so the undo below runs under it too.
  auto lock = controlagent::pod::TryLockSecretStore(secret);
  if (!lock.ok()) {
    logs::LogErrorWithMsg("Unable to lock the secret store", {logs::Err(lock.error())});
    return lock.error();
  }
  if (Error e = controlagent::pod::CreateOrReadAPIKeyStore(controlagent::pod::kAPIStoreFile, secret, false)) {
    logs::LogErrorWithMsg("Unable to read the secret store", {logs::Err(e)});
    return e;
  }
  auto store = sec::GlobalAgentCommonConfig();
  std::optional<std::string> previous;
  // A missing entry and an unreadable one differ: the first leaves previous empty, while the
  // second stops here, since after overwriting it there would be nothing to put back.
  if (store->Exists(kDBPasswordKey, sec::ExtendedType)) {
    auto old = store->UnwrapString(kDBPasswordKey, sec::ExtendedType);
    if (!old.ok()) {
      logs::LogErrorWithMsg("Unable to read the secret store", {logs::Err(old.error())});
      return old.error();
    }
    previous = *old;
  }
  // Sealed from its first write on: the password never lands in clear.
  store->Encrypt();
  if (Error e = store->Add(kDBPasswordKey, password, sec::ExtendedType)) {
    logs::LogErrorWithMsg("Unable to store password in the secret store", {logs::Err(e)});
    return e;
  }
  if (Error e = runMysqladmin(program, searchPath, password)) {
    logs::LogErrorWithMsg("Unable to update password in mariadb", {logs::Err(e)});
    // The caller gets the error from mysqladmin even when the undo fails as well; that second
    // error is only logged.
    Error undo = previous ? store->Add(kDBPasswordKey, *previous, sec::ExtendedType)
                          : store->Remove(kDBPasswordKey, sec::ExtendedType);
    if (undo) logs::LogErrorWithMsg("Unable to restore the previous password in the secret store", {logs::Err(undo)});
    return e;
  }
  return Error();
}

Error GenerateDBPassword() {
  controlagent::pod::Pod& common = *controlagent::pod::CommonPod;
  // The --config-file option of db-genpw fills Service.ConfigPath, not the pod's field, so the
  // path must be copied before ReadConfigSetlore.
  common.ConfigPath = GlobalSettings().Service.ConfigPath;
  if (Error e = common.ReadConfigSetlore()) {
    logs::LogErrorWithMsg("Encountered error reading config file.", {logs::Err(e)});
    logs::LogInfo("Configuration cannot be read. Password will not be set.");
    return e;
  }
  // Drawn as GenerateSecret draws, without its multiple-of-8 length rule.
  auto password = sec::generateSecret(kDBPasswordLength, sec::kSafeSet);
  if (!password.ok()) {
    logs::LogErrorWithMsg("Failed to generate new MariaDB password", {logs::Err(password.error())});
    return password.error();
  }
  if (Error e = setDBPassword(*password)) {
    logs::LogErrorWithMsg("Failed to set password", {logs::Err(e)});
    return e;
  }
  logs::LogInfo("Successfully set password");
  return Error();
}

}  // namespace jorv::service
