// Namespace: the inodes of one file system and the names they stand under.
// It owns the inode table (the numbers and their assigner, the inode map,
// the lookup reference counts and their counter, the loads on the inode
// worker pool), the three inode caches, the directory children built from
// the server's listings, the mounted volumes with their write-access states
// and the mounted snapshot clones with their fake inode ranges, and the
// inode-children and upload-cache locks taken on the lock manager.
//
// What it needs of the rooms above (the long-lived context, the sessions,
// the options, the server client, the lock manager, the journal's store,
// the open handles and the clone pages) it asks of the NamespaceOwner it
// is made with, at each use; the owner outlives it. The assembly fills the
// fields, builds the caches and starts the two inode threads
// (inodeIDAssigner, inodeRefcounter); stopInodeTable ends them before the
// record goes. Callers: the kernel operations, the handle table, the page
// stack, the journal, the write-back and the REST handlers.
//
// Thread safety: every operation may be called from any thread. Each map
// is touched only under the lock declared just before it; inodeRefcounts
// only by the reference counter thread. Lock order: SnapMountMutex before
// the clones directory's inode-children lock; FilespMutex, SnapMountMutex
// and VolAccessMapMutex are never held together; fakeInodeRangeMutex is
// innermost. Records held by shared_ptr (inodes, snapshot mounts) are
// shared with the caches and their other users.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/instr/instr.h"
#include "api/listing.h"
#include "api/object_meta_ops.h"
#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "costcache/cache.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/namespace/namespace_settings.h"
#include "mount-agent/jorv/namespace/namespace_store.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/namespace/volume_access.h"

namespace jorv::api {
class Session;
class SessionPool;
class StrivelClient;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class Namespace;

// One change of an inode's lookup reference count.
struct inodeRefcountReq {
  uint64_t inodeID = 0;
  int64_t val = 0;
};

// The caches of the inode table, as the cache wrappers name them.
enum cacheType : int {
  cacheTypeInode = 0,         // inode id -> inodeInfo
  cacheTypeRead = 1,          // none
  cacheTypeJournalInode = 2,  // inode ids with a store inode-cache row
  cacheTypeInodeMap = 3,      // inode id -> InodeMapEntry
};
// A value of one of the caches.
using cacheValue = std::variant<std::monostate, std::shared_ptr<inodeInfo>, InodeMapEntry, uint64_t>;

// One loader's answer: a record (perhaps with an error), an error, or not
// found (neither, found false): the next source is asked.
struct loadResult {
  std::shared_ptr<inodeInfo> info;
  bool found = false;
  Error err;
};
using inodeAndError = std::pair<std::shared_ptr<inodeInfo>, Error>;
using direntsAndError = std::pair<std::vector<Dirent>, Error>;
using objectsAndError = std::pair<api::MetadataRefs, Error>;

// A cache's statistics for the instrumentation report.
struct CacheWrapper {
  const costcache::Metrics* metrics = nullptr;
  Namespace* ns = nullptr;
  std::string name;
};

// Context key: loaders of snapshot-mount inodes leave the record out of the
// inode cache when it holds true.
inline constexpr const char* kSkipSetInMemoryCache = "skipSetInMemoryCache";

// What the namespace asks of the file system above it beyond the record's
// services, at each use (the assembly and tests set the fields behind them
// after construction); each must be safe to call from any thread.
class NamespaceOwner : public virtual RecordServices {
 public:
  // The journal's store facade; null without a store.
  virtual NamespaceStore* nsJournal() = 0;
  // The open handles: whether one holds the inode, and the record the
  // handles of the inode share (null: none open).
  virtual bool inodeHasOpenHandle(uint64_t inodeID) = 0;
  virtual std::shared_ptr<inodeInfo> openHandleInode(uint64_t inodeID) = 0;
  // The handle table's checks of a volume and of a snapshot mount, and the
  // forced close of a snapshot mount's handles (handles/handle_table.h).
  virtual bool CheckAndLogOpenHandleForFs(uint32_t fsID, uint64_t fsInodeID, bool checkWriteOnly,
                                          bool logStatus) = 0;
  virtual bool HasOpenHandleForSnapmount(uint64_t id, bool logStatus) = 0;
  virtual void CloseOpenHandleForSnapmount(uint64_t id) = 0;
  // The clone pages of a snapshot mount: all of them dropped at its
  // unmount, and the stored extended attributes of one clone inode.
  virtual void removeSnapMountPages(uint64_t snapMountInodeID) = 0;
  virtual Result<std::string> readCloneExtAttrs(uint64_t snapMountInodeID, uint64_t inodeID,
                                                uint32_t extAttrSize) = 0;
  // A volume being attached, its file space known but not yet under the
  // root, on the attach's session: what an earlier mount left of it (files
  // moved aside and never closed) goes. Failures are logged.
  virtual void volumeAttaching(api::Session& session, const api::Filespace& fs) = 0;

 protected:
  ~NamespaceOwner() = default;
};

class Namespace {
 public:
  explicit Namespace(NamespaceOwner& owner) : owner_(owner) {}
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  // Ends the inode worker pool, closes the queues of the two inode threads
  // and joins them; later inode loads and numbers are refused. Idempotent.
  void stopInodeTable();

  // ---- inode table
  // The one way to obtain an inode: from the inode cache, from an open
  // handle, or loaded on the inode worker pool while the caller waits (at
  // most inodeLookupConcurrency loads at once). refresh drops a cached
  // record first. No record and no error: no such inode. A load asked from
  // inside a load is refused (it could wait for ever on the reply slots).
  inodeAndError getInodeFromWorkerPool(const Context& ctx, uint64_t id, bool refresh);
  // The object's inode number in the file space of fsInodeID, issued and
  // recorded when it has none; one number per (file space, object) pair.
  Result<uint64_t> GetOrAssignInodeIDForObjID(uint64_t fsInodeID, uint64_t objID, uint64_t parentInodeID);
  // The inode-map entry of a number (cache, then store); ObjID 0 when none.
  Result<InodeMapEntry> GetObjIDForInodeID(uint64_t inodeID);
  // The next number of the assigner; 0 once the assigner has ended.
  uint64_t getNewInodeID();
  bool InodeHasRealChildren(inodeInfo& info);
  void OnInodeMapCacheEvict(const costcache::Item<InodeMapEntry>& item);
  void inodeIDAssigner();
  void inodeRefcounter();
  void inodeJob(const Context& ctx, uint64_t id, bool refresh, getInodeResp* slot, uint64_t baseline);
  // getInodeSlow, shared with the loads of the same inode under way.
  inodeAndError sharedSlowLoad(const Context& ctx, uint64_t id, bool refresh, uint64_t baseline);
  // Applies one reference-count change (inode 0: a wake-up only).
  void applyRefcount(const inodeRefcountReq& req);
  // Counts one lookup of id. It may be applied late (a forget, which comes
  // after it, wakes the counter, and the counter looks at least once a
  // second), so a lookup costs no thread switch; waits while the queue is full.
  void countLookup(uint64_t id);

  // Loading (run on the inode workers).
  inodeAndError getInodeSlow(const Context& ctx, uint64_t id);
  // The record that a load of id under way gives once it has ended; none
  // when no load of it is under way, when it fails, or when called from
  // inside an inode load (which could wait for itself).
  std::shared_ptr<inodeInfo> recordOfLoadUnderWay(uint64_t id);
  inodeAndError createRootInode(const Context& ctx);
  inodeAndError getRootInode(const Context& ctx);
  inodeAndError getSnapshotRootInode(const Context& ctx);
  loadResult getSnapmountInode(const Context& ctx, uint64_t id);
  loadResult getFilespaceInode(const Context& ctx, uint64_t id);
  loadResult getCacheInode(const Context& ctx, uint64_t id);
  loadResult getSnapInode(const Context& ctx, uint64_t id);
  loadResult searchFilespaceForInode(const Context& ctx, uint64_t filespInodeID, const api::Filespace& filesp,
                                     std::vector<uint64_t>& searched, uint64_t id);
  // The caller holds FilespMutex.
  uint64_t getExistingInodeIDForFilespaceID(uint32_t fsID);
  // A volume's top inode with its top-level listing (cached when listed).
  loadResult filespaceTopInode(const Context& ctx, uint64_t id, const api::Filespace& fs);
  // Enters id into its parent's children when the parent is cached and does
  // not list it yet (under the parent's children lock, tag `location`).
  void addToCachedParent(uint64_t parentID, uint64_t id, const std::string& name, uint32_t type, int location);

  // Directory children and listings.
  direntsAndError getDirectoryChildren(const Context& ctx, inodeInfo& dirInfo);
  direntsAndError getFilespaceDirEnts(const Context& ctx, const api::Filespace& filesp);
  objectsAndError getBaseObjsFromFilespace(const Context& ctx, const api::Filespace& filesp);
  objectsAndError getObjsBasedOnParentObj(const Context& ctx, uint64_t parentObjectId, uint64_t parentInodeId,
                                          const api::Filespace& filesp);
  direntsAndError translateObjectMetadataToDirEnts(const Context& ctx, uint64_t parentID, uint64_t fsInodeID,
                                                   const api::MetadataRefs& objects,
                                                   const std::shared_ptr<SnapMount>& snapMount,
                                                   std::vector<Dirent> ents);
  void precacheObject(const api::Filespace& filesp, const api::ObjectMetadata& md, uint64_t number, uint64_t parent);
  // The inode cache or an open handle holds a record of id.
  bool inodeHeldInMemory(uint64_t id);
  std::pair<std::shared_ptr<api::ObjectMetadata>, Error> getObjectByInodeID(const Context& ctx, uint64_t inodeID,
                                                                          const api::Filespace& filesp);
  // An inode built from a server object, entered in its cached parent's
  // children, the inode cache and the inode map (the store's row written
  // unless `mapped`: the caller wrote that very row already).
  inodeAndError cacheInodebyObjectMeta(const api::Filespace& filesp, uint64_t inodeID,
                                       const api::ObjectMetadata& om, bool mapped = false);

  // Caches. None fails; failures are logged.
  std::optional<cacheValue> getWithInstr(cacheType t, api::InstCategory c, uint64_t key);
  costcache::SetResult setWithInstr(cacheType t, api::InstCategory c, uint64_t key, cacheValue value, int64_t cost);
  void delWithInstr(cacheType t, api::InstCategory c, uint64_t key);
  std::shared_ptr<inodeInfo> cachedInode(uint64_t id);  // getWithInstr of the inode cache, or the last offer
  // Drops the offer of id (only that record when `only` is set).
  void forgetOffered(uint64_t id, const inodeInfo* only);
  void DeleteInodeCache(uint64_t inodeID);
  void OnInodeCacheEvict(const costcache::Item<std::shared_ptr<inodeInfo>>& item);
  void OnJournalInodeCacheEvict(const costcache::Item<uint64_t>& item);
  int64_t GetPageSize(const std::shared_ptr<SnapMount>& snapMount);

  // Volumes.
  Result<std::string> GetVolumeListBytes();
  Result<uint64_t> CreateVolume(api::Session& session, uint32_t volId, std::string name);
  Result<uint32_t> UnmountVolume(uint64_t inodeId);
  Error OpValidForVolumeState(uint64_t inode, FilesystemOpCode op);
  // The root, the clones directory and the top of a volume or of a clone.
  bool isFixedInode(uint64_t id);

  // Snapshot mounts.
  struct cloneMount {
    std::string path;
    uint64_t inodeID = 0;
  };
  Result<cloneMount> MountClone(uint32_t fsID, int64_t snapID, bool readOnly);
  Result<std::shared_ptr<SnapMount>> newSnapMount(const api::Filespace& filespace, int64_t snapID,
                                                  uint64_t filespInodeID, bool readOnly);
  Error UnmountClone(const std::shared_ptr<SnapMount>& snapMount);
  Error loadSnapMountsFromCache();
  uint64_t assignFakeInodeRange();
  void recycleFakeInodeRange();
  Error cacheSnapChildren(const Context& ctx, inodeInfo& root);
  // skipMissing: an inode gone from everywhere is passed over instead of
  // failing the walk.
  Error removeInMemoryInodeCaches(const Context& ctx, inodeInfo& root, bool skipMissing = false);
  std::pair<bool, bool> IsFilespaceBusy(uint32_t fsID, uint64_t fsInodeID);  // (busy, abort)
  std::pair<bool, bool> CheckUploadCacheForFs(uint32_t fsID, uint64_t fsInodeID, bool logStatus);
  db::UploadStatus GetUploadStatus();
  bool ClonesExistsForSnapshot(int64_t snapID);

  // Megablock lists and extended attributes of server objects.
  std::pair<std::shared_ptr<api::MbList>, Error> queryMbForObjWithLock(const Context& ctx, api::Session* session,
                                                                       uint32_t fsID, int64_t snapID,
                                                                       uint64_t inodeID, uint64_t objID,
                                                                       bool needLock);
  // Runs in queryMbForObjWithLock between the server's list and the
  // upload-cache check (tests park a query there); unset: nothing.
  std::function<void(uint64_t inodeID)> mbListQueriedHook;
  std::pair<std::shared_ptr<std::map<std::string, std::string>>, Error> queryExtAttrFromMb(
      const Context& ctx, const api::Filespace& filesp, uint64_t inodeID, uint64_t mbID, uint32_t extAttrSize,
      bool qryServer);

  // ---- lock operations
  // Each takes the lock manager with a request made on the calling thread
  // (so the calling thread owns the hold and must release it) and is timed
  // under its instrumentation category. `location` is the call site's tag
  // (GetRegisteredLocation); it is shown in the lock dump only.
  //
  // The children list of a directory inode: key the decimal inode id.
  // Exclusive; false only when the caller shares the lock with others and an
  // exclusive request already waits: the caller then still holds just its
  // share and must release it before asking again.
  [[nodiscard]] bool lockInodeChildren(uint64_t inodeID, std::string location);
  [[nodiscard]] bool lockInodeChildrenShared(uint64_t inodeID, std::string location);
  void unlockInodeChildren(uint64_t inodeID, std::string location);
  // The upload-cache rows of a whole file (key: decimal inode id), as above.
  [[nodiscard]] bool lockUploadCache(uint64_t inodeID, std::string location);
  // Shared, only when granted at once.
  [[nodiscard]] bool tryLockUploadCacheRead(uint64_t inodeID, std::string location);
  void unlockUploadCache(uint64_t inodeID);
  // The upload-cache row of one megablock: key "<inode id>:<sequence>"
  // ("12:-1" for the extended attributes' megablock). Independent of the
  // whole-file lock of the same inode.
  [[nodiscard]] bool lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location);
  [[nodiscard]] bool lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location);
  // Exclusive, only when granted at once.
  [[nodiscard]] bool tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location);
  void unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq);

  // ---- fields
  bool enableJournalInodeCache = false;  // the store-backed inode cache is in use
  NamespaceSettings nsSettings;
  std::atomic<std::shared_ptr<inodeInfo>> rootInode;  // inode 1, once built
  // Nothing raises it; inode numbers come from nextInodeID.
  uint64_t inodeHwm = 0;

  // FilespMutex, SnapMountMutex and VolAccessMapMutex are never held
  // together.
  std::shared_mutex FilespMutex;
  // Mounted volumes by their directory inode.
  std::unordered_map<uint64_t, api::Filespace> FilespaceMap;
  // The directory inodes the previous run gave the volumes whose uploads it
  // left queued (by filespace id): a volume takes its old number again, so
  // its files keep theirs. Set at construction.
  std::unordered_map<uint32_t, uint64_t> keptFilespaceInodes;
  // Also guards edits of the clones directory's children; taken before that
  // directory's inode-children lock.
  std::shared_mutex SnapMountMutex;
  // Mounted snapshot clones by their directory inode.
  std::unordered_map<uint64_t, std::shared_ptr<SnapMount>> SnapMountMap;
  std::mutex fakeInodeRangeMutex;  // innermost
  uint64_t fakeInodeRangeLWM = 0;  // ranges are handed out downwards from here
  uint64_t fakeInodeRangeSize = 0;
  // The volumes' write-access states and the gate of the changes let in
  // (namespace/volume_access.h).
  VolumeAccess volumeAccess;
  std::mutex createVolumeMutex;  // one CreateVolume at a time

  // Lookup reference counts; touched only by the reference counter thread.
  std::unordered_map<uint64_t, int64_t> inodeRefcounts;
  std::unique_ptr<sync::BoundedQueue<inodeRefcountReq>> inodeRefcountChan;
  // Forgets waiting for the reference counter, summed by inode, so that the
  // kernel's reading thread never waits.
  std::mutex pendingForgetsMutex;
  std::unordered_map<uint64_t, uint64_t> pendingForgets;
  int64_t inodeInfoCost = 0;         // cost of one inode in the inode cache
  int64_t journalInodeInfoCost = 0;  // cost of one entry in the journal inode cache
  std::unique_ptr<sync::PooledWorkerPool> inodeWorkerPool;  // inode loads

  // Its write side serialises giving numbers to objects.
  std::shared_mutex inodeIdMutex;
  uint64_t nextInodeID = 0;  // written only by the number assigner
  std::unique_ptr<sync::BoundedQueue<uint64_t>> inodeIdRequestChan;

  std::vector<CacheWrapper> CacheWrappers;
  std::unique_ptr<costcache::Cache<InodeMapEntry>> inodeMapCache;
  std::unique_ptr<costcache::Cache<std::shared_ptr<inodeInfo>>> inodeCache;
  // Records offered to inodeCache that it may not show yet: a new key is
  // seen only once the cache's thread admits it, and a child entry added
  // meanwhile to the record found in its place (none, or an older one)
  // would be missing from the record admitted after. cachedInode answers
  // with them; they go at the next hit, eviction, refusal or deletion.
  // The mutex is never held across a call into the cache.
  std::mutex offeredInodesMutex;
  std::unordered_map<uint64_t, std::shared_ptr<inodeInfo>> offeredInodes;
  std::atomic<size_t> offeredInodesCount{0};
  // Tests: runs first in OnInodeCacheEvict, on the cache's thread.
  std::function<void(const inodeInfo&)> inodeCacheEvictHook;
  std::unique_ptr<costcache::Cache<uint64_t>> JournalInodeCache;  // only with enableJournalInodeCache
  std::unique_ptr<::jorv::mountagent::jorv::inodeRespPool> inodeRespPool;

  // Loads of one inode under way, shared by the jobs that need the same
  // inode (see getInodeFromWorkerPool).
  struct sharedLoad;
  std::mutex inodeLoadMutex;
  std::map<std::pair<uint64_t, bool>, std::shared_ptr<sharedLoad>> inodeLoads;  // (id, skip cache)
  std::atomic<uint64_t> inodeLoadSeq{0};
  // Tests: runs in a load from a store row once a directory's listing is
  // read, before its record is offered.
  std::function<void(uint64_t inodeID)> dirListedHook;
  std::jthread inodeIDAssignerThread;
  std::jthread inodeRefcounterThread;

 private:
  // The owner's journal, store and options, at each use.
  NamespaceStore* journal() { return owner_.nsJournal(); }
  db::DbHandle* dbHandle() { return owner_.recordStore(); }
  JorvOptions* options() { return owner_.recordOptions(); }

  NamespaceOwner& owner_;
};

}  // namespace jorv::mountagent::jorv
