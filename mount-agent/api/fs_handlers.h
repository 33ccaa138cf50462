// FilesystemApi: the REST handlers over the running file system.
//
// The start sequence builds one FilesystemApi over its Filesystem and the
// process's federal tracer and publishes it (PublishFilesystem); the file
// system and the tracer must outlive the REST server.
//
// Parameters that do not parse, and numbers outside their width, are
// answered 400 (or with the reply a handler names for them) instead of
// going on with 0 or a limit.
//
// Thread safety: every handler may run on several threads at once. The
// reconciliations of one worker family are serialised; a flush holds no
// lock while it polls.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mount-agent/api/filesystem_api.h"

namespace jorv::logs {
class Tracer;
}
namespace jorv::mountagent::jorv {
class Filesystem;
struct JorvOptions;
}

namespace jorv::mountagent::api {

// How a flush waits for a busy volume.
struct FlushPolling {
  int attempts = 60;
  std::chrono::milliseconds interval{5000};
};

// Longest chunk the chunk download asks for.
inline constexpr uint64_t kMaxDownloadChunkSize = 4096000;
// Longest instrumentation file name accepted.
inline constexpr size_t kMaxInstrFileName = 128;

// Makes the directory instrumentation reports go to: instrpath, or
// "<logdir>/instr" when instrpath is empty; created 0700 when missing, and
// refused when it is a link or not a directory. Call once at start-up,
// before the REST server serves.
Error PrepareInstrumentDirectory(const std::string& instrpath, const std::string& logdir);

class FilesystemApi final : public ApiFilesystem {
 public:
  FilesystemApi(jorv::Filesystem& fs, logs::Tracer& tracer);
  // Waits for a clone page dump still running.
  ~FilesystemApi() override;

  jorv::HBStatus HBStatusGet() const override;
  bool IsHBStatusRecoveryPending() const override;

  void apiVolumeQuery(http::Request& r, http::Response& w) override;
  void apiVolumeCreate(http::Request& r, http::Response& w) override;
  void apiVolumeUnmount(http::Request& r, http::Response& w) override;
  void apiCloneCreate(http::Request& r, http::Response& w) override;
  void apiVolumeFlush(http::Request& r, http::Response& w) override;
  void apiSnapshotDelete(http::Request& r, http::Response& w) override;
  void apiUpdateCredential(http::Request& r, http::Response& w) override;
  void apiPauseCredentialUse(http::Request& r, http::Response& w) override;
  void apiUnpauseCredentialUse(http::Request& r, http::Response& w) override;
  void apiInodeGet(http::Request& r, http::Response& w) override;
  void apiInodeDelete(http::Request& r, http::Response& w) override;
  void apiIsFsBusy(http::Request& r, http::Response& w) override;
  void apiCacheRecon(http::Request& r, http::Response& w) override;
  void apiChunkDownload(http::Request& r, http::Response& w) override;
  void apiBlockNewHandle(http::Request& r, http::Response& w) override;
  void apiUnBlockNewHandle(http::Request& r, http::Response& w) override;

  void apiRuntimeTraceQuery(http::Request& r, http::Response& w) override;
  void apiRuntimeTraceBegin(http::Request& r, http::Response& w) override;
  void apiRuntimeTraceEnd(http::Request& r, http::Response& w) override;
  void apiTraceQuery(http::Request& r, http::Response& w) override;
  void apiTraceBegin(http::Request& r, http::Response& w) override;
  void apiTraceEnd(http::Request& r, http::Response& w) override;
  void apiTraceEnable(http::Request& r, http::Response& w) override;
  void apiTraceDisable(http::Request& r, http::Response& w) override;
  void apiInstQuery(http::Request& r, http::Response& w) override;
  void apiInstBegin(http::Request& r, http::Response& w) override;
  void apiInstEnd(http::Request& r, http::Response& w) override;
  void apiEventLogEnable(http::Request& r, http::Response& w) override;
  void apiEventLogDisable(http::Request& r, http::Response& w) override;

  void apiShowCacheStats(http::Request& r, http::Response& w) override;
  void apiShowChunkHasherStats(http::Request& r, http::Response& w) override;
  void apiShowContainers(http::Request& r, http::Response& w) override;
  void apiShowJournalDBStats(http::Request& r, http::Response& w) override;
  void apiShowHandles(http::Request& r, http::Response& w) override;
  void apiShowJournalStats(http::Request& r, http::Response& w) override;
  void apiShowLocks(http::Request& r, http::Response& w) override;
  void apiShowPagePoolStats(http::Request& r, http::Response& w) override;
  void apiShowSessions(http::Request& r, http::Response& w) override;
  void apiShowDBTxn(http::Request& r, http::Response& w) override;
  void apiShowDbStatus(http::Request& r, http::Response& w) override;
  void apiShowSnapPages(http::Request& r, http::Response& w) override;
  void apiShowSnapPagesDump(http::Request& r, http::Response& w) override;
  void apiShowDumpSnapPageContent(http::Request& r, http::Response& w) override;

  void apiGetOptions(http::Request& r, http::Response& w) override;
  void apiOptEnableMbFlush(http::Request& r, http::Response& w) override;
  void apiOptDisableMbFlush(http::Request& r, http::Response& w) override;
  void apiSetChunkRefreshDelay(http::Request& r, http::Response& w) override;
  void apiOptSkipDBBusyCheckSet(http::Request& r, http::Response& w) override;
  void apiOptSkipDBBusyCheckUnSet(http::Request& r, http::Response& w) override;
  void apiOptSetMinDedupTier(http::Request& r, http::Response& w) override;
  void apiOptEnableReportSessCallerLoc(http::Request& r, http::Response& w) override;
  void apiOptDisableReportSessCallerLoc(http::Request& r, http::Response& w) override;
  void apiOptSetCloneCntrWriterCount(http::Request& r, http::Response& w) override;
  void apiSetEventRecordWriterCount(http::Request& r, http::Response& w) override;
  void apiSetContainerUploaderCount(http::Request& r, http::Response& w) override;
  void apiOptSetChunkTxnRefreshDelay(http::Request& r, http::Response& w) override;
  void apiOptEnableValidateChunkDigest(http::Request& r, http::Response& w) override;
  void apiOptDisableValidateChunkDigest(http::Request& r, http::Response& w) override;

  // Tests shorten the flush's waits; set before requests arrive.
  FlushPolling flushPolling;
  // Tests serve one file system after another from the one publication a
  // process allows; the agent never rebinds.
  void Rebind(jorv::Filesystem& fs) { fs_.store(&fs); }

 private:
  jorv::Filesystem& fs() const { return *fs_.load(); }
  // The options reply after a setter, or the setter's refusal.
  void writeOptions(http::Response& w);
  // Sets a flag of the options and replies the options.
  void setOption(http::Response& w, std::atomic<bool> jorv::JorvOptions::*field, bool on);
  // A numeric setter: "not a number" gives parseMsg (500), outside [lo, hi]
  // 400; otherwise apply runs with the value and the options are replied.
  template <class Apply>
  void numericSetter(http::Request& r, http::Response& w, const char* key, const char* parseMsg, int64_t lo,
                     int64_t hi, Apply apply);

  std::atomic<jorv::Filesystem*> fs_;
  logs::Tracer& tracer_;
  // Per volume, the state its failed flushes give back while any flush of
  // it runs; under the file system's VolAccessMapMutex.
  struct FlushBases;
  std::shared_ptr<FlushBases> flushBases_;
  // One reconciliation at a time per worker family.
  std::mutex cloneWritersMu_, eventWritersMu_, uploadersMu_;
  std::mutex dumpMu_;
  std::thread dump_;  // the last clone page dump; under dumpMu_
};

}  // namespace jorv::mountagent::api
