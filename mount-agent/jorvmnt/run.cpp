#include "mount-agent/jorvmnt/run.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "api/pctx/trace.h"
#include "api/session_pool.h"
#include "api/signon_verbs.h"
#include "api/strivel_client.h"
#include "common/db/dsn.h"
#include "common/logs/logs.h"
#include "common/logs/tracer.h"
#include "common/util/file.h"
#include "fuse/mount.h"
// The file system's headers name ::jorv::api as api: before the REST API's.
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/newfs.h"
#include "mount-agent/jorv/containers/pool_dir.h"
#include "mount-agent/api/filesystem_api.h"
#include "mount-agent/api/server.h"
#include "mount-agent/api/fs_handlers.h"
#include "mount-agent/api/test_settings.h"
#include "mount-agent/jorvmnt/banner.h"
#include "mount-agent/jorvmnt/config.h"
#include "mount-agent/jorvmnt/fuse_log.h"
#include "mount-agent/jorvmnt/host.h"
#include "mount-agent/jorvmnt/meminfo.h"
#include "mount-agent/jorvmnt/start_guards.h"
#include "mount-agent/jorvmnt/stop.h"
#include "security/sec/agent_security.h"
#include "security/sec/cert.h"
#include "security/sec/password.h"
#include "security/sec/secret_store.h"
#include "security/sec/tls.h"

namespace jorv::mountagent::jorvmnt {

namespace fs = ::jorv::mountagent::jorv;
using namespace std::chrono_literals;

namespace {

constexpr int kWakeSignal = SIGUSR2;
constexpr const char* kNodePasswordPrompt = "Enter Varnel Storage Strivel Node Password: ";
constexpr int64_t kMaxSessionRequestsDef = 9223372035854775000;
constexpr int64_t kMaxSessionsDef = 100;
// Bounds the start-up's proof that the server accepts the agent.
constexpr auto kFirstSessionTimeout = 120s;

// A text that holds a secret; wiped when it goes.
struct Secret {
  std::string v;
  Secret() = default;
  explicit Secret(std::string s) : v(std::move(s)) {}
  Secret(const Secret&) = delete;
  Secret& operator=(Secret&& o) noexcept {
    wipe();
    v = std::move(o.v);
    o.wipe();
    return *this;
  }
  ~Secret() { wipe(); }
  void wipe() {
    if (!v.empty()) ::explicit_bzero(v.data(), v.size());
    v.clear();
  }
};

std::string subjectText(X509* c) {
  char buf[1024];
  X509_NAME_oneline(X509_get_subject_name(c), buf, sizeof buf);
  return buf;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Everything the start makes, in start order; close() ends it in reverse.
struct Agent {
  std::optional<ConfigLock> configLock;
  std::optional<DbNamedLock> dbLock;
  std::unique_ptr<::jorv::api::SessionPool> pool;
  std::function<void()> apiShutdown;
  fs::JorvFS jfs;
  std::unique_ptr<fuse::MountedFileSystem> mounted;
  std::thread readAheadSetter;

  void close() {
    if (readAheadSetter.joinable()) readAheadSetter.join();
    if (jfs.fs) fs::StopFsServices(*jfs.fs);
    if (apiShutdown) apiShutdown();
    mounted.reset();
    jfs.server.reset();
    jfs.fs.reset();  // joins its tasks and closes the store
    if (pool) {
      pool->Shutdown();  // signs the sessions off
      pool.reset();
    }
    dbLock.reset();
    configLock.reset();
  }
  ~Agent() { close(); }
};

int startFailed(std::string_view msg, const Error& err = {}) {
  if (err) {
    logs::LogErrorWithMsg(msg, {logs::Err(err)});
  } else {
    logs::LogErrorWithMsg(msg);
  }
  return kExitStartFailed;
}

}  // namespace

void blockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int jorvRun(JorvCommand& cmd, configstore::Setlore& store) {
  // Step 1: a fatal error shows every thread's stack.
  DumpThreadsOnFatal();
  // Steps 2-6: banner, console log, the configuration checked and written back.
  std::fputs((getBannerText() + "\n").c_str(), stdout);
  std::fflush(stdout);
  logs::SetupConsoleLogger();
  if (auto fault = validateConfigInfo(cmd, store)) reportConfigFault(*fault);
  auto memory = GetTotalMemory();
  if (!memory.ok()) reportConfigFault({"cannot read the host memory size", {logs::Err(memory.error())}});
  if (auto fault = checkConfigLimits(store, *memory)) reportConfigFault(*fault);
  const bool resetcache = cmd.Flags().resetcache;
  const std::string configFile = configFilePath(cmd);
  // No other agent may run on this configuration, nor have it rewritten.
  auto configLock = ConfigLock::Take(configFile);
  if (!configLock.ok()) return startFailed("error locking the configuration", configLock.error());
  if (auto fault = writeBackConfig(store, configFile)) reportConfigFault(*fault);

  // Steps 7-9: the file log.
  ::jorv::api::pctx::SetDebug(true);
  std::string logdir = store.GetString("logdir");
  if (logdir.empty()) logdir = ".";
  logs::SetupGlobalLogger(logdir, "ma", static_cast<int>(store.GetInt64("logmaxsize")),
                          static_cast<int>(store.GetInt64("logmaxage")),
                          static_cast<int>(store.GetInt64("logmaxbackups")), "func",
                          [](logs::Level l) { return l <= logs::Level::Error; }, nullptr,
                          logs::LevelsFrom(logs::Level::Warn), logs::LevelsFrom(logs::Level::Warn));
  errors::SetLogger();
  logs::LogInfo("JORV Mount Agent starting", {logs::String("version", versionLine())});

  // Steps 10-12: tracing.
  ::jorv::api::pctx::TraceMgr& traceMgr = ::jorv::api::pctx::InstallTraceMgr();
  static fuseZapTraceAdapter fuseTrace;
  static fuseZapErrorAdapter fuseErrors(fuseTrace);
  static logs::FederalTracer tracer;
  tracer.Register(logs::PTracer, traceMgr, fuseTrace);

  // The waiter of SIGINT and SIGTERM.
  StopControl stop;
  std::thread waiter([&stop] { stop.WaitForSignals(kWakeSignal); });
  struct WaiterEnd {
    StopControl& s;
    std::thread& t;
    ~WaiterEnd() {
      s.End();
      pthread_kill(t.native_handle(), kWakeSignal);
      t.join();
    }
  } waiterEnd{stop, waiter};

  Agent agent;
  agent.configLock.emplace(std::move(*configLock));
  const std::string kuvohost = store.GetString("kuvohost");
  const int64_t kuvoport = store.GetInt64("kuvoport");
  const std::string secrets = store.GetString("secrets");
  const std::string localmount = store.GetString("localmount");

  // Steps 13-15: trust on first use of the server's chain, then the identity.
  auto chain = sec::RetrievePeerCertificates(kuvohost, static_cast<int>(kuvoport));
  if (!chain.ok()) return startFailed("error while retrieving peer certificates", chain.error());
  logs::LogInfo("Retrieved peer certificates successfully. Certificates follow:");
  for (size_t i = 0; i < chain->size(); ++i) {
    X509* c = (*chain)[i].get();
    sec::Fingerprint fp = sec::X509Fingerprint(c);
    if (fp.fingerprint.empty()) return startFailed("error while fingerprinting peer certificates");
    logs::LogInfo("cert info", {logs::Uint("cert num", i), logs::String("subject", subjectText(c)),
                                logs::String("algorithm", fp.algorithm), logs::String("fingerprint", fp.fingerprint),
                                logs::Bool("is ca", X509_check_ca(c) > 0)});
  }
  std::string serverName;
  if (sec::HasQuvSelfSigned(*chain)) {
    logs::LogInfo("Detected Quv-style self-signed certificates.");
    serverName = std::string(sec::kQuvSelfSignedName);
  } else {
    logs::LogInfo("Detected CA-signed certificates.");
  }
  auto identity = sec::NewAgentSecurityConfig(secrets, serverName, store.GetStringSlice("agenthost"), true);
  if (!identity.ok()) return startFailed("error while initializing secure communication for agent", identity.error());
  (*identity)->Globalize();

  // Steps 16-18: the node credential and the client identity.
  const std::string node = upper(store.GetString("kuvouserid"));
  const std::string endpoint = fmt::format("{}:{}", kuvohost, kuvoport);
  Secret nodePassword, dbPassword;
  auto strap = sec::ReadAgentCommonConfigurationFile(secrets, "mountstrap");
  if (!strap.ok() && util::IsNotExist(strap.error())) {
    logs::LogInfo("no temporary config detected, falling back to secure prompt.");
    auto pw = sec::SecurePrompt(kNodePasswordPrompt, sec::StandardPrint);
    if (!pw.ok()) return startFailed("error while prompting for node password", pw.error());
    nodePassword = Secret(std::move(*pw));
    dbPassword = Secret(::jorv::db::DefaultDBPassword());
  } else if (!strap.ok()) {
    return startFailed("error while reading credentials", strap.error());
  } else {
    logs::LogInfo("reading from temporary config");
    (*strap)->Globalize();
    auto pw = (*strap)->UnwrapString(node, sec::NodeCredType);
    if (!pw.ok()) return startFailed("error unwrapping node password", pw.error());
    nodePassword = Secret(std::move(*pw));
    auto dbpw = sec::UnwrapDBPassword();
    if (!dbpw.ok()) {
      logs::LogErrorWithMsg("error unwrapping db password", {logs::Err(dbpw.error())});
      dbPassword = Secret(::jorv::db::DefaultDBPassword());
    } else {
      dbPassword = Secret(std::move(*dbpw));
    }
  }
  std::shared_ptr<::jorv::api::StrivelClient> client = ::jorv::api::NewStrivelClient(node, "", nodePassword.v, endpoint, true, "");
  nodePassword.wipe();

  // Before anything is emptied or reset: no other agent may use this mount
  // point or this database.
  if (Error e = checkMountPoint(localmount)) return startFailed("error checking the mount point", e);
  struct passwd pwbuf {};
  struct passwd* pwent = nullptr;
  std::vector<char> pwtext(16384);
  if (::getpwuid_r(::geteuid(), &pwbuf, pwtext.data(), pwtext.size(), &pwent) != 0 || !pwent)
    return startFailed("error fetching current user from os");
  ::jorv::db::BuildDSNConfig(store.GetString("dbhost"), static_cast<int>(store.GetInt64("dbport")), pwent->pw_name,
                             dbPassword.v);
  dbPassword.wipe();
  {
    auto sn = ::jorv::db::GlobalSNConfig();
    if (!sn.ok()) return startFailed("error getting new db connection", sn.error());
    bool held = false;
    auto lock = DbNamedLock::Take(*sn, std::string("jorvmnt.") + ::jorv::db::kDatabaseName, kDbLockWait, &held);
    if (!lock.ok()) {
      if (held) return startFailed("the database is in use by another mount agent", lock.error());
      return startFailed(fmt::format("error getting new db connection: {}", lock.error().Message()), lock.error());
    }
    agent.dbLock.emplace(std::move(*lock));
    if (Error e = agent.dbLock->EnsureDatabase(::jorv::db::kDatabaseName))
      return startFailed(fmt::format("error getting new db connection: {}", e.Message()), e);
  }

  // Step 22 before 19: the store says whether the previous run left uploads
  // queued, whose containers the directory then keeps.
  db::StartState previousRun;
  auto dbHandle = db::NewDbHandle(resetcache, &previousRun);
  if (!dbHandle.ok())
    return startFailed(fmt::format("error getting new db connection: {}", dbHandle.error().Message()),
                       dbHandle.error());
  if (previousRun.keptUploads)
    logs::LogWarning("the previous run left uploads queued: they are kept and uploaded");

  // Steps 19-20: the container directory and the page sizes.
  auto cntrDir = fs::ValidateContainerPoolDir(store.GetString("cntrpoolpath"), store.IsSet("cntrpoolpath"),
                                              previousRun.keptUploads);
  if (!cntrDir.ok()) return startFailed("error preparing the container pool directory", cntrDir.error());
  const PageSizes pages = readPageSizes(store);

  // Step 23: the REST server; it reports "still starting" until step 28.
  const int64_t agentport = store.GetInt64("agentport");
  auto apiShutdown = ::jorv::mountagent::api::StartAPIServer(static_cast<int>(agentport));
  if (!apiShutdown.ok()) return startFailed("error starting the REST server", apiShutdown.error());
  agent.apiShutdown = *apiShutdown;
  logs::LogInfo("REST server is listening", {logs::Int("port", agentport)});

  // Steps 24-25: the session pool.
  int64_t maxSessionRequests = store.GetInt64("maxSessionRequests");
  if (maxSessionRequests < 1) {
    logs::LogWarning("Ignoring invalid configuration value", {logs::Int("maxSessionRequests", maxSessionRequests)});
    maxSessionRequests = kMaxSessionRequestsDef;
  }
  int64_t maxSessions = store.GetInt64("maxSessions");
  if (maxSessions < 1 || maxSessions > 1000) {
    logs::LogWarning("Ignoring invalid configuration value", {logs::Int("maxSessions", maxSessions)});
    maxSessions = kMaxSessionsDef;
  }
  logs::LogInfo("server storage pool connection configuration information",
                {logs::Int("max sessions", maxSessions), logs::Int("maxSessionRequests", maxSessionRequests)});
  logs::LogInfo("Attempting to establish a session with server", {logs::String("endpoint", endpoint)});
  auto tls = (*identity)->ClientTLSConfig();
  if (!tls.ok()) return startFailed("error while initializing secure communication for agent", tls.error());
  const auto targetPoolID = static_cast<int32_t>(store.GetInt64("targetPoolID"));
  agent.pool = ::jorv::api::NewSessionPool(client, maxSessions, 14min, 1h, 1h, ::jorv::api::JorvAgentSessionType, *tls, 1, true,
                                   targetPoolID, maxSessionRequests);
  logs::LogInfo("created a session pool with the server");
  {
    // One sign-on now, so that an untrusted server or a refused credential
    // ends the start instead of every later operation.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kFirstSessionTimeout);
    auto s = agent.pool->Session(ctx);
    cancel();
    if (!s.ok()) return startFailed("error establishing a session with server", s.error());
    agent.pool->Recycle(Context::Background(), *s);
  }
  if (stop.Requested()) return startFailed("stop requested during start");

  // Step 26: the page pool's size.
  int64_t cachesize = store.GetInt64("cachesize");
  logs::LogInfo("calling", {logs::Int("size", cachesize), logs::Int("agent config file size", cachesize)});
  int64_t cacheBytes = cachesize;
  if (cacheBytes == 0) {
    auto def = CalculateDefaultCacheSize(pages.base);
    if (!def.ok()) {
      logs::LogWarning(fmt::format("failed to calculate cache sized based on available memory, defaulting to{}",
                                   kDefaultCacheSize),
                       {logs::Err(def.error())});
      cacheBytes = kDefaultCacheSize;
    } else {
      cacheBytes = *def;
    }
  }
  logs::LogInfo("selected page pool size",
                {logs::Int("size", cacheBytes), logs::Int("agent config file size", cachesize)});

  // Step 27: the file system.
  logs::LogInfo("Preparing filesystem");
  fs::JorvFSConfig fsc;
  fsc.SessPool = agent.pool.get();
  fsc.client = client;
  fsc.dbHandle = std::move(*dbHandle);
  fsc.enableJournalInodeCache = store.GetBool("enableJournalInodeCache");
  fsc.Options = std::make_unique<fs::JorvOptions>();
  fsc.Options->DataPageSize = pages.data;
  fsc.Options->BasePageSize = pages.base;
  fsc.Options->ClonePageSize = pages.clone;
  fsc.Options->ChunkTxnRefreshDelay = 60;
  fsc.Options->OptMinDedupTier = store.GetInt64("minDedupTier");
  fsc.Options->EventLoggingEnabled = store.GetBool("enableEventLogging");
  fsc.Options->ValidateChunkDigest = store.GetBool("validateChunkDigest");
  fsc.Options->OptCloneCntrWriterCount = 30;
  fsc.Options->ContainerUploaderCount = 50;
  fsc.settings.CacheMetrics = !store.GetString("instrpath").empty();
  fsc.mountDir = localmount;
  fsc.cacheSize = cacheBytes;
  fsc.readAheadCacheSize = store.GetInt64("readAheadCacheSize");
  fsc.readAheadFreePageFactor = store.GetFloat64("readAheadFreePageFactor");
  fsc.readAheadBytes = store.GetUint64("mountAgentReadAhead");
  fsc.poolID = targetPoolID;
  fsc.cntrPoolPath = *cntrDir;
  fsc.cntrPoolPct = store.GetInt64("cntrpoolpct");
  fsc.cntrPoolTuning.keepPreviousRun = previousRun.keptUploads;
  fsc.tableRebuildEnabled = store.GetBool("tableRebuildEnable");
  fsc.tableRebuildThreshold = store.GetUint64("tableRebuildDataFreeThreshold");
  fsc.tableRebuildRatio = store.GetFloat64("tableRebuildDataFreeRatio");
  fsc.tableRebuildInterval = static_cast<uint64_t>(store.GetInt64("tableRebuildInterval"));
  fsc.apiShutdownFunc = agent.apiShutdown;
  fsc.tracer = &tracer;
  fsc.logDebug = store.GetBool("logjorvdebug");
  fsc.traceFlags = store.GetString("traceflags");
  auto built = fs::NewJorvFS(std::move(fsc));
  if (!built.ok()) return startFailed("error preparing the file system", built.error());
  agent.jfs = std::move(*built);
  fs::Filesystem& f = *agent.jfs.fs;
  f.apiShutdownFunc = agent.apiShutdown;
  // What the last releases queued is uploaded while the services still run.
  f.beforeServicesStop = [&stop] { stop.DrainAtDestroy(); };
  f.targetPool.targetPoolID = targetPoolID;
  fs::StartFsServices(f, std::chrono::seconds(store.GetInt64("gchelperinterval")));
  if (previousRun.keptUploads) fs::AttachKeptVolumes(f);

  ::jorv::mountagent::api::HoldStartForTests([&stop] { return stop.Requested(); });

  // Step 28: the REST API serves the file system from now on.
  if (Error e = ::jorv::mountagent::api::PrepareInstrumentDirectory(store.GetString("instrpath"), logdir))
    logs::LogWarning("no instrumentation directory", {logs::Err(e)});
  auto restApi = std::make_shared<::jorv::mountagent::api::FilesystemApi>(f, tracer);
  if (auto polling = ::jorv::mountagent::api::FlushPollingFromEnvironment()) restApi->flushPolling = *polling;
  if (Error e = ::jorv::mountagent::api::PublishFilesystem(restApi))
    return startFailed("error handing the file system to the REST server", e);
  if (stop.Requested()) return startFailed("stop requested during start");

  // Step 29: the mount.
  logs::LogInfo("performing fuse mount", {logs::String("path", localmount)});
  fuse::MountConfig mc;
  mc.ErrorLogger = fuseErrorLogger(fuseErrors);
  mc.DebugLogger = fuseDebugLogger(fuseTrace);
  mc.IsDebugLoggerEnabled = [] { return fuseTrace.IsRunning(); };
  mc.ReadAhead = static_cast<uint32_t>(store.GetInt64("readahead"));
  mc.OpContext = Context::Background();
  mc.FSName = kFSName;
  mc.Options["allow_other"] = "";
  mc.DisableWritebackCaching = store.GetBool("disableWritebackCaching");
  f.kernelWritebackCache = !mc.DisableWritebackCaching;
  auto mounted = fuse::Mount(localmount, *agent.jfs.server, mc);
  if (!mounted.ok()) return startFailed("fuse mount failed", mounted.error());
  agent.mounted = std::move(*mounted);

  // Steps 30-31: served until unmounted.
  logs::LogInfo("filesystem mounted");
  const int64_t readahead = store.GetInt64("readahead");
  agent.readAheadSetter = std::thread([localmount, readahead] { setReadAhead(localmount, readahead); });
  stop.Serve(f, localmount);
  if (Error e = agent.mounted->Join(Context::Background()))
    logs::LogErrorWithMsg("error on join with mounted filesystem", {logs::Err(e)});
  stop.Served();

  // Whoever unmounted it, nothing acknowledged is left behind untold.
  const bool allUploaded = stop.Drain();
  stop.GuardTheRest();
  agent.close();
  stop.Finished();
  logs::LogInfo("mount agent stopped", {logs::Bool("all data uploaded", allUploaded)});
  return allUploaded ? kExitStopped : kExitDataLeft;
}

}  // namespace jorv::mountagent::jorvmnt
