// Filesystem: the mount agent's file system, one long-lived record per mount.
//
// It is the FileSystem the FUSE server calls, and it owns the caches, pools,
// queues, maps and services of the mount agent. Rooms with a class of their
// own are members (the namespace `ns`, the page stack `pages`, the
// container pool `CntrPool`, the dedup engine `dedup`, the handle table
// `handleTable`, the journal, the store path `storePath`, the megablock
// store `megablocks` and uploads `mbUploads`, the server objects
// `serverObjects`, the write-back `writeBack`, the size changes `sizes`,
// the extended-attribute maps `extAttrs`, the name changes `names`, the
// released handles `released`); the record answers what they ask of the
// rooms above them (NamespaceOwner, PageFillHooks, ContainerPoolOwner,
// DedupOwner, HandleTableOwner, HandleFileSystem, MegablockOwner with the
// journal's owners below it, SizeChangesOwner, ExtAttrsOwner,
// NameChangesOwner, ReleasedHandlesOwner). The assembly builds it once,
// fills the fields and starts the services before handing it to the FUSE
// server; the record lives until the process ends. Every operation it does
// not define answers through NotImplementedFileSystem (ENOSYS and a line).
//
// Thread safety: each map is touched only under the lock declared just
// before it; the services and queues are safe for concurrent use. Values
// held by shared_ptr (inodes, snapshot mounts) are shared with the caches
// and their other users.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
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
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "api/chunk_verbs.h"
#include "api/instr/instr.h"
#include "api/listing.h"
#include "api/object_meta_ops.h"
#include "api/objects.h"
#include "api/policy.h"
#include "api/session_pool.h"
#include "api/strivel_client.h"
#include "api/txn_verbs.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/target_pool.h"
#include "mount-agent/jorv/dedup/chunk_download.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/extent.h"
#include "mount-agent/jorv/dedup/handle_pages.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/megablock_store.h"
#include "mount-agent/jorv/journal/megablock_uploads.h"
#include "mount-agent/jorv/journal/server_objects.h"
#include "mount-agent/jorv/journal/store_path.h"
#include "mount-agent/jorv/journal/writeback.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/ext_attrs.h"
#include "mount-agent/jorv/ops/name_changes.h"
#include "mount-agent/jorv/ops/not_implemented_fs.h"
#include "mount-agent/jorv/ops/released_handles.h"
#include "mount-agent/jorv/ops/size_changes.h"
#include "mount-agent/jorv/pages/clone_pages.h"
#include "mount-agent/jorv/pages/page_cache.h"
#include "mount-agent/jorv/pages/page_fill.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/page_retrieve.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::api {
class SessionPool;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class Filesystem;
struct inodeInfo;  // one inode, shared by reference
struct SnapMount;  // one mounted snapshot clone
class FsServices;  // the background services of fs_services.h
class OpFrame;  // the steps around one kernel operation
struct OpFrameSpec;  // the frame parameters of a served operation

class Filesystem : public NotImplementedFileSystem,
                   public NamespaceOwner,
                   public PageFillHooks,
                   public ContainerPoolOwner,
                   public DedupOwner,
                   public HandleTableOwner,
                   public HandleFileSystem,
                   public MegablockOwner,
                   public ReleasedHandlesOwner,
                   public SizeChangesOwner,
                   public ExtAttrsOwner,
                   public NameChangesOwner {
 public:
  Filesystem() = default;
  Filesystem(const Filesystem&) = delete;
  Filesystem& operator=(const Filesystem&) = delete;
  // Stops the inode table's threads and the journal's workers, then the
  // caches, in the order their users need.
  ~Filesystem() override;

  // ---- namespace (the member `ns`, namespace/namespace.h): the rooms
  // below reach its inode loads through their owners.
  inodeAndError getInodeFromWorkerPool(const Context& ctx, uint64_t id, bool refresh) override {
    return ns.getInodeFromWorkerPool(ctx, id, refresh);
  }

  // Megablock lists and extended attributes of server objects.
  std::pair<std::shared_ptr<api::MbList>, Error> queryMbForObjWithLock(const Context& ctx, api::Session* session,
                                                                       uint32_t fsID, int64_t snapID,
                                                                       uint64_t inodeID, uint64_t objID,
                                                                       bool needLock) override {
    return ns.queryMbForObjWithLock(ctx, session, fsID, snapID, inodeID, objID, needLock);
  }
  // The extended-attribute operations (fsopsread_xattr.cpp, fsopswrite_xattr.cpp).
  Error GetXattr(const Context& ctx, fuse::fuseops::GetXattrOp& op) override;
  Error ListXattr(const Context& ctx, fuse::fuseops::ListXattrOp& op) override;
  Error SetXattr(const Context& ctx, fuse::fuseops::SetXattrOp& op) override;
  Error RemoveXattr(const Context& ctx, fuse::fuseops::RemoveXattrOp& op) override;

  void Destroy() override;


  // ---- the upload-cache locks the rooms below take (Namespace's)
  [[nodiscard]] bool lockUploadCache(uint64_t inodeID, std::string location) override {
    return ns.lockUploadCache(inodeID, std::move(location));
  }
  [[nodiscard]] bool tryLockUploadCacheRead(uint64_t inodeID, std::string location) override {
    return ns.tryLockUploadCacheRead(inodeID, std::move(location));
  }
  void unlockUploadCache(uint64_t inodeID) override { ns.unlockUploadCache(inodeID); }
  [[nodiscard]] bool lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) override {
    return ns.lockUploadCacheMb(inodeID, mbSeq, std::move(location));
  }
  [[nodiscard]] bool lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location) override {
    return ns.lockUploadCacheReadMb(inodeID, mbSeq, std::move(location));
  }
  [[nodiscard]] bool tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) override {
    return ns.tryLockUploadCacheMb(inodeID, mbSeq, std::move(location));
  }
  void unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq) override { ns.unlockUploadCacheMb(inodeID, mbSeq); }

  // ---- clone pages (pages.clones, clone_pages.h)
  // The xxHash64 and the data of a stored page, in upper-case hexadecimal.
  Result<std::pair<std::string, std::string>> DumpSnapPageContent(uint64_t inodeID, int64_t pageNum);

  // ---- names: create, delete, rename (fsops_create.cpp, fsops_delete.cpp, fsops_rename.cpp)
  Error MkDir(const Context& ctx, fuse::fuseops::MkDirOp& op) override;
  Error MkNode(const Context& ctx, fuse::fuseops::MkNodeOp& op) override;
  Error CreateFile(const Context& ctx, fuse::fuseops::CreateFileOp& op) override;
  Error RmDir(const Context& ctx, fuse::fuseops::RmDirOp& op) override;
  Error Unlink(const Context& ctx, fuse::fuseops::UnlinkOp& op) override;
  Error Rename(const Context& ctx, fuse::fuseops::RenameOp& op) override;
  // The work after the frame's steps; f's ids are filled for the exit record.
  Error mkDirWork(OpFrame& f, fuse::fuseops::MkDirOp& op);
  Error mkNodeWork(OpFrame& f, fuse::fuseops::MkNodeOp& op);
  Error createFileWork(OpFrame& f, fuse::fuseops::CreateFileOp& op);
  Error renameWork(OpFrame& f, fuse::fuseops::RenameOp& op);
  // The handle table's last close of an unlinked file (NameChanges).
  void removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info) override {
    names.removeUnlinkedObject(ctx, info);
  }
  // ---- megablocks: completion and local reads (megablocks,
  // journal/megablock_store.h), queueing and the upload stream (mbUploads,
  // journal/megablock_uploads.h); what they ask of the rooms above
  // (fs_hooks.cpp).
  Error readLocalMegablockRange(api::Session& session, const inodeInfo& info, int32_t mbSeq, uint64_t mbOffset,
                                uint64_t length, std::vector<std::byte>& out) override;
  ContainerPool* megablockContainers() override { return CntrPool.get(); }
  std::optional<sizeCut> megablockSizeCut(inodeInfo& info, int32_t mbSeq) override;
  std::vector<int32_t> sizeCutMegablocksTo(inodeInfo& info, int32_t lastSeq) override;
  void consumeMegablockSizeCut(inodeInfo& info, int32_t mbSeq, uint64_t gen, uint64_t storedTo) override;

  // ---- fields (the record's own order)
  // The long-lived context for server calls and inode loads.
  Context Ctx = Context::Background();

  std::unique_ptr<LockManager> LockMgr;
  std::unique_ptr<JorvOptions> Options;
  std::shared_ptr<api::StrivelClient> client;
  std::atomic<int> hbStatus{HBStatusOK};

  // ---- namespace (namespace/namespace.h): before the journal, so that the
  // journal goes first; what it asks of the rooms above (fs_hooks.cpp).
  Namespace ns{*this};
  const Context& nsContext() override { return Ctx; }
  api::SessionPool* nsSessions() override { return SessPool; }
  JorvOptions* nsOptions() override { return Options.get(); }
  api::StrivelClient* nsClient() override { return client.get(); }
  LockManager* nsLocks() override { return LockMgr.get(); }
  NamespaceStore* nsJournal() override { return Journal.get(); }
  db::DbHandle* nsDbHandle() override { return dedupStore(); }
  bool inodeHasOpenHandle(uint64_t inodeID) override;
  std::shared_ptr<inodeInfo> openHandleInode(uint64_t inodeID) override;
  bool CheckAndLogOpenHandleForFs(uint32_t fsID, uint64_t fsInodeID, bool checkWriteOnly, bool logStatus) override {
    return handleTable.CheckAndLogOpenHandleForFs(fsID, fsInodeID, checkWriteOnly, logStatus);
  }
  bool HasOpenHandleForSnapmount(uint64_t id, bool logStatus) override {
    return handleTable.HasOpenHandleForSnapmount(id, logStatus);
  }
  void CloseOpenHandleForSnapmount(uint64_t id) override { handleTable.CloseOpenHandleForSnapmount(id); }
  void removeSnapMountPages(uint64_t snapMountInodeID) override;
  Result<std::string> readCloneExtAttrs(uint64_t snapMountInodeID, uint64_t inodeID, uint32_t extAttrSize) override;

  std::unique_ptr<::jorv::mountagent::jorv::Journal> Journal;  // none: no store
  // What the journal reads of the record, at each use (fs_hooks.cpp).
  const Context& journalContext() override { return Ctx; }
  api::SessionPool* journalSessions() override { return SessPool; }
  JorvOptions* journalOptions() override { return Options.get(); }
  LockManager* journalLocks() override { return LockMgr.get(); }
  int32_t journalPoolId() override { return targetPool.targetPoolID; }
  void recacheInode(const std::shared_ptr<inodeInfo>& info) override;
  void forgetInodeMapEntry(uint64_t inodeID) override;
  bool cacheJournalInode(uint64_t inodeID) override;
  bool isCloneRoot(uint64_t inodeID) override;
  std::set<uint32_t> mountedFilespaces() override;
  std::set<uint32_t> prioritizedFilespaces() override;
  Error refreshChunkBatch(const Context& ctx, int32_t poolID,
                          std::span<const db::CacheChunkRefreshEntry> batch) override;
  // ---- handle table: open handles, unlinked files held open
  // (handles/handle_table.h); what it asks of the rooms above (fs_hooks.cpp).
  HandleTable handleTable{*this, this};
  uint64_t randomUint64() override { return handleTable.randomUint64(); }
  const Context& handleContext() override { return Ctx; }
  JorvOptions* handleOptions() override { return Options.get(); }
  void releaseHandlePages(Handle& h) override;
  // What a handle's page operations ask (dedup/handle_pages.h).
  LockManager& handleLocks() override { return *LockMgr; }
  PageStack& handlePageStack() override { return pages; }
  DedupEngine& handleDedup() override { return dedup; }
  void asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location) override {
    storePath.asyncFingerprintRange(r, location);
  }
  std::function<void()> apiShutdownFunc;            // stops the REST server
  // Destroy's last use of the running services (the agent's drain before
  // its stop); unset: none.
  std::function<void()> beforeServicesStop;

  // ---- page stack: pools, read-ahead cache, prefilled pages and the fill
  // (pages/page_stack.h); what its fills ask of the rooms above
  // (fs_hooks.cpp).
  PageStack pages{*this};
  const Context& fillContext() override { return Ctx; }
  api::SessionPool* fillSessions() override { return SessPool; }
  api::StrivelClient* fillClient() override { return client.get(); }
  JorvOptions* fillOptions() override { return Options.get(); }
  ContainerPool* containerPool() override { return CntrPool.get(); }
  uint64_t megablockBytes() override { return mbSize; }  // also SizeChangesOwner's
  void waitUploadTurn(uint64_t inodeID, int32_t mbSeq) override;
  Result<db::DbUploadInode> queuedMegablockRow(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  bool unqueuedDataIn(uint64_t inodeID, uint64_t offset, uint64_t length) override;

  // ---- target storage pool
  api::SessionPool* SessPool = nullptr;  // the assembly's; outlives the file system
  // The pool written to, with its figures (containers/target_pool.h).
  TargetPool targetPool;

  // ---- dedup engine: fingerprinters, hashers, in-flight map, look-ups,
  // chunk writes, downloads (dedup/dedup_engine.h); what it asks of the
  // rooms above (fs_hooks.cpp).
  DedupEngine dedup{*this};
  const Context& dedupContext() override { return Ctx; }
  int32_t dedupPoolId() override { return targetPool.targetPoolID; }
  ContainerPool* dedupContainers() override { return CntrPool.get(); }
  db::DbHandle* dedupStore() override;
  api::SessionPool* dedupSessions() override { return SessPool; }
  int64_t dedupMinTier() override { return Options ? Options->OptMinDedupTier.load() : 0; }
  bool dedupCompressChunks() override;

  uint64_t mbSize = 134217728;  // the megablock: 128 MiB

  // ---- container pool
  // Set once by the assembly, never replaced; last, so that it stops
  // before the fields it uses go.
  std::unique_ptr<ContainerPool> CntrPool;
  // What the pool reads of the record, at each use.
  const Context& poolContext() override { return Ctx; }
  api::SessionPool* poolSessions() override { return SessPool; }
  int32_t targetPoolId() override { return targetPool.targetPoolID; }
  const JorvOptions* poolOptions() override { return Options.get(); }
  LockManager* poolLocks() override { return LockMgr.get(); }

  // ---- background services, credentials and health (fs_services.h)
  // Made by StartFsServices; stopped by StopFsServices before the record goes.
  std::shared_ptr<FsServices> services;
  void PauseCredentialUse();
  void UnpauseCredentialUse();
  void UpdateStrivelCredential(const std::string& node, std::string_view password);
  HBStatus HBStatusGet() const;
  bool IsHBStatusRecoveryPending() const;

  // ---- assembly (newfs.cpp)
  // Stops and joins every service task the construction started, users
  // before what they use; later calls return at once. The caches, the lock
  // manager, the journal's store and the maps stay usable: their own
  // threads end with the record.
  void stopServices();
  std::once_flag stopServicesOnce;
  std::string baseDir;       // the mount point
  bool enableXattr = false;  // stored extended attributes offered; off unless a test turns it on
  // The kernel keeps written pages and sends them later through whichever
  // writable handle of the file it picks ("disableWritebackCaching" off);
  // set before the mount.
  bool kernelWritebackCache = false;
  // With that cache a write returned once its bytes were in the kernel's
  // pages: before writes to a volume are refused (a stop, a volume flush)
  // the kernel sends them (syncfs of the mount).
  void syncKernelPages();
  uint16_t txnGroupLimit = 0;  // the query session's transaction group limit
  api::Policy policy;
  std::shared_ptr<api::MgmtClass> mgmtClass;  // the policy's standard class
  int64_t pagesPerMegablock = 0;

  // ---- store path: chunk-cache write path, fingerprint jobs, recon-order
  // cleanup (journal/store_path.h): stopped by stopServices before the
  // journal.
  StorePath storePath{*this, dedup};
  ::jorv::mountagent::jorv::Journal* storeJournal() override { return Journal.get(); }
  // ---- the megablock rooms, the server objects and the write-back (their
  // hooks above); after the rooms they are given.
  MegablockStore megablocks{*this, dedup, storePath};
  MegablockUploads mbUploads{*this, dedup, storePath};
  ServerObjects serverObjects{*this, ns, pages.clones};
  WriteBack writeBack{*this, ns, handleTable, pages, storePath, mbUploads, serverObjects, targetPool};

  // ---- served operations (fsopsread*.cpp), each inside its OpFrame
  // (op_frame.h)
 public:
  Error StatFS(const Context& ctx, fuse::fuseops::StatFSOp& op) override;
  Error LookUpInode(const Context& ctx, fuse::fuseops::LookUpInodeOp& op) override;
  Error GetInodeAttributes(const Context& ctx, fuse::fuseops::GetInodeAttributesOp& op) override;
  Error ForgetInode(const Context& ctx, fuse::fuseops::ForgetInodeOp& op) override;
  Error OpenDir(const Context& ctx, fuse::fuseops::OpenDirOp& op) override;
  Error ReadDir(const Context& ctx, fuse::fuseops::ReadDirOp& op) override;
  Error ReleaseDirHandle(const Context& ctx, fuse::fuseops::ReleaseDirHandleOp& op) override;
  Error OpenFile(const Context& ctx, fuse::fuseops::OpenFileOp& op) override;
  Error ReadFile(const Context& ctx, fuse::fuseops::ReadFileOp& op) override;
  Error ReleaseFileHandle(const Context& ctx, fuse::fuseops::ReleaseFileHandleOp& op) override;
  // EIO (with its debug record) when h is in error state.
  Error releaseErrorState(Handle& h);
  // Outside clones, a handle holding written bytes not yet written back, or
  // a megablock not yet queued.
  bool needsWriteBack(const Handle& h) override;
  // As needsWriteBack, or a size change not yet stored.
  bool holdsUnstoredChanges(const Handle& h) { return needsWriteBack(h) || h.AttributesUpdated.IsSet(); }
  // handleWriteBack, or EIO when nothing can write a handle back.
  Error writeBackHandle(const Context& ctx, const std::shared_ptr<Handle>& h) override;
  Error SetInodeAttributes(const Context& ctx, fuse::fuseops::SetInodeAttributesOp& op) override;

  // ---- write road: write/sync/flush (fsops_write.cpp)
  Error WriteFile(const Context& ctx, fuse::fuseops::WriteFileOp& op) override;
  Error SyncFile(const Context& ctx, fuse::fuseops::SyncFileOp& op) override;
  Error FlushFile(const Context& ctx, fuse::fuseops::FlushFileOp& op) override;
  Error syncOrFlush(const Context& ctx, const OpFrameSpec& spec, uint64_t inode, uint64_t handle, uint32_t pid,
                    bool flush, const std::function<std::string()>& json);
  // Waits in 100 ms steps while new writes are blocked: EINTR when ctx is
  // cancelled, EAGAIN when recovery is pending; none at unblock or when h
  // enters the error state.
  Error waitWhileWritesBlocked(const Context& ctx, Handle& h);
  // Whether h holds written data of megablocks [first, last] not yet queued
  // (a write-back queueing them still holds them until they are queued).
  bool holdsUnqueued(Handle& h, int32_t first, int32_t last);
  // Writes h back in full when it holds such data, after a write-back of h
  // that runs already has ended; the error as the kernel is answered.
  Error writeBackHolder(const Context& ctx, const std::shared_ptr<Handle>& h, int32_t first, int32_t last,
                        bool isSetInodeAttr) override;
  // Writes back every other handle of self's inode that holds unqueued data
  // in the megablocks of [offset, offset + length), so reads see it; before
  // a write (writing) the others also let go of their pages of those bytes,
  // which the write makes stale.
  Error writeBackOtherHandles(const Context& ctx, const Handle& self, uint64_t offset, uint64_t length,
                              bool writing);
  // The open handles of the inode, taken under handleLock.
  std::vector<std::shared_ptr<Handle>> openHandlesOf(uint64_t inodeID) override;
  // Writes back every other handle of self's inode that holds bytes, marks
  // or a size change not yet written back; the error as the kernel is
  // answered.
  Error writeBackOtherWriters(const Context& ctx, const Handle& self);
  Error writeBackFedOverlap(const Context& ctx, const std::shared_ptr<Handle>& h, uint64_t offset, uint64_t length);
  // The server's reference count of the object; 0 with the error.
  std::pair<int32_t, Error> GetObjRefCount(uint32_t fsID, uint64_t objID);
  // The root, the clones directory and the top of a volume or of a clone.
  bool isFixedInode(uint64_t id);
  // Makes the inode's current mode and times durable (h: the request's
  // handle, if any).
  Error storeAttributes(const Context& ctx, const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h);
  // A size change of the file through h, or a temporary handle written back
  // at once when h is null; othersChanged: mode or times changed as well.
  Error setSize(const Context& ctx, const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h,
                uint64_t oldSize, uint64_t newSize, bool othersChanged, bool timesGiven);

  // ---- size changes and size cuts (ops/size_changes.h); what they ask
  // of the record (fs_hooks.cpp).
  SizeChanges sizes{*this, handleTable, ns, pages};
  LockManager& sizeLocks() override { return *LockMgr; }
  ::jorv::mountagent::jorv::Journal* sizeJournal() override { return Journal.get(); }
  Error writeZeros(uint64_t inodeID, uint64_t handleID, uint64_t offset, uint64_t length) override;
  // The file's size as GetInodeAttributes reports it (SizeChanges).
  uint64_t currentFileSize(inodeInfo& info, const Handle* self) override { return sizes.currentFileSize(info, self); }
  // Where the stored bytes of offset's megablock are stale (SizeChanges).
  uint64_t staleFrom(inodeInfo& info, uint64_t offset) override { return sizes.staleFrom(info, offset); }

  // ---- the stored extended-attribute maps (ops/ext_attrs.h); what they
  // ask of the record.
  ExtAttrs extAttrs{*this, ns, serverObjects, mbUploads, sizes};
  const Context& extAttrContext() override { return Ctx; }
  api::SessionPool* extAttrSessions() override { return SessPool; }
  ::jorv::mountagent::jorv::Journal* extAttrJournal() override { return Journal.get(); }

  // ---- the names a create, a delete and a rename change
  // (ops/name_changes.h); what they ask of the record.
  NameChanges names{*this, ns, handleTable, serverObjects, targetPool};
  const Context& namesContext() override { return Ctx; }
  api::SessionPool* namesSessions() override { return SessPool; }
  ::jorv::mountagent::jorv::Journal* namesJournal() override { return Journal.get(); }

  // ---- released handles whose write-back failed (ops/released_handles.h);
  // last, so that its closer stops first.
  ReleasedHandles released{*this, handleTable};
  const Context& releasedContext() override { return Ctx; }
};

}  // namespace jorv::mountagent::jorv
