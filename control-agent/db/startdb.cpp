/*
 * Gets a MariaDB server and its database ready for use, then creates the schema in it. startMysql
 * pings first, and only when no server answers on a local address does it run the service command,
 * falling back to launching mysqld_safe itself. It then pings again until a connection succeeds,
 * creating the database on the way if the server says it is unknown. mysqlInit connects to that
 * database, so it has to come after startMysql. Both launch paths share Spawn, a pipe for the
 * child's output, and WaitStatus to reap the child.
 */
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mysqld_error.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/db/handle.h"
#include "common/db/optimizer.h"
#include "common/logs/logs.h"
#include "common/util/net.h"
#include "control-agent/db/fatal.h"
#include "control-agent/db/start_internal.h"

extern char** environ;

namespace jorv::controlagent::db {

namespace {

using ::jorv::db::MysqlDSNConfig;
using ::jorv::db::MysqlError;

// Connects once with cfg: no error when the server answers. A failure that
// is not the server's or the client library's (the settings themselves)
// is given as `settingsErr`.
Error pingOnce(const MysqlDSNConfig& cfg, Error* settingsErr) {
  // Connecting is the whole test; cfg names the database, so a running server without that
  // database also counts as a failure.
  Result<::jorv::db::MysqlConn> c = cfg.Connect();
  if (c.ok()) return Error();
  // Set only for errors that another try cannot cure; both loops in startMysql give up as soon as
  // it is set.
  if (!c.error().Is<MysqlError>() && settingsErr) *settingsErr = c.error();
  return c.error();
}

// The server itself refused (it runs), as against failing to reach it.
bool IsServerReply(const Error& err) {
  const MysqlError* m = err.As<MysqlError>();
  // Numbers 2000 to 2999 belong to the client library. 2003 (cannot connect) gives false, while
  // 1045 (access denied) gives true, as the server had to be up to send it.
  return m && !(m->Number() >= 2000 && m->Number() < 3000);
}

// This is also a server reply, so a missing database ends the first loop of startMysql as
// "running" and is dealt with in the second.
bool IsUnknownDatabase(const Error& err) {
  const MysqlError* m = err.As<MysqlError>();
  return m && m->Number() == ER_BAD_DB_ERROR;
}

std::string ExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error_code form of read_symlink does not throw on failure; the current directory is used
  // instead.
  return ec ? std::string(".") : exe.parent_path().string();
}

// Looks in the given list, not in the process, since directStartCommand edits a copy. The size and
// "=" checks keep "PATH" from matching "PATHX=1". An unset and an empty variable both give an
// empty string.
std::string Getenv(const std::vector<std::string>& env, const std::string& name) {
  for (const std::string& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return {};
}

// argv[0] as given when it holds a "/", else the first executable of that
// name along the environment's PATH.
std::string ResolveProgram(const std::string& prog, const std::vector<std::string>& env) {
  if (prog.find('/') != std::string::npos) return prog;
  // The child's PATH counts here, so the mariadb/bin directory that directStartCommand appends is
  // searched too.
  std::string path = Getenv(env, "PATH");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory. "/usr/bin:" tries "/usr/bin/x" and then "./x",
    // and an unset PATH tries only "./x".
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    // Nothing matched: the bare name goes on to posix_spawn, whose error then names it.
    if (end == std::string::npos) return prog;
    start = end + 1;
  }
}

std::vector<std::string> AgentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Starts argv without a shell; fd 0 reads /dev/null, fds 1 and 2 go to
// outFd and errFd (-1: /dev/null).
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd, int errFd) {
  if (argv.empty()) return errors::New("no program to start");
  // The pointers borrow the strings of argv and env, which must stay unchanged until posix_spawn
  // returns. Both arrays have to end in a null pointer.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // posix_spawn, unlike posix_spawnp, does not search PATH.
  std::string prog = ResolveProgram(argv[0], env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so the child keeps fds 1 and 2 while the
  // O_CLOEXEC pipe ends close at exec.
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (errFd >= 0) posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. On success the caller owns the pid and
  // has to reap it with WaitStatus.
  int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errors::Errorf("fork/exec {}: {}", prog, std::strerror(rc));
  return pid;
}

// Everything readable from fd until its writers have all closed it.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) return out;
  }
}

// Reaps the child. Only exit code 0 is success: code 3 gives "exit status 3", and a kill by signal
// 9 gives "signal: 9".
Error WaitStatus(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Errorf("wait: {}", std::strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  if (WIFEXITED(status)) return errors::Errorf("exit status {}", WEXITSTATUS(status));
  return errors::Errorf("signal: {}", WTERMSIG(status));
}

// For the log only; arguments with spaces are not quoted.
std::string Joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Starts MariaDB without the service manager; its output is collected by a
// thread that lives as long as the process.
Error StartDirectly(const std::string& dbBinPath, const std::string& dbDataDir) {
  Result<DirectStart> cmd = directStartCommand(dbBinPath, dbDataDir);
  if (!cmd.ok()) {
    logs::LogError(cmd.error());
    return cmd.error();
  }
  logs::LogInfo("Starting DB", {logs::String("cmd", Joined(cmd->argv))});
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fatal("Error starting DB", {logs::Err(errors::Errorf("pipe: {}", std::strerror(errno)))});
  // Both output streams share one pipe. The agent's write end is closed right after, so that the
  // reader sees the end once the child side has closed its copies.
  Result<pid_t> pid = Spawn(cmd->argv, cmd->env, p[1], p[1]);
  ::close(p[1]);
  if (!pid.ok()) {
    ::close(p[0]);
    return Fatal("Error starting DB", {logs::Err(pid.error())});
  }
  // What the program wrote before it went on in the background.
  std::string early;
  // A zero timeout takes only what is already in the pipe, so this never waits for the server and
  // may well find nothing.
  pollfd pf{p[0], POLLIN, 0};
  while (::poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN)) {
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    early.append(buf, static_cast<size_t>(n));
  }
  logs::LogDebug(logs::TrApi, "DB started", {logs::String("output", early)});
  // The thread owns the read end and holds copies, since the locals are gone once this function
  // returns. It keeps the pipe drained, so the server cannot block on a full one, and reaps the
  // child at the end.
  std::thread([fd = p[0], child = *pid, early]() mutable {
    std::string out = early + ReadAll(fd);
    ::close(fd);
    WaitStatus(child);
    logs::LogDebug(logs::TrApi, "DB exited", {logs::String("output", out)});
  }).detach();
  return Error();
}

}  // namespace

Result<std::string> OSUserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* ent = nullptr;
  // ent's strings live in buf, so the name is copied before returning. A missing entry leaves rc
  // at 0 and ent null, hence both checks.
  int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &ent);
  if (rc != 0 || !ent) return errors::Errorf("user: unknown userid {}", ::geteuid());
  return std::string(ent->pw_name);
}

Result<DirectStart> directStartCommand(const std::string& dbBinPath, const std::string& dbDataDir) {
  Result<std::string> user = OSUserName();
  if (!user.ok()) return user.error();
  // Without a path the program stays a bare name, which makes ResolveProgram search PATH.
  std::string prefix = dbBinPath.empty() ? std::string() : dbBinPath + "/";
  std::string exeDir = ExecutableDir();
  std::string dataDir = dbDataDir;
  // A given directory wins. Otherwise a .my.cnf in the current directory selects the data
  // directory beside the executable, and its absence the fixed one.
  if (dataDir.empty())
    dataDir = ::access("./.my.cnf", F_OK) != 0 ? "/home/jorv/mariadb/data" : exeDir + "/mariadb/data";
  DirectStart d;
  d.argv = {prefix + "mysqld_safe", "--user=" + *user, "--datadir=" + dataDir};
  d.env = AgentEnvironment();
  if (dbBinPath.empty()) {
    // Appended last, so directories already on PATH come first: "/usr/bin" with the agent in
    // /opt/a becomes "/usr/bin:/opt/a/mariadb/bin".
    std::string path = "PATH=" + Getenv(d.env, "PATH") + ":" + exeDir + "/mariadb/bin";
    bool replaced = false;
    // The entry is overwritten in place, because Getenv returns the first match and would miss a
    // second PATH added at the end.
    for (std::string& e : d.env)
      if (e.rfind("PATH=", 0) == 0) e = path, replaced = true;
    if (!replaced) d.env.push_back(path);
  }
  return d;
}

Error startMariaDBService(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::Errorf("pipe: {}", std::strerror(errno));
  Result<pid_t> pid = Spawn(argv, AgentEnvironment(), -1, p[1]);
  ::close(p[1]);
  Error err;
  std::string stderrText;
  if (pid.ok()) {
    // Reading comes before waiting: a command that writes more than the pipe holds would otherwise
    // block, and the wait with it.
    stderrText = ReadAll(p[0]);
    err = WaitStatus(*pid);
  } else {
    err = pid.error();
  }
  ::close(p[0]);
  if (!err) {
    logs::LogInfo("The jorv-db service successfully started");
    return Error();
  }
  // Logged only at debug level, since startMysql still has the direct start to try.
  logs::LogDebug(logs::TrApi, "Error starting the jorv-db service", {logs::Err(err)});
  logs::LogDebug(logs::TrApi, "additional error", {logs::String("stderr", stderrText)});
  return err;
}

Error startMysql(const MysqlDSNConfig& cfg, const std::string& dbBinPath, const std::string& dbDataDir,
                 const DBStartSettings& start) {
  bool running = false;
  Error settingsErr;
  for (int i = 0; i < start.Attempts; ++i) {
    // The first ping goes at once: a running server answers without delay.
    if (i > 0) {
      logs::LogInfo("Delaying DB ping until service start", {logs::Duration("interval", start.PingInterval)});
      std::this_thread::sleep_for(start.PingInterval);
    }
    Error err = pingOnce(cfg, &settingsErr);
    // Checked before err, which holds the same failure; retrying with unusable settings would only
    // repeat it.
    if (settingsErr) return Fatal("error opening MariaDB", {logs::Err(settingsErr)});
    if (!err) {
      logs::LogInfo("DB is alive");
      return Error();
    }
    logs::LogInfo("Error pinging DB", {logs::Err(err)});
    if (IsServerReply(err)) {
      logs::LogInfo("DB is already running");
      running = true;
      break;
    }
  }

  if (!running) {
    size_t colon = cfg.Config.address.rfind(':');
    std::string host = cfg.Config.address.substr(0, colon);
    // A server on another machine cannot be started from here, so an unreachable one is fatal.
    if (!util::IPIsLocalhost(host)) return Fatal("Start DB if it is not already running");
    // An Error is true on failure, so the direct start runs only if the service command failed.
    if (startMariaDBService(start.ServiceStart)) {
      if (Error err = StartDirectly(dbBinPath, dbDataDir)) return err;
    }
  }

  Error last;
  // The pause is skipped on the first try and right after the database is made. If try 0 finds it
  // unknown and creates it, try 1 follows at once.
  bool waitFirst = false;
  for (int i = 0; i < start.Attempts; ++i) {
    if (waitFirst) std::this_thread::sleep_for(start.PingInterval);
    waitFirst = true;
    last = pingOnce(cfg, &settingsErr);
    if (settingsErr) return Fatal("Error opening MariaDB after starting", {logs::Err(settingsErr)});
    if (!last) {
      logs::LogInfo("DB is ready");
      return Error();
    }
    logs::LogDebug(logs::TrApi, "Error pinging DB", {logs::Err(last)});
    // Other failures, refusals by the server included, are retried until the attempts run out.
    if (!IsUnknownDatabase(last)) continue;
    // Connecting with cfg would fail again on the missing database, so the creation goes through a
    // different configuration.
    Result<MysqlDSNConfig> sn = ::jorv::db::GlobalSNConfig();
    if (!sn.ok()) return sn.error();
    // A database name cannot be a bound parameter, so it has to be quoted into the text.
    Result<std::string> quoted = ::jorv::db::QuoteIdentifier(cfg.Config.database);
    if (!quoted.ok()) return Fatal("error creating db", {logs::Err(quoted.error())});
    Result<::jorv::db::MysqlConn> c = sn->Connect();
    if (!c.ok() && !c.error().Is<MysqlError>())
      return Fatal("error opening MariaDB after starting", {logs::Err(c.error())});
    logs::LogInfo("Creating DB " + cfg.Config.database);
    if (!c.ok()) return Fatal("error creating db", {logs::Err(c.error())});
    std::string sql = "CREATE DATABASE IF NOT EXISTS " + *quoted;
    if (mysql_query(c->get(), sql.c_str()) != 0)
      return Fatal("error creating db", {logs::Err(Error::Make<MysqlError>(mysql_errno(c->get()),
                                                                            mysql_sqlstate(c->get()),
                                                                            mysql_error(c->get())))});
    // Made: the next attempt needs no wait.
    waitFirst = false;
  }
  return Fatal("unable to verify the connection", {logs::Err(last)});
}

// Runs everything on one connection and stops at the first failure. Statements already run stay in
// effect, and a repeat is harmless because each one has an IF NOT EXISTS.
Error mysqlInit(const MysqlDSNConfig& cfg) {
  Result<::jorv::db::MysqlConn> c = cfg.Connect();
  if (!c.ok() && !c.error().Is<MysqlError>()) return Fatal("error opening MariaDB", {logs::Err(c.error())});
  auto run = [&](std::string_view what, size_t i, const std::string& sql) -> Error {
    // A MysqlError from connecting is not reported above; it surfaces here as a failure of
    // statement 0 of the table list.
    Error err = !c.ok() ? c.error() : Error();
    if (!err && mysql_real_query(c->get(), sql.data(), sql.size()) != 0)
      err = Error::Make<MysqlError>(mysql_errno(c->get()), mysql_sqlstate(c->get()), mysql_error(c->get()));
    if (!err) return Error();
    return Fatal(std::string(what), {logs::Int("stmt index", static_cast<int64_t>(i)), logs::Err(err)});
  };
  // Tables come first, as the index and column changes need them to exist.
  for (size_t i = 0; i < createTableSqls.size(); ++i)
    if (Error e = run("Failure executing table creation SQL statement", i, TableSql(createTableSqls[i]))) return e;
  for (size_t i = 0; i < createIndexSqls.size(); ++i)
    if (Error e = run("Failure executing index creation SQL statement", i, std::string(createIndexSqls[i]))) return e;
  for (size_t i = 0; i < alterTableSqls.size(); ++i)
    if (Error e = run("Failure executing table change SQL statement", i, std::string(alterTableSqls[i]))) return e;
  return Error();
}

}  // namespace jorv::controlagent::db
