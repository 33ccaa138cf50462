// ApiFilesystem: the mount agent's file system as its REST API sees it, and
// its publication.
//
// The REST server starts before the file system exists. The start-up
// sequence publishes the file system once, after constructing it; it is
// never withdrawn. Until then the gates of the route table answer for it
// (routes.h).
//
// Each route handler below takes the request and writes one reply. A handler
// the file system does not override answers 501 with a text naming it: the
// route exists but is not wired to the file system yet.
//
// Thread safety: the implementation must allow every method to run on
// several threads at once, also the same handler twice. Handlers must
// return once Request::ctx is cancelled (the server is shutting down).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http/request.h"
#include "common/http/response.h"
#include "mount-agent/jorv/base/consts.h"

namespace jorv::mountagent::api {

class ApiFilesystem {
 public:
  virtual ~ApiFilesystem() = default;

  // The health the heartbeat reports; 0 healthy.
  virtual jorv::HBStatus HBStatusGet() const = 0;
  // True while recovery is pending: the clone, flush and snapshot-delete
  // routes are then refused.
  virtual bool IsHBStatusRecoveryPending() const = 0;

  // ---- volumes, clones, flush, credentials
  virtual void apiVolumeQuery(http::Request& r, http::Response& w);
  virtual void apiVolumeCreate(http::Request& r, http::Response& w);
  virtual void apiVolumeUnmount(http::Request& r, http::Response& w);
  virtual void apiCloneCreate(http::Request& r, http::Response& w);
  virtual void apiVolumeFlush(http::Request& r, http::Response& w);
  virtual void apiSnapshotDelete(http::Request& r, http::Response& w);
  virtual void apiUpdateCredential(http::Request& r, http::Response& w);
  virtual void apiPauseCredentialUse(http::Request& r, http::Response& w);
  virtual void apiUnpauseCredentialUse(http::Request& r, http::Response& w);

  // ---- runtime execution trace, tracing, instrumentation, event records
  virtual void apiRuntimeTraceQuery(http::Request& r, http::Response& w);
  virtual void apiRuntimeTraceBegin(http::Request& r, http::Response& w);
  virtual void apiRuntimeTraceEnd(http::Request& r, http::Response& w);
  virtual void apiTraceQuery(http::Request& r, http::Response& w);
  virtual void apiTraceBegin(http::Request& r, http::Response& w);
  virtual void apiTraceEnd(http::Request& r, http::Response& w);
  virtual void apiTraceEnable(http::Request& r, http::Response& w);
  virtual void apiTraceDisable(http::Request& r, http::Response& w);
  virtual void apiInstQuery(http::Request& r, http::Response& w);
  virtual void apiInstBegin(http::Request& r, http::Response& w);
  virtual void apiInstEnd(http::Request& r, http::Response& w);
  virtual void apiEventLogEnable(http::Request& r, http::Response& w);
  virtual void apiEventLogDisable(http::Request& r, http::Response& w);

  // ---- views and probes
  virtual void apiShowCacheStats(http::Request& r, http::Response& w);
  virtual void apiShowChunkHasherStats(http::Request& r, http::Response& w);
  virtual void apiShowContainers(http::Request& r, http::Response& w);
  virtual void apiShowJournalDBStats(http::Request& r, http::Response& w);
  virtual void apiShowHandles(http::Request& r, http::Response& w);
  virtual void apiInodeGet(http::Request& r, http::Response& w);
  virtual void apiInodeDelete(http::Request& r, http::Response& w);
  virtual void apiShowJournalStats(http::Request& r, http::Response& w);
  virtual void apiShowLocks(http::Request& r, http::Response& w);
  virtual void apiShowPagePoolStats(http::Request& r, http::Response& w);
  virtual void apiShowSessions(http::Request& r, http::Response& w);
  virtual void apiShowDBTxn(http::Request& r, http::Response& w);
  virtual void apiCacheRecon(http::Request& r, http::Response& w);
  virtual void apiChunkDownload(http::Request& r, http::Response& w);
  virtual void apiBlockNewHandle(http::Request& r, http::Response& w);
  virtual void apiUnBlockNewHandle(http::Request& r, http::Response& w);
  virtual void apiShowDbStatus(http::Request& r, http::Response& w);
  virtual void apiIsFsBusy(http::Request& r, http::Response& w);
  virtual void apiShowSnapPages(http::Request& r, http::Response& w);
  virtual void apiShowSnapPagesDump(http::Request& r, http::Response& w);
  virtual void apiShowDumpSnapPageContent(http::Request& r, http::Response& w);

  // ---- run-time options
  virtual void apiGetOptions(http::Request& r, http::Response& w);
  virtual void apiOptEnableMbFlush(http::Request& r, http::Response& w);
  virtual void apiOptDisableMbFlush(http::Request& r, http::Response& w);
  virtual void apiSetChunkRefreshDelay(http::Request& r, http::Response& w);
  virtual void apiOptSkipDBBusyCheckSet(http::Request& r, http::Response& w);
  virtual void apiOptSkipDBBusyCheckUnSet(http::Request& r, http::Response& w);
  virtual void apiOptSetMinDedupTier(http::Request& r, http::Response& w);
  virtual void apiOptEnableReportSessCallerLoc(http::Request& r, http::Response& w);
  virtual void apiOptDisableReportSessCallerLoc(http::Request& r, http::Response& w);
  virtual void apiOptSetCloneCntrWriterCount(http::Request& r, http::Response& w);
  virtual void apiSetEventRecordWriterCount(http::Request& r, http::Response& w);
  virtual void apiSetContainerUploaderCount(http::Request& r, http::Response& w);
  virtual void apiOptSetChunkTxnRefreshDelay(http::Request& r, http::Response& w);
  virtual void apiOptEnableValidateChunkDigest(http::Request& r, http::Response& w);
  virtual void apiOptDisableValidateChunkDigest(http::Request& r, http::Response& w);
};

// Publishes fs (not null); a second publication is refused and changes
// nothing.
Error PublishFilesystem(std::shared_ptr<ApiFilesystem> fs);
// The published file system, null before publication.
std::shared_ptr<ApiFilesystem> PublishedFilesystem();

// The stack dump of all threads, each with its id and name; it needs no
// file system.
void apiShowThreads(http::Request& r, http::Response& w);
std::string ThreadDump();

// 501 with the text "not implemented yet: <handler>".
void NotWired(http::Response& w, std::string_view handler);

}  // namespace jorv::mountagent::api
