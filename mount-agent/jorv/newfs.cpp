#include "mount-agent/jorv/newfs.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "api/policy.h"
#include "common/logs/logs.h"
#include "fuse/fuseutil/file_system_server.h"
#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/journal/upload_stream.h"
#include "mount-agent/jorv/namespace/inode_internal.h"

namespace jorv::mountagent::jorv {

namespace {

constexpr int64_t kMegablockBytes = 134217728;
constexpr uint64_t kCntrSizeMax = 134217728;
constexpr uint64_t kCntrSizeMin = 8388736;
constexpr int32_t kCntrBlockSize = 4096;
constexpr int64_t kInodeWorkers = 20;
constexpr int64_t kMbFlushWorkers = 40;

template <class V>
costcache::Config<V> cacheConfig(int64_t numCounters, int64_t maxCost, bool metrics,
                                 std::function<void(const costcache::Item<V>&)> onEvict) {
  costcache::Config<V> c;
  c.NumCounters = numCounters;
  c.MaxCost = maxCost;
  c.BufferItems = 64;
  c.Metrics = metrics;
  c.OnEvict = onEvict;
  c.OnReject = std::move(onEvict);
  return c;
}

// The options of the file system's worker pools.
sync::PooledWorkerPoolOptions workerPoolOptions() {
  return sync::NewPooledWorkerPoolOptions().SetGrowOnDemand(true).SetKillWorkerProbability(0.25).SetNumShards(20);
}

Result<std::unique_ptr<sync::PooledWorkerPool>> workerPool(int64_t n) {
  return sync::NewPooledWorkerPool(n, workerPoolOptions());
}

// The record's fields that need no service, and the two inode threads'
// queues and reply slots (the threads start later).
void initRecord(Filesystem& f, JorvFSConfig& cfg) {
  f.SessPool = cfg.SessPool;
  f.client = std::move(cfg.client);
  f.Ctx = cfg.ctx;
  f.Options = cfg.Options ? std::move(cfg.Options) : NewJorvOptions();
  f.ns.enableJournalInodeCache = cfg.enableJournalInodeCache;
  f.ns.nsSettings = cfg.settings;
  f.handleTable.random.Seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                            0x9e3779b97f4a7c15, 1, 2);
  f.ns.nextInodeID = InitialInodeIDHWM;
  f.ns.inodeIdRequestChan = std::make_unique<sync::BoundedQueue<uint64_t>>(0);
  f.ns.inodeRefcountChan = std::make_unique<sync::BoundedQueue<inodeRefcountReq>>(maxInodeRefcountReqs);
  f.ns.inodeRespPool = std::make_unique<inodeRespPool>(inodeLookupConcurrency);
  f.ns.fakeInodeRangeLWM = InodeIDMax;
  f.ns.fakeInodeRangeSize = InodeIDRangeSizeDef;
  f.ns.inodeInfoCost = 504;
  f.ns.journalInodeInfoCost = 8;
  f.enableXattr = false;
}

// The settings are valid: no construction fails.
void buildCaches(Namespace& n) {
  const NamespaceSettings& s = n.nsSettings;
  n.inodeMapCache = std::move(NewCache(cacheConfig<InodeMapEntry>(
                                  s.InodeMapCacheNumCounters, s.InodeMapCacheMaxCost, s.CacheMetrics,
                                  [&n](const costcache::Item<InodeMapEntry>& it) { n.OnInodeMapCacheEvict(it); })))
                        .value();
  n.inodeCache = std::move(NewCache(cacheConfig<std::shared_ptr<inodeInfo>>(
                               s.InodeCacheNumCounters, s.InodeCacheMaxCost, s.CacheMetrics,
                               [&n](const costcache::Item<std::shared_ptr<inodeInfo>>& it) { n.OnInodeCacheEvict(it); })))
                     .value();
  if (n.enableJournalInodeCache)
    n.JournalInodeCache = std::move(NewCache(cacheConfig<uint64_t>(
                                        s.JournalInodeCacheNumCounters, s.JournalInodeCacheMaxCost, s.CacheMetrics,
                                        [&n](const costcache::Item<uint64_t>& it) { n.OnJournalInodeCacheEvict(it); })))
                              .value();
  n.CacheWrappers.push_back({&n.inodeCache->Metrics(), &n, "InodeCache"});
  if (n.JournalInodeCache) n.CacheWrappers.push_back({&n.JournalInodeCache->Metrics(), &n, "JournalInodeCache"});
}

void startInodeThreads(Filesystem& f) {
  f.ns.inodeRefcounterThread = std::jthread([&f] { f.ns.inodeRefcounter(); });
  f.ns.inodeIDAssignerThread = std::jthread([&f] { f.ns.inodeIDAssigner(); });
}

Error makeJournal(Filesystem& f, std::unique_ptr<db::DbHandle> h, uint16_t txnGroupLimit, JournalHooks hooks) {
  JournalConfig jc;
  jc.batchGroupLimit = std::min<int64_t>(txnGroupLimit, kMaxBatchGroupLimit);
  jc.hooks = std::move(hooks);
  Result<std::unique_ptr<::jorv::mountagent::jorv::Journal>> j = NewJournal(&f, std::move(h), jc);
  if (!j.ok()) {
    logs::LogError(j.error());
    return j.error();
  }
  f.Journal = std::move(*j);
  if (uint64_t lwm = f.Journal->GetFakeInodeLwm(); lwm != 0) f.ns.fakeInodeRangeLWM = lwm;
  // Uploads the previous run left queued keep their inode numbers: new ones
  // follow them, and their volumes take their old numbers again.
  f.ns.nextInodeID = std::max(f.ns.nextInodeID, f.Journal->GetInodeHwm());
  db::Partial<std::map<uint32_t, uint64_t>> kept = f.Journal->dbHandle->UploadCacheQueryFsInodes();
  if (kept.err) {
    logs::LogError(kept.err);
    return kept.err;
  }
  f.ns.keptFilespaceInodes.insert(kept.value.begin(), kept.value.end());
  return {};
}

// The page pools, the read-ahead allowance and the read-ahead cache.
Error buildPageStack(Filesystem& f, const JorvFSConfig& cfg) {
  const int64_t data = f.Options->DataPageSize.load(), base = f.Options->BasePageSize.load(),
                clone = f.Options->ClonePageSize.load();
  Result<std::unique_ptr<ioPagePool>> main = newPagePool(&f.pages, cfg.cacheSize / data + 1, f.pagesPerMegablock,
                                                         static_cast<int>(data), static_cast<int>(base),
                                                         static_cast<int>(clone), true);
  if (!main.ok()) return main.error();
  f.pages.pagePool = std::move(*main);
  Result<std::unique_ptr<ioPagePool>> ra = newPagePool(&f.pages, cfg.readAheadCacheSize / data + 1, f.pagesPerMegablock,
                                                       static_cast<int>(data), static_cast<int>(base),
                                                       static_cast<int>(clone), false);
  if (!ra.ok()) return ra.error();
  f.pages.readAheadPagePool = std::move(*ra);
  f.pages.maxReadAheadPages = static_cast<uint64_t>(cfg.readAheadCacheSize / data);
  f.pages.allocatedReadAheadPages = 0;
  uint64_t raBytes = cfg.readAheadBytes / static_cast<uint64_t>(data) * static_cast<uint64_t>(data);
  const uint64_t raMax = f.pages.maxReadAheadPages * static_cast<uint64_t>(data);
  if (raBytes > raMax) {
    logs::LogDebug(logs::TrFsInit, "Overriding readAheadBytes with maximum allowed value based on read cache allocation",
                   [&] { return logs::Fields{logs::Uint("readAheadBytes", raBytes), logs::Uint("new readAheadBytes", raMax)}; });
    raBytes = raMax;
  }
  f.pages.readAheadBytes = raBytes;
  logs::LogDebug(logs::TrFsInit, "Final fs.readAheadBytes value",
                 [&] { return logs::Fields{logs::Uint("fs.readAheadBytes", f.pages.readAheadBytes)}; });
  const auto keep = static_cast<int64_t>(f.pages.maxReadAheadPages) -
                    static_cast<int64_t>(
                        std::floor(static_cast<double>(f.pages.maxReadAheadPages) * cfg.readAheadFreePageFactor));
  f.pages.raCache = NewShardedPageCache(std::max<int64_t>(keep, 1));
  f.pages.pagesRespPool = std::make_unique<pagesRespPool>();
  return {};
}

// The page stack's hooks into the clone page index and the handles.
void wirePageStack(Filesystem& f) {
  auto mountOf = [](inodeInfo& info) -> uint64_t {
    std::shared_ptr<SnapMount> m = snapMountOf(info.Filespace);
    return m ? m->InodeID : 0;
  };
  f.pages.clonePages.dockedPage = [&f, mountOf](inodeInfo& info, int64_t pageNum) -> ioPage* {
    Result<ClonePageFound> found = f.pages.clones.findNewestClonePage(mountOf(info), info.ID, pageNum);
    return found.ok() ? found->docked : nullptr;
  };
  f.pages.clonePages.storedPage = [&f, mountOf](inodeInfo& info, int64_t pageNum) {
    return f.pages.clones.snapPageGetFast(mountOf(info), info.ID, pageNum);
  };
  f.pages.clonePages.serverStaleFrom = [&f, mountOf](inodeInfo& info) {
    return f.pages.clones.serverStaleFrom(mountOf(info), info.ID);
  };
  f.pages.readAheadMaxAmount = [](Handle& h) { return h.getReadAheadMaxAmount(); };
}

// The target pool's name on an enhanced session pair, then its figures.
Error readTargetPool(Filesystem& f) {
  Result<std::pair<api::SessionPtr, api::SessionPtr>> pair = f.SessPool->EnhancedSession(f.Ctx);
  if (!pair.ok()) return pair.error();
  Error err;
  Result<std::string> name = api::GetTargetStgpool(*pair->second, f.Ctx);
  if (!name.ok()) {
    err = name.error();
    logs::LogErrorWithMsg("error getting target storage pool name", {logs::Err(err)});
  } else {
    f.targetPool.targetPoolName = *name;
    err = f.targetPool.refreshStgpoolStats(f.SessPool, f.Ctx);
    if (err) logs::LogErrorWithMsg("error on initial target storage pool stats refresh", {logs::Err(err)});
  }
  f.SessPool->RecycleEnhancedWithErr(f.Ctx, std::move(pair->first), std::move(pair->second), err);
  return err;
}

}  // namespace

std::unique_ptr<JorvOptions> NewJorvOptions() {
  auto o = std::make_unique<JorvOptions>();
  o->OptMbFlush = true;
  o->OptCloneCntrWriterCount = 30;
  o->EventLoggingEnabled = true;
  o->EventRecordWriterCount = kDefaultEventRecordWriters;
  o->ContainerUploaderCount = 50;
  o->DataPageSize = 4096;
  o->BasePageSize = 1048576;
  o->ClonePageSize = 4096;
  o->ChunkTxnRefreshDelay = 60;
  return o;
}

Result<JorvFS> NewNamespaceFS(JorvFSConfig cfg) {
  if (!cfg.SessPool) return errors::New("a file system needs a session pool");
  if (!cfg.Options) cfg.Options = std::make_unique<JorvOptions>();  // all options zero
  auto fs = std::make_unique<Filesystem>();
  Filesystem& f = *fs;
  initRecord(f, cfg);
  buildCaches(f.ns);
  Result<std::unique_ptr<sync::PooledWorkerPool>> pool = workerPool(kInodeWorkers);
  if (!pool.ok()) return pool.error();
  f.ns.inodeWorkerPool = std::move(*pool);
  if (cfg.dbHandle) {
    if (Error e = makeJournal(f, std::move(cfg.dbHandle), cfg.TxnGroupLimit, std::move(cfg.journalHooks))) return e;
    f.Journal->LaunchEventRecordPruner();
  }
  // After the journal: the first number the assigner hands out follows the
  // stored mark.
  startInodeThreads(f);
  f.LockMgr = NewLockMgr();
  if (Error e = f.ns.loadSnapMountsFromCache()) return e;
  if (f.Journal)
    if (Error e = f.dedup.startDownloads()) return e;

  JorvFS out;
  out.server = fuse::fuseutil::NewFileSystemServer(f);
  out.fs = std::move(fs);
  return out;
}

Result<JorvFS> NewJorvFS(JorvFSConfig cfg) {
  if (!cfg.SessPool) return errors::New("a file system needs a session pool");
  if (!cfg.dbHandle) return errors::New("a file system needs its mount store");
  // A failure on the way out destroys the record, which stops and joins
  // every task started so far.
  auto fs = std::make_unique<Filesystem>();
  Filesystem& f = *fs;
  initRecord(f, cfg);
  const int64_t dataPageSize = f.Options->DataPageSize.load();
  if (dataPageSize <= 0) return errors::Errorf("data page size {} is not positive", dataPageSize);
  f.pagesPerMegablock = kMegablockBytes / dataPageSize;
  f.mbSize = static_cast<uint64_t>(f.pagesPerMegablock * dataPageSize);
  f.baseDir = cfg.mountDir;
  f.targetPool.targetPoolID = cfg.poolID;
  f.apiShutdownFunc = std::move(cfg.apiShutdownFunc);
  logs::LogInfo("extended attributes support is disabled");
  StartTracing(cfg.tracer, cfg.logDebug, cfg.traceFlags);

  buildCaches(f.ns);
  f.LockMgr = NewLockMgr();
  if (Error e = buildPageStack(f, cfg)) return e;

  // The query session is held until the construction ends and goes back
  // with its result.
  Result<api::SessionPtr> qs = f.SessPool->Session(f.Ctx);
  if (!qs.ok()) return errors::Wrap(qs.error(), "Error getting a query session");
  Error result;
  struct giveBack {
    Filesystem& f;
    api::SessionPtr s;
    Error& result;
    ~giveBack() { f.SessPool->RecycleWithErr(f.Ctx, std::move(s), result); }
  } querySession{f, *qs, result};
  auto fail = [&result](Error e) -> Error {
    result = e;
    return e;
  };

  Result<api::PolicyAndClass> pc = api::GetPolicyAndMgmtClass(*querySession.s, f.Ctx);
  if (!pc.ok()) {
    logs::LogError(pc.error());
    return fail(pc.error());
  }
  f.policy = std::move(pc->policy);
  f.mgmtClass = std::move(pc->standard);
  f.txnGroupLimit = querySession.s->GetTxnGroupLimit();

  f.dedup.startChunkHashers();
  for (auto [field, n] : {std::pair{&f.ns.inodeWorkerPool, kInodeWorkers},
                          std::pair{&f.pages.pagesWorkerPool, kPagesWorkers},
                          std::pair{&f.writeBack.mbFlushWorkerPool, kMbFlushWorkers}}) {
    Result<std::unique_ptr<sync::PooledWorkerPool>> p = workerPool(n);
    if (!p.ok()) return fail(p.error());
    *field = std::move(*p);
  }
  if (Error e = f.storePath.startFingerprintJobs()) return fail(e);
  if (Error e = f.writeBack.startWriteBack()) return fail(e);
  std::puts("Checking filesystem consistency");
  std::fflush(stdout);

  logs::LogDebug(logs::TrFsJournal, "Launching table monitoring");
  if (cfg.tableRebuildEnabled) {
    Error e = cfg.dbHandle->LaunchTableMonitoring(cfg.tableRebuildThreshold, cfg.tableRebuildRatio,
                                                  cfg.tableRebuildInterval,
                                                  [&f](bool writeOnly) {
                                                    return f.handleTable.IsFileSystemBusy(writeOnly);
                                                  });
    if (e) {
      logs::LogError(e);
      return fail(e);
    }
  }
  logs::LogDebug(logs::TrFsJournal, "Preparing journal");
  JournalHooks hooks = std::move(cfg.journalHooks);
  if (!hooks.write)
    hooks.write = [&f](Handle* h, api::Object* obj, journalTxnToken* txn, int32_t mbSeq, bool isMb) {
      return f.megablocks.WriteFileToJournal(h, obj, txn, mbSeq, isMb);
    };
  if (!hooks.beginUpload && !hooks.upload && !hooks.endUpload)
    hooks = UploadHooks(&f.mbUploads, std::move(hooks.write));
  if (Error e = makeJournal(f, std::move(cfg.dbHandle), f.txnGroupLimit, std::move(hooks))) return fail(e);

  Result<std::unique_ptr<ContainerPool>> cp =
      NewContainerPool(&f, f.Journal->dbHandle.get(), cfg.cntrPoolPct, kCntrSizeMax, kCntrSizeMin, kCntrBlockSize,
                       static_cast<uint64_t>(f.Options->ClonePageSize.load()), cfg.cntrPoolPath, cfg.cntrPoolTuning);
  if (!cp.ok()) {
    logs::LogError(cp.error());
    return fail(cp.error());
  }
  f.CntrPool = std::move(*cp);
  // Each service below is stopped in stopServices before what it uses.
  f.Journal->LaunchInodeUploadMonitor();
  logs::LogInfo("Filesystem journal is consistent and running");

  startInodeThreads(f);
  // Here the heartbeat monitor.
  if (Error e = f.ns.loadSnapMountsFromCache()) {
    logs::LogError(e);
    return fail(e);
  }
  logs::LogInfo("journal enabled", {logs::Int("txnGroupLimit", f.Journal->batchGroupLimit),
                                    logs::Uint("txnBytesLimit", f.Journal->batchBytesLimit)});
  if (Error e = f.dedup.startChunkWriters()) return fail(e);
  Result<std::unique_ptr<ChunkCacheTxnService>> txns = StartChunkCacheTxnService(&f);
  if (!txns.ok()) return fail(txns.error());
  f.storePath.ChunkCacheTxns = std::move(*txns);
  f.pages.clones.startSnapPageWriters();
  if (Error e = f.dedup.startDownloads()) return fail(e);
  Result<std::unique_ptr<ReconCleanupService>> cleanup = StartReconCleanupService(&f);
  if (!cleanup.ok()) return fail(cleanup.error());
  f.storePath.ReconCleanup = std::move(*cleanup);
  wirePageStack(f);

  if (Error e = readTargetPool(f)) return fail(e);
  // Here the memory-reclaim helper.
  f.Journal->LaunchEventRecordPruner();

  JorvFS out;
  out.server = fuse::fuseutil::NewFileSystemServer(f);
  out.fs = std::move(fs);
  return out;
}

void Filesystem::stopServices() {
  std::call_once(stopServicesOnce, [this] {
    // A released handle's write-back uses everything below.
    released.stopReleasedHandleCloser();
    // The heartbeat and memory-reclaim helper use the journal and sessions.
    if (services) services->Stop();
    // Megablock flushes and page-pool relief write handles back with
    // everything below; the handles stay until the record goes.
    writeBack.stopWriteBack();
    // A running batch loads inodes and uses sessions and containers.
    if (Journal) Journal->StopInodeUploadMonitor();
    // Page fills and read-aheads use everything below.
    pages.pagesWorkerPool.reset();
    pages.clones.stopSnapPageWriters();
    // The recon-order clean-up, fingerprint jobs and prepared chunk-cache
    // transactions, in that order.
    storePath.stopStorePathServices();
    // Batch jobs wait for image jobs: the batch pool goes first.
    dedup.chunkWriteWorkerPool.reset();
    dedup.chunkCompressWaitPool.reset();
    dedup.chunkHashers.Stop();
    dedup.Downloads.reset();
    CntrPool.reset();
    ns.stopInodeTable();
    // The caches' callbacks hand rows to the journal's workers: once its
    // queues are closed a callback drops its row.
    if (Journal) Journal->Stop();
    // Its entries give their pages back to the read-ahead pool.
    pages.raCache.reset();
    if (pages.pagePool) pages.pagePool->StopStatusMonitor();
  });
}

Filesystem::~Filesystem() {
  stopServices();
  ns.inodeCache.reset();
  ns.JournalInodeCache.reset();
  ns.inodeMapCache.reset();
  Journal.reset();
}

void Filesystem::Destroy() {
  logs::LogInfo("file system destroyed");
  if (apiShutdownFunc) apiShutdownFunc();
  if (beforeServicesStop) beforeServicesStop();
  stopServices();
}

void AttachKeptVolumes(Filesystem& f) {
  std::unordered_map<uint32_t, uint64_t> kept;
  {
    std::shared_lock<std::shared_mutex> l(f.ns.FilespMutex);
    kept = f.ns.keptFilespaceInodes;
  }
  for (const auto& [fsID, inode] : kept) {
    Error err = [&]() -> Error {
      if (!f.SessPool) return errors::New("no session pool");
      sessionLease s(*f.SessPool, f.Ctx);
      if (s.borrowError()) return s.borrowError();
      Result<uint64_t> vol = f.ns.CreateVolume(*s, fsID, "");
      if (!vol.ok()) return s.result(vol.error());
      return {};
    }();
    if (err)
      logs::LogWarning("a volume with uploads of the previous run queued is not attached yet",
                       {logs::Uint("fsID", fsID), logs::Uint("inodeID", inode), logs::Err(err)});
    else
      logs::LogInfo("volume with uploads of the previous run queued attached",
                    {logs::Uint("fsID", fsID), logs::Uint("inodeID", inode)});
  }
}

}  // namespace jorv::mountagent::jorv
