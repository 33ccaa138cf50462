#include "mount-agent/jorv/newfs.h"

#include <chrono>

#include "common/logs/logs.h"
#include "fuse/fuseutil/file_system_server.h"

namespace jorv::mountagent::jorv {

namespace {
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
}  // namespace

Result<JorvFS> NewJorvFS(JorvFSConfig cfg) {
  if (!cfg.SessPool) return errors::New("a file system needs a session pool");
  auto fs = std::make_unique<Filesystem>();
  Filesystem& f = *fs;
  f.SessPool = cfg.SessPool;
  f.client = std::move(cfg.client);
  f.Ctx = cfg.ctx;
  f.Options = cfg.Options ? std::move(cfg.Options) : std::make_unique<JorvOptions>();
  f.enableJournalInodeCache = cfg.enableJournalInodeCache;
  f.nsSettings = cfg.settings;
  const NamespaceSettings& s = f.nsSettings;
  f.random.Seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()), 0x9e3779b97f4a7c15,
                1, 2);

  f.nextInodeID = InitialInodeIDHWM;
  f.inodeIdRequestChan = std::make_unique<sync::BoundedQueue<uint64_t>>(0);
  f.inodeRefcountChan = std::make_unique<sync::BoundedQueue<inodeRefcountReq>>(maxInodeRefcountReqs);
  f.inodeRespPool = std::make_unique<inodeRespPool>(inodeLookupConcurrency);
  f.inodeIDAssignerThread = std::jthread([&f] { f.inodeIDAssigner(); });
  f.inodeRefcounterThread = std::jthread([&f] { f.inodeRefcounter(); });

  // The settings are valid: no construction fails.
  f.inodeMapCache = std::move(NewCache(cacheConfig<InodeMapEntry>(
                                  s.InodeMapCacheNumCounters, s.InodeMapCacheMaxCost, s.CacheMetrics,
                                  [&f](const costcache::Item<InodeMapEntry>& it) { f.OnInodeMapCacheEvict(it); })))
                          .value();
  f.inodeCache = std::move(NewCache(cacheConfig<std::shared_ptr<inodeInfo>>(
                               s.InodeCacheNumCounters, s.InodeCacheMaxCost, s.CacheMetrics,
                               [&f](const costcache::Item<std::shared_ptr<inodeInfo>>& it) { f.OnInodeCacheEvict(it); })))
                       .value();
  if (f.enableJournalInodeCache)
    f.JournalInodeCache = std::move(NewCache(cacheConfig<uint64_t>(
                                        s.JournalInodeCacheNumCounters, s.JournalInodeCacheMaxCost, s.CacheMetrics,
                                        [&f](const costcache::Item<uint64_t>& it) { f.OnJournalInodeCacheEvict(it); })))
                              .value();
  f.inodeInfoCost = 504;
  f.journalInodeInfoCost = 8;
  f.CacheWrappers.push_back({&f.inodeCache->Metrics(), &f, "InodeCache"});
  if (f.JournalInodeCache) f.CacheWrappers.push_back({&f.JournalInodeCache->Metrics(), &f, "JournalInodeCache"});

  Result<std::unique_ptr<sync::PooledWorkerPool>> pool = sync::NewPooledWorkerPool(20, workerPoolOptions());
  if (!pool.ok()) return pool.error();
  f.inodeWorkerPool = std::move(*pool);

  f.fakeInodeRangeLWM = InodeIDMax;
  f.fakeInodeRangeSize = InodeIDRangeSizeDef;
  if (cfg.dbHandle) {
    JournalConfig jc;
    jc.batchGroupLimit = std::min<int64_t>(cfg.TxnGroupLimit, kMaxBatchGroupLimit);
    jc.hooks = std::move(cfg.journalHooks);
    Result<std::unique_ptr<::jorv::mountagent::jorv::Journal>> j = NewJournal(&f, std::move(cfg.dbHandle), jc);
    if (!j.ok()) {
      logs::LogError(j.error());
      return j.error();
    }
    f.Journal = std::move(*j);
    f.Journal->LaunchEventRecordPruner();
    if (uint64_t lwm = f.Journal->GetFakeInodeLwm(); lwm != 0) f.fakeInodeRangeLWM = lwm;
  }
  f.LockMgr = NewLockMgr();
  if (Error e = f.loadSnapMountsFromCache()) return e;
  if (f.Journal) {
    Result<std::unique_ptr<DownloadService>> d = StartDownloadService(&f);
    if (!d.ok()) return d.error();
    f.Downloads = std::move(*d);
  }

  JorvFS out;
  out.server = fuse::fuseutil::NewFileSystemServer(f);
  out.fs = std::move(fs);
  return out;
}

Filesystem::~Filesystem() {
  Downloads.reset();
  // Jobs first: they use everything below.
  inodeWorkerPool.reset();
  if (inodeIdRequestChan) inodeIdRequestChan->Close();
  if (inodeRefcountChan) inodeRefcountChan->Close();
  if (inodeIDAssignerThread.joinable()) inodeIDAssignerThread.join();
  if (inodeRefcounterThread.joinable()) inodeRefcounterThread.join();
  // The caches' callbacks hand rows to the journal's workers, and the
  // workers offer to the journal inode cache: queues closed first (a
  // callback then drops its row), caches after the workers have ended.
  if (Journal) Journal->Stop();
  inodeCache.reset();
  JournalInodeCache.reset();
  inodeMapCache.reset();
  Journal.reset();
}

void Filesystem::Destroy() {
  logs::LogInfo("file system destroyed");
  if (apiShutdownFunc) apiShutdownFunc();
  if (inodeIdRequestChan) inodeIdRequestChan->Close();  // ends the number assigner
}

}  // namespace jorv::mountagent::jorv
