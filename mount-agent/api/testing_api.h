// Test helpers of the mount agent's REST API: the route table as the API
// defines it, an agent identity trusting a test CA, and HTTPS clients. For
// tests only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "mount-agent/api/routes.h"
#include "mount-agent/api/server.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"

namespace jorv::mountagent::api::testing {

// What stands between a request and its handler. Startup needs a published file system, and
// Recovery needs one that also has no recovery pending. Heartbeat and None both mean no gate; they
// are kept apart because the heartbeat's body is a status and does not contain the handler's name,
// so tests must check it differently.
enum class Gate { Heartbeat, None, Startup, Recovery };

// One route as the tests expect it. The rows point at string literals, which last as long as the
// program.
struct RouteRow {
  const char* method;
  // Can be requested as it stands: where the route has a variable, the path holds a sample value,
  // such as 7 for :id.
  const char* path;  // after API_PREFIX
  // Compared with the name in the handler's own reply, so the spelling must match that reply
  // exactly.
  const char* handler;
  Gate gate;
};

// States the routes a second time instead of deriving them from APIRoutes(), so a wrong handler or
// gate there shows up as a difference. The rows are built on the first call and shared from then
// on, so the returned reference stays valid.
inline const std::vector<RouteRow>& RouteTable() {
  static const std::vector<RouteRow> rows = {
      {"GET", "heartbeat", "apiHeartBeatStats", Gate::Heartbeat},
      {"GET", "volume", "apiVolumeQuery", Gate::Startup},
      {"POST", "volume", "apiVolumeCreate", Gate::Startup},
      {"DELETE", "volume/7", "apiVolumeUnmount", Gate::Startup},
      {"POST", "volume/clone", "apiCloneCreate", Gate::Recovery},
      {"POST", "volume/flush", "apiVolumeFlush", Gate::Recovery},
      {"DELETE", "volume/snapshot", "apiSnapshotDelete", Gate::Recovery},
      {"POST", "credential", "apiUpdateCredential", Gate::Startup},
      {"POST", "credential/pause", "apiPauseCredentialUse", Gate::Startup},
      {"DELETE", "credential/pause", "apiUnpauseCredentialUse", Gate::Startup},
      {"GET", "service/gotrace", "apiRuntimeTraceQuery", Gate::Startup},
      {"POST", "service/gotrace", "apiRuntimeTraceBegin", Gate::Startup},
      {"DELETE", "service/gotrace", "apiRuntimeTraceEnd", Gate::Startup},
      {"GET", "service/trace", "apiTraceQuery", Gate::Startup},
      {"POST", "service/trace", "apiTraceBegin", Gate::Startup},
      {"DELETE", "service/trace", "apiTraceEnd", Gate::Startup},
      {"POST", "service/trace/flags", "apiTraceEnable", Gate::Startup},
      {"DELETE", "service/trace/flags", "apiTraceDisable", Gate::Startup},
      {"GET", "service/inst", "apiInstQuery", Gate::Startup},
      {"POST", "service/inst", "apiInstBegin", Gate::Startup},
      {"DELETE", "service/inst", "apiInstEnd", Gate::Startup},
      {"POST", "service/eventlog", "apiEventLogEnable", Gate::Startup},
      {"DELETE", "service/eventlog", "apiEventLogDisable", Gate::Startup},
      {"GET", "service/show/cachestats", "apiShowCacheStats", Gate::Startup},
      {"GET", "service/show/chunkhasherstats", "apiShowChunkHasherStats", Gate::Startup},
      {"GET", "service/show/containers", "apiShowContainers", Gate::Startup},
      {"GET", "service/show/dbstats", "apiShowJournalDBStats", Gate::Startup},
      {"GET", "service/show/handles", "apiShowHandles", Gate::Startup},
      {"GET", "service/show/inode", "apiInodeGet", Gate::Startup},
      {"DELETE", "service/show/inode", "apiInodeDelete", Gate::Startup},
      {"GET", "service/show/journalstats", "apiShowJournalStats", Gate::Startup},
      {"GET", "service/show/locks", "apiShowLocks", Gate::Startup},
      {"GET", "service/show/pagepoolstats", "apiShowPagePoolStats", Gate::Startup},
      {"GET", "service/show/sessions", "apiShowSessions", Gate::Startup},
      {"GET", "service/show/threads", "apiShowThreads", Gate::None},
      {"GET", "service/show/txns", "apiShowDBTxn", Gate::Startup},
      {"GET", "service/show/cacherecon", "apiCacheRecon", Gate::Startup},
      {"GET", "service/show/chunkdownload", "apiChunkDownload", Gate::Startup},
      {"POST", "service/show/blocknewhandle", "apiBlockNewHandle", Gate::Startup},
      {"DELETE", "service/show/blocknewhandle", "apiUnBlockNewHandle", Gate::Startup},
      {"GET", "service/show/dbstatus", "apiShowDbStatus", Gate::Startup},
      {"GET", "service/show/isfsbusy", "apiIsFsBusy", Gate::Startup},
      {"GET", "service/show/snappages", "apiShowSnapPages", Gate::Startup},
      {"GET", "service/show/snappagedump", "apiShowSnapPagesDump", Gate::Startup},
      {"GET", "service/show/snappagecontentdump", "apiShowDumpSnapPageContent", Gate::Startup},
      {"GET", "service/options", "apiGetOptions", Gate::Startup},
      {"POST", "service/options/mbflush", "apiOptEnableMbFlush", Gate::Startup},
      {"DELETE", "service/options/mbflush", "apiOptDisableMbFlush", Gate::Startup},
      {"POST", "service/options/chunkrefreshdelay", "apiSetChunkRefreshDelay", Gate::Startup},
      {"POST", "service/options/skipdbbusycheck", "apiOptSkipDBBusyCheckSet", Gate::Startup},
      {"DELETE", "service/options/skipdbbusycheck", "apiOptSkipDBBusyCheckUnSet", Gate::Startup},
      {"POST", "service/options/mindeduptier", "apiOptSetMinDedupTier", Gate::Startup},
      {"POST", "service/options/reportsesscallerloc", "apiOptEnableReportSessCallerLoc", Gate::Startup},
      {"DELETE", "service/options/reportsesscallerloc", "apiOptDisableReportSessCallerLoc", Gate::Startup},
      {"POST", "service/options/clonecntrwritercount", "apiOptSetCloneCntrWriterCount", Gate::Startup},
      {"POST", "service/options/eventrecordwritercount", "apiSetEventRecordWriterCount", Gate::Startup},
      {"POST", "service/options/containeruploadercount", "apiSetContainerUploaderCount", Gate::Startup},
      {"POST", "service/options/chunktxnrefreshdelay", "apiOptSetChunkTxnRefreshDelay", Gate::Startup},
      {"POST", "service/options/validatechunkdigest", "apiOptEnableValidateChunkDigest", Gate::Startup},
      {"DELETE", "service/options/validatechunkdigest", "apiOptDisableValidateChunkDigest", Gate::Startup},
  };
  return rows;
}

// An agent identity for 127.0.0.1, ::1 and localhost that also trusts a
// test CA, made the process's identity; the log goes to a file of its own.
class AgentEnvironment {
 public:
  // Has to run before StartAPIServer, which fails when the process has no identity. The
  // configuration is made twice over the same secrets directory: the first one serves to store the
  // test CA there, and the second one, loaded afterwards, becomes the identity.
  AgentEnvironment() {
    // Comes first so that what the steps below log goes to this file as well.
    logFile_ = logs::testing::SetupFileLogger(logDir_.path());
    ca_ = http::testing::MakeCA("test CA");
    // The hosts the server is reached under; URL() uses localhost unless a test names another.
    std::vector<std::string> hosts = {"127.0.0.1", "::1", "localhost"};
    auto first = sec::NewAgentSecurityConfig(secrets_.path(), "", hosts, false);
    EXPECT_TRUE(first.ok()) << first.error().Message();
    // DER is the binary encoding of a certificate, so this string is bytes and not text.
    std::string der = sec::X509Der(ca_.cert.get());
    // A false result means that the CA was stored.
    EXPECT_FALSE((*first)->OutputCertToCAs(der, "testca"));
    auto loaded = sec::NewAgentSecurityConfig(secrets_.path(), "", hosts, false);  // trusts the CA now
    EXPECT_TRUE(loaded.ok()) << loaded.error().Message();
    // From here on sec::GlobalAgentSecurityConfig finds this identity, and the server takes its
    // TLS configuration from it.
    identity_ = (*loaded)->Globalize();
    X509* own = identity_->GetX509Certificate();
    // X509_free gives back one reference, so agent_.cert needs one of its own. Without this line,
    // destroying agent_ would give back a reference that it never took.
    X509_up_ref(own);
    agent_.cert.reset(own, X509_free);
    agent_.key = identity_->PrivateKey();
  }
  const std::string& LogFile() const { return logFile_; }
  const http::testing::Identity& CA() const { return ca_; }
  // The agent's own certificate and key, as the proxy presents them.
  const http::testing::Identity& Agent() const { return agent_; }
  const std::shared_ptr<sec::AgentSecurityConfig>& Identity() const { return identity_; }

  // A client that names its peers as the agents do and trusts the agent.
  http::Client ClientWith(std::shared_ptr<SSL_CTX> tls) const {
    auto o = https::ClientOptions(sec::AgentHTTPClientConfig(std::move(tls)));
    EXPECT_TRUE(o.ok());
    // Leaves room for handlers that a test holds on purpose, yet ends a request that never gets
    // its reply.
    o->timeout = std::chrono::seconds(120);
    return http::Client(*o);
  }
  // The proxy's client: the agent's own peer configuration.
  http::Client AgentClient() const {
    // This uses the agent's own identity. A test that needs another certificate passes its own
    // context to ClientWith.
    auto tls = identity_->PeerAgentTLSConfig();
    EXPECT_TRUE(tls.ok());
    return ClientWith(*tls);
  }
  // Count of access log records so far.
  size_t AccessLogLines() const {
    // Reads the whole log file again on each call. The count covers everything since the
    // environment was made, so a test should compare the numbers before and after its request
    // instead of expecting a fixed one.
    size_t n = 0;
    for (auto& l : logs::testing::Lines(logs::testing::ReadFile(logFile_)))
      if (l.find("] API Log\t") != std::string::npos) ++n;
    return n;
  }

 private:
  // Members are destroyed in reverse order of declaration, so both directories outlast the
  // identity and the certificates declared below them.
  logs::testing::TempDir logDir_, secrets_;
  std::string logFile_;
  http::testing::Identity ca_, agent_;
  std::shared_ptr<sec::AgentSecurityConfig> identity_;
};

// The port is looked up on every call, so a URL must be built after the server has started; with
// none running the port comes out as 0. The path needs its leading slash, and an IPv6 host needs
// its brackets, as in "[::1]", because the host is put in unchanged.
inline std::string URL(const std::string& path, const std::string& host = "localhost") {
  return fmt::format("https://{}:{}{}", host, APIServerPort(), path);
}
// Takes a path without a leading slash, since the prefix ends in one: "heartbeat" becomes
// "/api/v1beta/heartbeat" on localhost.
inline std::string APIURL(const std::string& path) { return URL(std::string(API_PREFIX) + path); }

}  // namespace jorv::mountagent::api::testing
