#include "mount-agent/api/filesystem_api.h"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace jorv::mountagent::api {

namespace {
std::mutex gPublishMu;  // serialises publications
std::atomic<std::shared_ptr<ApiFilesystem>> gPublished;
}  // namespace

Error PublishFilesystem(std::shared_ptr<ApiFilesystem> fs) {
  if (!fs) return errors::New("no file system to publish");
  std::lock_guard g(gPublishMu);
  if (gPublished.load()) return errors::New("the file system is published already");
  gPublished.store(std::move(fs));
  return {};
}

std::shared_ptr<ApiFilesystem> PublishedFilesystem() { return gPublished.load(); }

void NotWired(http::Response& w, std::string_view handler) {
  http::WriteError(w, 501, fmt::format("not implemented yet: {}", handler));
}

// Each handler until the file system overrides it.
void ApiFilesystem::apiVolumeQuery(http::Request&, http::Response& w) {
  NotWired(w, "apiVolumeQuery");
}
void ApiFilesystem::apiVolumeCreate(http::Request&, http::Response& w) {
  NotWired(w, "apiVolumeCreate");
}
void ApiFilesystem::apiVolumeUnmount(http::Request&, http::Response& w) {
  NotWired(w, "apiVolumeUnmount");
}
void ApiFilesystem::apiCloneCreate(http::Request&, http::Response& w) {
  NotWired(w, "apiCloneCreate");
}
void ApiFilesystem::apiVolumeFlush(http::Request&, http::Response& w) {
  NotWired(w, "apiVolumeFlush");
}
void ApiFilesystem::apiSnapshotDelete(http::Request&, http::Response& w) {
  NotWired(w, "apiSnapshotDelete");
}
void ApiFilesystem::apiUpdateCredential(http::Request&, http::Response& w) {
  NotWired(w, "apiUpdateCredential");
}
void ApiFilesystem::apiPauseCredentialUse(http::Request&, http::Response& w) {
  NotWired(w, "apiPauseCredentialUse");
}
void ApiFilesystem::apiUnpauseCredentialUse(http::Request&, http::Response& w) {
  NotWired(w, "apiUnpauseCredentialUse");
}
void ApiFilesystem::apiRuntimeTraceQuery(http::Request&, http::Response& w) {
  NotWired(w, "apiRuntimeTraceQuery");
}
void ApiFilesystem::apiRuntimeTraceBegin(http::Request&, http::Response& w) {
  NotWired(w, "apiRuntimeTraceBegin");
}
void ApiFilesystem::apiRuntimeTraceEnd(http::Request&, http::Response& w) {
  NotWired(w, "apiRuntimeTraceEnd");
}
void ApiFilesystem::apiTraceQuery(http::Request&, http::Response& w) {
  NotWired(w, "apiTraceQuery");
}
void ApiFilesystem::apiTraceBegin(http::Request&, http::Response& w) {
  NotWired(w, "apiTraceBegin");
}
void ApiFilesystem::apiTraceEnd(http::Request&, http::Response& w) {
  NotWired(w, "apiTraceEnd");
}
void ApiFilesystem::apiTraceEnable(http::Request&, http::Response& w) {
  NotWired(w, "apiTraceEnable");
}
void ApiFilesystem::apiTraceDisable(http::Request&, http::Response& w) {
  NotWired(w, "apiTraceDisable");
}
void ApiFilesystem::apiInstQuery(http::Request&, http::Response& w) {
  NotWired(w, "apiInstQuery");
}
void ApiFilesystem::apiInstBegin(http::Request&, http::Response& w) {
  NotWired(w, "apiInstBegin");
}
void ApiFilesystem::apiInstEnd(http::Request&, http::Response& w) {
  NotWired(w, "apiInstEnd");
}
void ApiFilesystem::apiEventLogEnable(http::Request&, http::Response& w) {
  NotWired(w, "apiEventLogEnable");
}
void ApiFilesystem::apiEventLogDisable(http::Request&, http::Response& w) {
  NotWired(w, "apiEventLogDisable");
}
void ApiFilesystem::apiShowCacheStats(http::Request&, http::Response& w) {
  NotWired(w, "apiShowCacheStats");
}
void ApiFilesystem::apiShowChunkHasherStats(http::Request&, http::Response& w) {
  NotWired(w, "apiShowChunkHasherStats");
}
void ApiFilesystem::apiShowContainers(http::Request&, http::Response& w) {
  NotWired(w, "apiShowContainers");
}
void ApiFilesystem::apiShowJournalDBStats(http::Request&, http::Response& w) {
  NotWired(w, "apiShowJournalDBStats");
}
void ApiFilesystem::apiShowHandles(http::Request&, http::Response& w) {
  NotWired(w, "apiShowHandles");
}
void ApiFilesystem::apiInodeGet(http::Request&, http::Response& w) {
  NotWired(w, "apiInodeGet");
}
void ApiFilesystem::apiInodeDelete(http::Request&, http::Response& w) {
  NotWired(w, "apiInodeDelete");
}
void ApiFilesystem::apiShowJournalStats(http::Request&, http::Response& w) {
  NotWired(w, "apiShowJournalStats");
}
void ApiFilesystem::apiShowLocks(http::Request&, http::Response& w) {
  NotWired(w, "apiShowLocks");
}
void ApiFilesystem::apiShowPagePoolStats(http::Request&, http::Response& w) {
  NotWired(w, "apiShowPagePoolStats");
}
void ApiFilesystem::apiShowSessions(http::Request&, http::Response& w) {
  NotWired(w, "apiShowSessions");
}
void ApiFilesystem::apiShowDBTxn(http::Request&, http::Response& w) {
  NotWired(w, "apiShowDBTxn");
}
void ApiFilesystem::apiCacheRecon(http::Request&, http::Response& w) {
  NotWired(w, "apiCacheRecon");
}
void ApiFilesystem::apiChunkDownload(http::Request&, http::Response& w) {
  NotWired(w, "apiChunkDownload");
}
void ApiFilesystem::apiBlockNewHandle(http::Request&, http::Response& w) {
  NotWired(w, "apiBlockNewHandle");
}
void ApiFilesystem::apiUnBlockNewHandle(http::Request&, http::Response& w) {
  NotWired(w, "apiUnBlockNewHandle");
}
void ApiFilesystem::apiShowDbStatus(http::Request&, http::Response& w) {
  NotWired(w, "apiShowDbStatus");
}
void ApiFilesystem::apiIsFsBusy(http::Request&, http::Response& w) {
  NotWired(w, "apiIsFsBusy");
}
void ApiFilesystem::apiShowSnapPages(http::Request&, http::Response& w) {
  NotWired(w, "apiShowSnapPages");
}
void ApiFilesystem::apiShowSnapPagesDump(http::Request&, http::Response& w) {
  NotWired(w, "apiShowSnapPagesDump");
}
void ApiFilesystem::apiShowDumpSnapPageContent(http::Request&, http::Response& w) {
  NotWired(w, "apiShowDumpSnapPageContent");
}
void ApiFilesystem::apiGetOptions(http::Request&, http::Response& w) {
  NotWired(w, "apiGetOptions");
}
void ApiFilesystem::apiOptEnableMbFlush(http::Request&, http::Response& w) {
  NotWired(w, "apiOptEnableMbFlush");
}
void ApiFilesystem::apiOptDisableMbFlush(http::Request&, http::Response& w) {
  NotWired(w, "apiOptDisableMbFlush");
}
void ApiFilesystem::apiSetChunkRefreshDelay(http::Request&, http::Response& w) {
  NotWired(w, "apiSetChunkRefreshDelay");
}
void ApiFilesystem::apiOptSkipDBBusyCheckSet(http::Request&, http::Response& w) {
  NotWired(w, "apiOptSkipDBBusyCheckSet");
}
void ApiFilesystem::apiOptSkipDBBusyCheckUnSet(http::Request&, http::Response& w) {
  NotWired(w, "apiOptSkipDBBusyCheckUnSet");
}
void ApiFilesystem::apiOptSetMinDedupTier(http::Request&, http::Response& w) {
  NotWired(w, "apiOptSetMinDedupTier");
}
void ApiFilesystem::apiOptEnableReportSessCallerLoc(http::Request&, http::Response& w) {
  NotWired(w, "apiOptEnableReportSessCallerLoc");
}
void ApiFilesystem::apiOptDisableReportSessCallerLoc(http::Request&, http::Response& w) {
  NotWired(w, "apiOptDisableReportSessCallerLoc");
}
void ApiFilesystem::apiOptSetCloneCntrWriterCount(http::Request&, http::Response& w) {
  NotWired(w, "apiOptSetCloneCntrWriterCount");
}
void ApiFilesystem::apiSetEventRecordWriterCount(http::Request&, http::Response& w) {
  NotWired(w, "apiSetEventRecordWriterCount");
}
void ApiFilesystem::apiSetContainerUploaderCount(http::Request&, http::Response& w) {
  NotWired(w, "apiSetContainerUploaderCount");
}
void ApiFilesystem::apiOptSetChunkTxnRefreshDelay(http::Request&, http::Response& w) {
  NotWired(w, "apiOptSetChunkTxnRefreshDelay");
}
void ApiFilesystem::apiOptEnableValidateChunkDigest(http::Request&, http::Response& w) {
  NotWired(w, "apiOptEnableValidateChunkDigest");
}
void ApiFilesystem::apiOptDisableValidateChunkDigest(http::Request&, http::Response& w) {
  NotWired(w, "apiOptDisableValidateChunkDigest");
}

}  // namespace jorv::mountagent::api
