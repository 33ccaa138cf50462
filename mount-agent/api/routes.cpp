/*
 * Builds the API's route list and turns member functions of the file system into plain HTTP
 * handlers. A gated handler looks up the published file system on every request, answers 500 while
 * there is none, and otherwise calls the member on it; the recovery gate puts one more check in
 * between. The heartbeat and the thread dump are registered without a gate and so answer before
 * publication too. IsHeartbeat does not consult the route list but tests the request itself, so
 * its method and path must be kept in step with the heartbeat's entry there.
 */
#include "mount-agent/api/routes.h"

#include <fmt/format.h>

#include "common/logs/logs.h"

namespace jorv::mountagent::api {

// The handler captures the member pointer and no file system. Routes can therefore be built before
// anything is published, and they begin to work with the first request after publication without
// being rebuilt.
http::Handler StartupGate(FsHandler h) {
  return [h](http::Request& r, http::Response& w) {
    auto fs = PublishedFilesystem();
    if (!fs) return http::WriteError(w, 500, kAgentStarting);
    ((*fs).*h)(r, w);
  };
}

// The start-up check has to come first because the recovery question is put to the file system
// itself. The answer is not kept between requests, so the gate opens as soon as the file system
// stops reporting recovery pending.
http::Handler RecoveryGate(FsHandler h) {
  return [h](http::Request& r, http::Response& w) {
    auto fs = PublishedFilesystem();
    if (!fs) return http::WriteError(w, 500, kAgentStarting);
    if (fs->IsHBStatusRecoveryPending()) return http::WriteError(w, 500, kRecoveryPending);
    ((*fs).*h)(r, w);
  };
}

void apiHeartBeatStats(http::Request&, http::Response& w) {
  auto fs = PublishedFilesystem();
  // With no file system the reply is still a normal 200 carrying status 1, so a caller can tell a
  // starting agent from one that does not answer.
  int status = fs ? static_cast<int>(fs->HBStatusGet()) : 1;
  logs::LogDebug(logs::TrApi, "Sending heartbeat respose", {logs::Int("status", status)});
  // Doubled braces are fmt's escape for literal ones: status 2 gives {"Status":2}.
  http::WriteJSON(w, fmt::format("{{\"Status\":{}}}", status));
}

// The server calls this as its priority test, before any handler is chosen, so it only compares
// characters and builds no strings of its own.
bool IsHeartbeat(const http::Request& r) {
  // The length is checked before the characters are indexed. Setting bit 0x20 turns an ASCII
  // capital into its small letter ('G' is 0x47, 'g' is 0x67), so "GET", "Get" and "get" all count.
  if (r.method.size() != 3 || (r.method[0] | 0x20) != 'g' || (r.method[1] | 0x20) != 'e' ||
      (r.method[2] | 0x20) != 't')
    return false;
  std::string_view path = r.Path();
  // The 9 is the length of "heartbeat"; with the 12 characters of the prefix the path must be
  // exactly 21 long. A trailing slash makes it 22, and the request is then not a heartbeat.
  return path.size() == API_PREFIX.size() + 9 && path.substr(0, API_PREFIX.size()) == API_PREFIX &&
         path.substr(API_PREFIX.size()) == "heartbeat";
}

// RouteTable in testing_api.h lists the same routes for the tests. A route added, moved to another
// gate or pointed at another handler here needs the same change there, or the tests fail or pass
// over it.
std::vector<http::Route> APIRoutes() {
  using A = ApiFilesystem;
  // Adds the prefix in one place, so the entries below give only the part after it, without a
  // leading slash.
  auto route = [](const char* method, std::string_view path, http::Handler h) {
    return http::Route{method, std::string(API_PREFIX) + std::string(path), std::move(h)};
  };
  // Capturing by reference is enough because these helpers are used only inside this function.
  // What goes into the route is the gate's handler, which holds its own copy of the member
  // pointer.
  auto gated = [&](const char* method, std::string_view path, FsHandler h) {
    return route(method, path, StartupGate(h));
  };
  auto recovering = [&](const char* method, std::string_view path, FsHandler h) {
    return route(method, path, RecoveryGate(h));
  };
  // One path may appear with several methods, each a route of its own: POST on
  // service/options/mbflush calls the enabling handler and DELETE the disabling one. DELETE
  // volume/snapshot also fits the pattern volume/:id, and the tests expect it to reach the
  // snapshot handler and not the unmount.
  return {
      route("GET", "heartbeat", apiHeartBeatStats),
      gated("GET", "volume", &A::apiVolumeQuery),
      gated("POST", "volume", &A::apiVolumeCreate),
      gated("DELETE", "volume/:id", &A::apiVolumeUnmount),
      recovering("POST", "volume/clone", &A::apiCloneCreate),
      recovering("POST", "volume/flush", &A::apiVolumeFlush),
      recovering("DELETE", "volume/snapshot", &A::apiSnapshotDelete),
      gated("POST", "credential", &A::apiUpdateCredential),
      gated("POST", "credential/pause", &A::apiPauseCredentialUse),
      gated("DELETE", "credential/pause", &A::apiUnpauseCredentialUse),
      gated("GET", "service/gotrace", &A::apiRuntimeTraceQuery),
      gated("POST", "service/gotrace", &A::apiRuntimeTraceBegin),
      gated("DELETE", "service/gotrace", &A::apiRuntimeTraceEnd),
      gated("GET", "service/trace", &A::apiTraceQuery),
      gated("POST", "service/trace", &A::apiTraceBegin),
      gated("DELETE", "service/trace", &A::apiTraceEnd),
      gated("POST", "service/trace/flags", &A::apiTraceEnable),
      gated("DELETE", "service/trace/flags", &A::apiTraceDisable),
      gated("GET", "service/inst", &A::apiInstQuery),
      gated("POST", "service/inst", &A::apiInstBegin),
      gated("DELETE", "service/inst", &A::apiInstEnd),
      gated("POST", "service/eventlog", &A::apiEventLogEnable),
      gated("DELETE", "service/eventlog", &A::apiEventLogDisable),
      gated("GET", "service/show/cachestats", &A::apiShowCacheStats),
      gated("GET", "service/show/chunkhasherstats", &A::apiShowChunkHasherStats),
      gated("GET", "service/show/containers", &A::apiShowContainers),
      gated("GET", "service/show/dbstats", &A::apiShowJournalDBStats),
      gated("GET", "service/show/handles", &A::apiShowHandles),
      gated("GET", "service/show/inode", &A::apiInodeGet),
      gated("DELETE", "service/show/inode", &A::apiInodeDelete),
      gated("GET", "service/show/journalstats", &A::apiShowJournalStats),
      gated("GET", "service/show/locks", &A::apiShowLocks),
      gated("GET", "service/show/pagepoolstats", &A::apiShowPagePoolStats),
      gated("GET", "service/show/sessions", &A::apiShowSessions),
      route("GET", "service/show/threads", apiShowThreads),
      gated("GET", "service/show/txns", &A::apiShowDBTxn),
      gated("GET", "service/show/cacherecon", &A::apiCacheRecon),
      gated("GET", "service/show/chunkdownload", &A::apiChunkDownload),
      gated("POST", "service/show/blocknewhandle", &A::apiBlockNewHandle),
      gated("DELETE", "service/show/blocknewhandle", &A::apiUnBlockNewHandle),
      gated("GET", "service/show/dbstatus", &A::apiShowDbStatus),
      gated("GET", "service/show/isfsbusy", &A::apiIsFsBusy),
      gated("GET", "service/show/snappages", &A::apiShowSnapPages),
      gated("GET", "service/show/snappagedump", &A::apiShowSnapPagesDump),
      gated("GET", "service/show/snappagecontentdump", &A::apiShowDumpSnapPageContent),
      gated("GET", "service/options", &A::apiGetOptions),
      gated("POST", "service/options/mbflush", &A::apiOptEnableMbFlush),
      gated("DELETE", "service/options/mbflush", &A::apiOptDisableMbFlush),
      gated("POST", "service/options/chunkrefreshdelay", &A::apiSetChunkRefreshDelay),
      gated("POST", "service/options/skipdbbusycheck", &A::apiOptSkipDBBusyCheckSet),
      gated("DELETE", "service/options/skipdbbusycheck", &A::apiOptSkipDBBusyCheckUnSet),
      gated("POST", "service/options/mindeduptier", &A::apiOptSetMinDedupTier),
      gated("POST", "service/options/reportsesscallerloc", &A::apiOptEnableReportSessCallerLoc),
      gated("DELETE", "service/options/reportsesscallerloc", &A::apiOptDisableReportSessCallerLoc),
      gated("POST", "service/options/clonecntrwritercount", &A::apiOptSetCloneCntrWriterCount),
      gated("POST", "service/options/eventrecordwritercount", &A::apiSetEventRecordWriterCount),
      gated("POST", "service/options/containeruploadercount", &A::apiSetContainerUploaderCount),
      gated("POST", "service/options/chunktxnrefreshdelay", &A::apiOptSetChunkTxnRefreshDelay),
      gated("POST", "service/options/validatechunkdigest", &A::apiOptEnableValidateChunkDigest),
      gated("DELETE", "service/options/validatechunkdigest", &A::apiOptDisableValidateChunkDigest),
  };
}

}  // namespace jorv::mountagent::api
