// ClonePageStore: the pages of writable clones: the clone page index, the
// docked pages and the clone page writers. Held by the page stack; it
// stores pages in the clone containers of the container pool its hooks
// name (RecordServices::recordContainers), and callers are the handle pages
// (docking), the page fill (clone page look-ups), snapshot mounts and
// clone files (their removal, extended attributes) and the REST service
// (status and dumps).
//
// A page written into a clone is docked (dockSnapPage): it enters its
// inode's dockedPageMap and goes on snapPageWriteCh as a SnapPageWriterItem,
// which owns the page's one reference. A writer stores the page in a free
// slot of a clone container, records the slot as the page's row (the higher
// lsn wins, the loser's slot goes back), and only then undocks the page and
// gives its reference back, so that a reader asking the docked map first
// and the rows second always finds the newest data.
//
// A shrink of a clone file (cutSnapInodePages) drops its pages wholly past
// the new end, docked ones too: the writers of those store nothing.
//
// Removing a snapshot mount (or one inode of it) marks its records removed:
// writers then give back the pages of its queued items without writing
// them and record nothing, so no entry is made anew and every page returns
// to its pool.
//
// Lock order: snapMountPageMapMutex, a mount's m, an inode's m, a region's
// m, then the container pool's cloneMutex. Index records live as long as a
// holder keeps them (items, readers); the index itself holds them until the
// mount is removed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/queue.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/containers/container_pool.h"

namespace jorv::mountagent::jorv {

struct ioPage;
struct Handle;
struct SnapMountPages;
class PageFillHooks;
class PageStack;

inline constexpr int kSnapPageRegions = 64;

// The stored pages of one inode whose number falls in this region.
struct SnapPageRegion {
  std::shared_mutex m;
  std::unordered_map<int64_t, db::SnapPage> snapPageMap;  // under m
};

// The docked and stored clone pages of one inode.
struct SnapInodePages {
  std::shared_mutex m;
  // Page number -> the docked page; an entry without a page is not docked.
  // The page's reference belongs to its queue item, which outlives the entry.
  std::unordered_map<int64_t, ioPage*> dockedPageMap;  // under m
  // Docked pages a shrink dropped while their items were queued: their
  // writers record nothing. An entry goes when its item is done.
  std::unordered_set<const ioPage*> cutPages;  // under m
  // The lowest size a shrink left: the snapshot's stored bytes of the file
  // from there on are no longer the file's and read as zeros.
  std::atomic<uint64_t> serverStaleFrom{UINT64_MAX};
  std::array<SnapPageRegion, kSnapPageRegions> pageRegionArr;
  // The write sequence numbers of the file's pages. Kept here rather than in
  // the inode record, which may be rebuilt (from 0) while rows remain.
  std::atomic<uint64_t> SnapPageLsn{0};
  std::atomic<bool> removed{false};  // taken out of its mount
  std::weak_ptr<SnapMountPages> mount;
};

// The clone pages of one snapshot mount.
struct SnapMountPages {
  std::shared_mutex m;
  uint32_t Fsid = 0;
  int64_t Snapid = 0;
  std::atomic<int32_t> SnapPageCount{0};  // distinct page numbers stored
  std::unordered_map<uint64_t, std::shared_ptr<SnapInodePages>> inodePageMap;  // under m
  std::atomic<bool> removed{false};  // taken out of snapMountPageMap
};

// The region of a page number (negative numbers included).
inline SnapPageRegion& snapPageRegionOf(SnapInodePages& p, int64_t pageNum) {
  return p.pageRegionArr[static_cast<size_t>(((pageNum % kSnapPageRegions) + kSnapPageRegions) %
                                             kSnapPageRegions)];
}

// One docked page on its way to a writer. The item owns one reference of
// page; the handle is only observed, so that no page keeps a handle alive.
struct SnapPageWriterItem {
  uint64_t snapMountInodeID = 0;
  uint32_t fsID = 0;
  int64_t snapID = 0;
  std::shared_ptr<SnapInodePages> snapInodePages;
  ioPage* page = nullptr;
  uint64_t lsn = 0;
  uint64_t inodeID = 0;
  std::shared_ptr<SnapMountPages> mount;
  std::weak_ptr<Handle> handle;  // the handle that wrote the page
};

// The newest data of one clone page: the docked page (with a reference
// taken for the caller, who gives it back with RefCountDec), or else the
// page's stored row.
struct ClonePageFound {
  ioPage* docked = nullptr;
  db::SnapPage row{};  // valid when docked is null
};

// One row of GetSnapPagesStatus.
struct SnapMountPagesStatus {
  uint32_t Fsid = 0;
  int64_t Snapid = 0;
  int32_t SnapPageCount = 0;
};
// {"<id>":{"Fsid":..,"Snapid":..,"SnapPageCount":..},...}
std::string snapPagesStatusJSON(const std::map<uint64_t, SnapMountPagesStatus>& s);

// The xxHash64 digest (seed 0) of data, most significant byte first.
std::array<uint8_t, 8> xxHashPageData(std::span<const std::byte> data);

// The clone page writers: one generation runs at a time (older ones end
// after their current item or tick). The destructor stops every
// generation and waits for its threads.
class SnapPageWriters {
 public:
  struct generation {
    Context ctx = Context::Background();
    sync::CancelFunc cancel;
    std::vector<std::jthread> threads;
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  };
  SnapPageWriters() = default;
  SnapPageWriters(const SnapPageWriters&) = delete;
  SnapPageWriters& operator=(const SnapPageWriters&) = delete;
  ~SnapPageWriters() { Stop(); }

  // Stops every generation and waits for its threads.
  void Stop();

  // Writer threads of all generations still running.
  int Running();

  std::mutex mu;  // the two fields below
  std::shared_ptr<generation> snapPageWriterAborter;  // the current generation
  std::vector<std::shared_ptr<generation>> retired;   // stopped, perhaps still running
};

class ClonePageStore {
 public:
  // The pages of clones that stack's pools hold; hooks name the container
  // pool and the options as they are now.
  ClonePageStore(PageFillHooks& hooks, PageStack& stack) : hooks_(hooks), stack_(stack) {}
  ClonePageStore(const ClonePageStore&) = delete;
  ClonePageStore& operator=(const ClonePageStore&) = delete;

  // The inode's clone page records, made (with its mount's) when missing.
  std::shared_ptr<SnapInodePages> snapInodePagesGet(uint64_t snapMountInodeID, uint32_t fsID, int64_t snapID,
                                                    uint64_t inodeID);
  // Hands page (and its one reference, which the caller gives up) to the
  // writers; waits while snapPageWriteCh is full. The page's link to h is
  // cleared. A removed mount takes nothing: the reference is given back.
  Error dockSnapPage(uint64_t snapMountInodeID, const std::shared_ptr<Handle>& h,
                     const std::shared_ptr<SnapInodePages>& snapInodePages, ioPage* page);
  // The stored row of a page; db::ErrNotFound at the first missing level.
  // Makes no entry.
  Result<db::SnapPage> snapPageGetFast(uint64_t snapMountInodeID, uint64_t inodeID, int64_t pageNum);
  // The newest data of a page (docked first, then stored): the look-up of
  // page retrieval. db::ErrNotFound when the page was never stored or
  // docked. Makes no entry.
  Result<ClonePageFound> findNewestClonePage(uint64_t snapMountInodeID, uint64_t inodeID, int64_t pageNum);
  // Records a stored page; the row with the higher SnapWriteLsn wins (equal:
  // the new one) and the loser's slot goes back to its container.
  Error snapPageSetFast(uint64_t snapMountInodeID, uint32_t fsID, int64_t snapID, uint64_t inodeID,
                        const db::SnapPage& row);
  // A free slot of cntr, or of a clone container of the pool that replaces
  // it (cntr is then the new one); the pool's error when it has none.
  Result<uint64_t> AcquirePageForCloneWrite(std::shared_ptr<Container>& cntr);
  // Makes snapPageWriteCh (page-pool bytes / ClonePageSize + 1 items) and
  // starts OptCloneCntrWriterCount writers; once, after the page pool and
  // the container pool.
  void startSnapPageWriters();
  // Stops the current writers and starts OptCloneCntrWriterCount new ones.
  void ReconcileCloneCntrWriters();
  // Stops the writers, closes snapPageWriteCh and gives back the references
  // of the items still queued; before the pools and the container pool go.
  void stopSnapPageWriters();
  // A copy of the index's top level.
  std::map<uint64_t, SnapMountPagesStatus> GetSnapPagesStatus();
  // A shrink of the inode's file to newSize (pageSize bytes a page): its
  // pages wholly past newSize are dropped, docked or stored (their slots
  // freed), and the snapshot's bytes from newSize on read as zeros. The
  // page that holds the new end is the caller's to trim.
  void cutSnapInodePages(uint64_t snapMountInodeID, uint32_t fsID, int64_t snapID, uint64_t inodeID,
                         uint64_t newSize, int64_t pageSize);
  // Where the snapshot's stored bytes of the file stop being its own;
  // UINT64_MAX when no shrink cut them. Makes no entry.
  uint64_t serverStaleFrom(uint64_t snapMountInodeID, uint64_t inodeID);
  // Takes a snapshot mount out of the index: its docked pages are dropped
  // (queued items give theirs back unwritten), its slots freed.
  void removeSnapMountPages(uint64_t snapMountInodeID);
  // Takes one inode out of its mount's index as removeSnapMountPages does;
  // the number of stored pages it had (taken from SnapPageCount).
  int32_t removeSnapInodePages(uint64_t snapMountInodeID, uint64_t inodeID);
  // Reads a stored page's slot into out; bytes past the container file's
  // end read as zeros. The bytes read from the file.
  Result<size_t> readSnapPageData(const db::SnapPage& row, std::span<std::byte> out);
  // Traces the xxHash64 of every stored page (fssnapdetail); ends at the
  // first container it cannot read. Sets SnapPageDumpInProgress to 0.
  void DumpSnapPageInfo();
  // The extended attributes' text of a clone inode: size bytes from its
  // stored attribute pages -1, -2, ... (ClonePageSize bytes each).
  Result<std::string> readCloneExtAttrs(uint64_t snapMountInodeID, uint64_t inodeID, uint32_t size);
  // The xxHash64 and the data of the stored page of the inode of mount
  // snapMountInodeID (0 outside clones), in upper-case hexadecimal.
  Result<std::pair<std::string, std::string>> DumpSnapPageContent(uint64_t snapMountInodeID, uint64_t inodeID,
                                                                  int64_t pageNum);
  // The same, the mount found through the inode (loaded when not cached).
  Result<std::pair<std::string, std::string>> DumpSnapPageContent(uint64_t inodeID, int64_t pageNum);
  void snapPageWriter(Context stop);

  std::shared_mutex snapMountPageMapMutex;
  std::unordered_map<uint64_t, std::shared_ptr<SnapMountPages>> snapMountPageMap;
  std::unique_ptr<sync::BoundedQueue<SnapPageWriterItem>> snapPageWriteCh;
  SnapPageWriters snapPageWriters;  // after what they use: they stop first

 private:
  // Frees the slots of ip's stored pages numbered from on (all of them by
  // default) and takes them out of its regions, each under its lock; how
  // many went.
  int32_t dropStoredPages(SnapInodePages& ip, int64_t from = std::numeric_limits<int64_t>::min());

  PageFillHooks& hooks_;
  PageStack& stack_;
};

}  // namespace jorv::mountagent::jorv
