// The pages of writable clones: the clone page index, the docked pages and
// the clone page writers (the operations are Filesystem methods, declared
// in filesystem.h and built in clone_pages.cpp).
//
// A page written into a clone is docked (dockSnapPage): it enters its
// inode's dockedPageMap and goes on snapPageWriteCh as a SnapPageWriterItem,
// which owns the page's one reference. A writer stores the page in a free
// slot of a clone container, records the slot as the page's row (the higher
// lsn wins, the loser's slot goes back), and only then undocks the page and
// gives its reference back, so that a reader asking the docked map first
// and the rows second always finds the newest data.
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
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/sync/context.h"
#include "mount-agent/db/records.h"

namespace jorv::mountagent::jorv {

struct ioPage;
struct Handle;
struct SnapMountPages;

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

}  // namespace jorv::mountagent::jorv
