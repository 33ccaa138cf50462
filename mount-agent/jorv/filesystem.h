// Filesystem: the mount agent's file system, one long-lived record per mount:
// the FileSystem the FUSE server calls. It composes the rooms (each a member
// of its own class, declared in the order they start and stop), holds the
// services they share (RecordServices) and answers what each room asks of
// the rooms above it through its owner interface (fs_hooks.cpp). Its own
// methods are the FUSE-facing operations (ops/fsops_*.cpp, inside their
// OpFrame), the services' controls and the assembly's stop; any operation
// it does not define answers through NotImplementedFileSystem (ENOSYS).
//
// The assembly (newfs.cpp) builds it once, fills the fields and starts the
// services before the mount; it lives until the process ends. Thread
// safety: the rooms and services are safe for concurrent use; the fields
// are set before the mount and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/policy.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/base/record_services.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/containers/target_pool.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/handle_pages.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/journal/journal.h"
#include "mount-agent/jorv/journal/journal_access.h"
#include "mount-agent/jorv/journal/megablock_store.h"
#include "mount-agent/jorv/journal/megablock_uploads.h"
#include "mount-agent/jorv/journal/server_objects.h"
#include "mount-agent/jorv/journal/store_path.h"
#include "mount-agent/jorv/journal/writeback.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/ops/ext_attrs.h"
#include "mount-agent/jorv/ops/name_changes.h"
#include "mount-agent/jorv/ops/not_implemented_fs.h"
#include "mount-agent/jorv/ops/released_handles.h"
#include "mount-agent/jorv/ops/size_changes.h"
#include "mount-agent/jorv/ops/write_road.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::api {
class SessionPool;
class StrivelClient;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class FsServices;    // the background services of fs_services.h
class OpFrame;       // the steps around one kernel operation
struct Handle;
struct OpFrameSpec;  // the frame parameters of a served operation
struct fingerprintRange;
struct inodeInfo;

class Filesystem : public NotImplementedFileSystem,
                   public NamespaceOwner,
                   public PageFillHooks,
                   public DedupOwner,
                   public HandleTableOwner,
                   public HandleFileSystem,
                   public MegablockOwner,
                   public SizeChangesOwner {
 public:
  Filesystem() = default;
  Filesystem(const Filesystem&) = delete;
  Filesystem& operator=(const Filesystem&) = delete;
  // Stops the inode table's threads and the journal's workers, then the
  // caches, in the order their users need.
  ~Filesystem() override;

  // ---- the FUSE-facing operations, each inside its OpFrame (ops/op_frame.h)
  // Reads, opens and releases (ops/fsops_read*.cpp); attributes
  // (ops/fsops_write_attrs.cpp).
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
  Error SetInodeAttributes(const Context& ctx, fuse::fuseops::SetInodeAttributesOp& op) override;
  // Makes the inode's current mode and times durable (h: the request's
  // handle, if any).
  Error storeAttributes(const Context& ctx, const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h);
  // A size change of the file through h, or a temporary handle written back
  // at once when h is null; othersChanged: mode or times changed as well.
  Error setSize(const Context& ctx, const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h,
                uint64_t oldSize, uint64_t newSize, bool othersChanged, bool timesGiven);
  // Names: create, delete, rename (ops/fsops_create.cpp, fsops_delete.cpp,
  // fsops_rename.cpp); the *Work steps run after the frame's, f's ids
  // filled for the exit record.
  Error MkDir(const Context& ctx, fuse::fuseops::MkDirOp& op) override;
  Error MkNode(const Context& ctx, fuse::fuseops::MkNodeOp& op) override;
  Error CreateFile(const Context& ctx, fuse::fuseops::CreateFileOp& op) override;
  Error RmDir(const Context& ctx, fuse::fuseops::RmDirOp& op) override;
  Error Unlink(const Context& ctx, fuse::fuseops::UnlinkOp& op) override;
  Error Rename(const Context& ctx, fuse::fuseops::RenameOp& op) override;
  Error mkDirWork(OpFrame& f, fuse::fuseops::MkDirOp& op);
  Error mkNodeWork(OpFrame& f, fuse::fuseops::MkNodeOp& op);
  Error createFileWork(OpFrame& f, fuse::fuseops::CreateFileOp& op);
  Error renameWork(OpFrame& f, fuse::fuseops::RenameOp& op);
  // Write, sync, flush (ops/fsops_write.cpp).
  Error WriteFile(const Context& ctx, fuse::fuseops::WriteFileOp& op) override;
  Error SyncFile(const Context& ctx, fuse::fuseops::SyncFileOp& op) override;
  Error FlushFile(const Context& ctx, fuse::fuseops::FlushFileOp& op) override;
  Error syncOrFlush(const Context& ctx, const OpFrameSpec& spec, uint64_t inode, uint64_t handle, uint32_t pid,
                    bool flush, const std::function<std::string()>& json);
  // Extended attributes (ops/fsops_read_xattr.cpp, ops/fsops_write_xattr.cpp).
  Error GetXattr(const Context& ctx, fuse::fuseops::GetXattrOp& op) override;
  Error ListXattr(const Context& ctx, fuse::fuseops::ListXattrOp& op) override;
  Error SetXattr(const Context& ctx, fuse::fuseops::SetXattrOp& op) override;
  Error RemoveXattr(const Context& ctx, fuse::fuseops::RemoveXattrOp& op) override;
  void Destroy() override;

  // ---- background services, credentials and health (fs_services.h)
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
  // With the kernel's write-back cache a write returned once its bytes were
  // in the kernel's pages: before writes to a volume are refused (a stop, a
  // volume flush) the kernel sends them (syncfs of the mount, then an fsync
  // of each file held open, of volume fsID only when not 0).
  void syncKernelPages(uint32_t fsID = 0);

  // ---- fields and rooms, in the record's own order: each room after what
  // it is given, the namespace before the journal (so that the journal goes
  // first), the container pool after the fields it uses (so that it stops
  // before they go), the released handles last (so that their closer stops
  // first).
  Context Ctx = Context::Background();  // for server calls and inode loads
  std::unique_ptr<LockManager> LockMgr;
  std::unique_ptr<JorvOptions> Options;
  std::shared_ptr<api::StrivelClient> client;
  std::atomic<int> hbStatus{HBStatusOK};
  Namespace ns{*this};                                          // namespace/namespace.h
  std::unique_ptr<::jorv::mountagent::jorv::Journal> Journal;  // none: no store
  HandleTable handleTable{*this, this};                         // handles/handle_table.h
  std::function<void()> apiShutdownFunc;                        // stops the REST server
  // Destroy's last use of the running services (the agent's drain before
  // its stop); unset: none.
  std::function<void()> beforeServicesStop;
  // Runs in ReadFile between its check for released pages and the fill
  // (tests park a read there); unset: nothing.
  std::function<void(Handle&)> readFillHook;
  // Runs in ReadFile between taking the file's size and carrying it into
  // the handle; unset: nothing.
  std::function<void(Handle&)> readSizeHook;
  PageStack pages{*this};                // pages/page_stack.h
  api::SessionPool* SessPool = nullptr;  // the assembly's; outlives the file system
  TargetPool targetPool;                 // the pool written to (containers/target_pool.h)
  DedupEngine dedup{*this};              // dedup/dedup_engine.h
  uint64_t mbSize = 134217728;           // the megablock: 128 MiB
  // Set once by the assembly, never replaced.
  std::unique_ptr<ContainerPool> CntrPool;
  // Made by StartFsServices; stopped by StopFsServices before the record goes.
  std::shared_ptr<FsServices> services;
  std::once_flag stopServicesOnce;
  std::string baseDir;       // the mount point
  bool enableXattr = false;  // stored extended attributes offered; off unless a test turns it on
  // The kernel keeps written pages and sends them later through whichever
  // writable handle of the file it picks ("disableWritebackCaching" off);
  // set before the mount.
  bool kernelWritebackCache = false;
  uint16_t txnGroupLimit = 0;  // the query session's transaction group limit
  api::Policy policy;
  std::shared_ptr<api::MgmtClass> mgmtClass;  // the policy's standard class
  int64_t pagesPerMegablock = 0;
  // Stopped by stopServices before the journal (journal/store_path.h).
  StorePath storePath{*this, dedup};
  MegablockStore megablocks{*this, dedup, storePath};   // journal/megablock_store.h
  MegablockUploads mbUploads{*this, dedup, storePath};  // journal/megablock_uploads.h
  ServerObjects serverObjects{*this, ns, pages.clones};
  WriteBack writeBack{*this, ns, handleTable, pages, storePath, mbUploads, serverObjects, targetPool};
  WriteRoad writeRoad{*this, hbStatus, handleTable, pages, writeBack};  // ops/write_road.h
  SizeChanges sizes{*this, handleTable, ns, pages, writeRoad};         // ops/size_changes.h
  ExtAttrs extAttrs{*this, ns, serverObjects, mbUploads, sizes};       // ops/ext_attrs.h
  NameChanges names{*this, ns, handleTable, serverObjects, targetPool};  // ops/name_changes.h
  ReleasedHandles released{*this, handleTable, writeRoad};             // ops/released_handles.h

  // ---- what the rooms ask of the record (their owner interfaces), each
  // answered once (fs_hooks.cpp)
  // The record's services (RecordServices, JournalAccess).
  const Context& recordContext() override { return Ctx; }
  api::SessionPool* recordSessions() override { return SessPool; }
  JorvOptions* recordOptions() override { return Options.get(); }
  api::StrivelClient* recordClient() override { return client.get(); }
  LockManager* recordLocks() override { return LockMgr.get(); }
  int32_t recordPoolId() override { return targetPool.targetPoolID; }
  ContainerPool* recordContainers() override { return CntrPool.get(); }
  db::DbHandle* recordStore() override;
  uint64_t megablockBytes() override { return mbSize; }
  ::jorv::mountagent::jorv::Journal* journal() override { return Journal.get(); }
  // The namespace's loads, megablock lists and upload-cache locks.
  inodeAndError getInodeFromWorkerPool(const Context& ctx, uint64_t id, bool refresh) override;
  std::pair<std::shared_ptr<api::MbList>, Error> queryMbForObjWithLock(const Context& ctx, api::Session* session,
                                                                       uint32_t fsID, int64_t snapID,
                                                                       uint64_t inodeID, uint64_t objID,
                                                                       bool needLock) override;
  [[nodiscard]] bool lockUploadCache(uint64_t inodeID, std::string location) override;
  [[nodiscard]] bool tryLockUploadCacheRead(uint64_t inodeID, std::string location) override;
  void unlockUploadCache(uint64_t inodeID) override;
  [[nodiscard]] bool lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) override;
  [[nodiscard]] bool lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location) override;
  [[nodiscard]] bool tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) override;
  void unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq) override;
  // The namespace's view of the journal, the open handles and clone pages.
  NamespaceStore* nsJournal() override { return Journal.get(); }
  bool inodeHasOpenHandle(uint64_t inodeID) override;
  std::shared_ptr<inodeInfo> openHandleInode(uint64_t inodeID) override;
  bool CheckAndLogOpenHandleForFs(uint32_t fsID, uint64_t fsInodeID, bool checkWriteOnly, bool logStatus) override;
  bool HasOpenHandleForSnapmount(uint64_t id, bool logStatus) override;
  void CloseOpenHandleForSnapmount(uint64_t id) override;
  void removeSnapMountPages(uint64_t snapMountInodeID) override;
  Result<std::string> readCloneExtAttrs(uint64_t snapMountInodeID, uint64_t inodeID, uint32_t extAttrSize) override;
  void volumeAttaching(api::Session& session, const api::Filespace& fs) override;
  // The journal's view of the namespace's caches and volumes.
  void recacheInode(const std::shared_ptr<inodeInfo>& info) override;
  void forgetInodeMapEntry(uint64_t inodeID) override;
  bool cacheJournalInode(uint64_t inodeID) override;
  bool isCloneRoot(uint64_t inodeID) override;
  std::set<uint32_t> mountedFilespaces() override;
  std::set<uint32_t> prioritizedFilespaces() override;
  Error refreshChunkBatch(const Context& ctx, int32_t poolID,
                          std::span<const db::CacheChunkRefreshEntry> batch) override;
  // The handle table's and a handle's page operations'.
  uint64_t randomUint64() override;
  void releaseHandlePages(Handle& h) override;
  void removeUnlinkedObject(const Context& ctx, const std::shared_ptr<inodeInfo>& info) override;
  PageStack& handlePageStack() override { return pages; }
  DedupEngine& handleDedup() override { return dedup; }
  void asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location) override;
  void fingerprintRangeOnCaller(const std::shared_ptr<fingerprintRange>& r, const std::string& location) override;
  uint64_t currentFileSize(inodeInfo& info, const Handle* self) override;
  uint64_t staleFrom(inodeInfo& info, uint64_t offset) override;
  // The page fill's view of the journal and the open handles.
  void waitUploadTurn(uint64_t inodeID, int32_t mbSeq) override;
  Result<db::DbUploadInode> queuedMegablockRow(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) override;
  bool unqueuedDataIn(uint64_t inodeID, uint64_t offset, uint64_t length) override;
  // The dedup engine's options and pool figures.
  int64_t dedupMinTier() override;
  bool dedupCompressChunks() override;
  // The megablock rooms' local reads and size cuts.
  Error readLocalMegablockRange(api::Session& session, const inodeInfo& info, int32_t mbSeq, uint64_t mbOffset,
                                uint64_t length, std::vector<std::byte>& out) override;
  std::optional<sizeCut> megablockSizeCut(inodeInfo& info, int32_t mbSeq) override;
  std::vector<int32_t> sizeCutMegablocksTo(inodeInfo& info, int32_t lastSeq) override;
  void consumeMegablockSizeCut(inodeInfo& info, int32_t mbSeq, uint64_t gen, uint64_t storedTo) override;
  Error writeZeros(uint64_t inodeID, uint64_t handleID, uint64_t offset, uint64_t length) override;
};

}  // namespace jorv::mountagent::jorv
