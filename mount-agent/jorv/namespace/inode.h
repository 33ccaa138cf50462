// inodeInfo: one inode of the mount, and the small records of the inode
// table (inode-map entries, reply slots of inode loads).
//
// An inode record is shared by reference (std::shared_ptr): the inode
// cache, open handles and every caller hold the same record, and a change
// made under the record's locks is seen by all. Attributes are guarded by
// attrMutex, the extended attributes by extAttrMutex, the read-ahead
// registry by raMutex, the names and the parent (which a rename changes) by
// namesMutex; Children and needChildListLoad are read and changed only under
// the directory's inode-children lock of the lock manager.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "api/object_meta_ops.h"
#include "api/objects.h"
#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/namespace/dirent_list.h"
#include "fuse/fuseops/ops.h"
#include "fuse/fuseutil/dirent.h"

namespace jorv::mountagent::jorv {

using Dirent = fuse::fuseutil::Dirent;

inline constexpr uint64_t RootInodeID = 1;            // the root directory of the mount
inline constexpr uint64_t SnapshotsRootInodeID = 2;   // "clones" under the root
inline constexpr uint64_t InitialInodeIDHWM = 3;      // the first number the assigner issues
inline constexpr int32_t XattrMbSeqNum = -1;          // the extended attributes' megablock
inline constexpr int64_t InodeMapCacheEntrySize = 24;  // cost of one inode-map entry
inline constexpr int64_t InodeMapCacheSize = 104857600;
inline constexpr int64_t inodeLookupConcurrency = 50;  // inode loads in flight at most
inline constexpr int64_t maxInodeRefcountReqs = 100;
inline constexpr uint64_t InodeIDMax = ~uint64_t{0};
inline constexpr uint64_t InodeIDRangeSizeDef = 4096;

// Where the stored version of one megablock stops holding the file's bytes
// after a size change: from Offset (inside the megablock) on its stored
// bytes read as zeros, and the next queueing of the megablock drops them.
// Gen tells one change from the next. GrownFrom is the highest old end of
// a growth that found the cut already lower: a queueing that applied the
// cut and stored the megablock no farther than that leaves it stale from
// where it stopped.
struct sizeCut {
  uint64_t Offset = 0;
  uint64_t Gen = 0;
  std::optional<uint64_t> GrownFrom;
};

// Where an inode stands: its names and its parent directory.
struct inodePlace {
  std::string HL;
  std::string LL;
  uint64_t Parent = 0;
};

struct inodeInfo {
  inodeInfo() = default;
  inodeInfo(const inodeInfo&) = delete;
  inodeInfo& operator=(const inodeInfo&) = delete;

  fuse::fuseops::InodeAttributes Attributes;
  std::shared_mutex attrMutex;
  bool IsFilespace = false;  // the top directory of a volume or of a snapshot mount
  bool IsDir = false;
  // A copy of the holding file space's record; its SnapMount is set for
  // the inodes of a mounted clone.
  api::Filespace Filespace;
  // HL, LL and Parent are set directly only while the record is still the
  // loader's own; once shared, place() reads them and moveTo() changes them.
  std::string HL;  // "/" at the top of a volume
  std::string LL;
  DirentList Children;  // listing order; under the inode-children lock
  std::atomic<uint64_t> Parent{0};
  int64_t Refcount = 0;  // not maintained: the reference counter counts
  uint64_t ID = 0;
  int64_t PageSize = 0;
  uint64_t ObjID = 0;  // the file space id for a volume's top; 0 for inodes 1 and 2
  uint64_t ObjIDOld = 0;
  std::shared_ptr<api::MbList> MbList;  // loaded on first need
  std::shared_ptr<api::MbList> MbListOld;
  // Per megablock, the last id set on the list by a queueing (0) or an
  // upload, with the stamp it was set at; under the list install lock.
  std::map<int32_t, std::pair<uint64_t, uint64_t>> MbIDsSet;
  std::shared_mutex extAttrMutex;
  uint32_t ExtAttrSize = 0;
  std::shared_ptr<std::map<std::string, std::string>> ExtAttrMap;  // name -> bytes, once read
  // The children must be listed before use; changed under the
  // inode-children lock, read without it as a first test.
  std::atomic<bool> needChildListLoad{false};
  std::chrono::system_clock::time_point ZeroTime{};
  std::shared_mutex raMutex;
  std::unique_ptr<std::unordered_set<std::string>> raMap;  // pages being read ahead
  std::atomic<uint64_t> SnapPageLsn{0};
  bool SkipAsyncRoDownload = false;
  // Megablocks whose stored version a size change made stale past a point,
  // until their next queueing; under sizeCutMutex.
  std::mutex sizeCutMutex;
  std::map<int32_t, sizeCut> sizeCuts;
  uint64_t sizeCutGen = 0;
  // Counts size changes; under attrMutex. A write-back that took the size
  // before one leaves the inode's size to it.
  uint64_t SizeChanges = 0;
  // Bumped as every write starts and ends: a read-ahead run that a write
  // met keeps none of its pages.
  std::atomic<uint64_t> WriteGen{0};
  // The highest offset an entry of Children was given; under the
  // inode-children lock. Offsets never go back (see appendDirent).
  uint64_t ChildOffsetHWM = 0;
  // A leaf lock: nothing else is taken while it is held, so it may be taken
  // under any other lock of the record.
  mutable std::mutex namesMutex;

  inodePlace place() const {
    std::lock_guard<std::mutex> l(namesMutex);
    return {HL, LL, Parent.load()};
  }
  void moveTo(std::string hl, std::string ll, uint64_t parent) {
    std::lock_guard<std::mutex> l(namesMutex);
    HL = std::move(hl);
    LL = std::move(ll);
    Parent.store(parent);
  }
};

// The message of a failed write-back of the file.
inline std::string uploadFailureText(const inodeInfo& info) {
  inodePlace p = info.place();
  return "unable to upload file HL " + p.HL + " LL " + p.LL;
}

// ---- directory entries. A listing's offsets are the kernel's cookies: an
// entry keeps its offset while it stays, and a new one gets a higher offset
// than any before it, so a listing resumed at a cookie neither repeats nor
// skips an entry that stayed. All under the directory's exclusive children
// lock.
inline void appendDirent(inodeInfo& dir, uint64_t inode, std::string name, uint32_t type) {
  uint64_t off = dir.ChildOffsetHWM;
  if (!dir.Children.empty()) off = std::max(off, dir.Children.back().Offset);
  dir.ChildOffsetHWM = off + 1;
  dir.Children.push_back({off + 1, inode, std::move(name), type});
}
// Removes the entry of inode, keeping the order and the offsets of the
// others; false when there is none.
inline bool removeDirent(inodeInfo& dir, uint64_t inode) {
  std::optional<size_t> at = dir.Children.positionOfInode(inode);
  if (!at) return false;
  if (*at + 1 == dir.Children.size()) dir.ChildOffsetHWM = std::max(dir.ChildOffsetHWM, dir.Children[*at].Offset);
  dir.Children.eraseAt(*at);
  return true;
}
// An entry of dir came, went or moved: its modification and change times
// move to at, as stat shows them, in memory only (the server keeps the
// times of the directory's own changes).
inline void entriesChanged(inodeInfo& dir, std::chrono::system_clock::time_point at) {
  std::unique_lock<std::shared_mutex> l(dir.attrMutex);
  dir.Attributes.Mtime = dir.Attributes.Ctime = at;
}
// The index a listing resumes at after the kernel's cookie: the first entry
// whose offset exceeds it.
inline size_t direntResumeIndex(const std::vector<Dirent>& ch, uint64_t cookie) {
  return static_cast<size_t>(
      std::upper_bound(ch.begin(), ch.end(), cookie, [](uint64_t c, const Dirent& d) { return c < d.Offset; }) -
      ch.begin());
}

// The inode-map cache's value: which server object an inode shows.
struct InodeMapEntry {
  uint64_t ObjID = 0;
  uint64_t FsInodeID = 0;  // the volume's top inode, or the snapshot mount's; 0 for a volume's top
  uint64_t ParentInodeID = 0;
  bool operator==(const InodeMapEntry&) const = default;
};

// The reply slot of one inode load.
struct getInodeResp {
  sync::BoundedQueue<std::monostate> resp{1};  // the job's completion signal
  std::shared_ptr<inodeInfo> info;
  Error err;
};

// The reply slots; taking one bounds the inode loads in flight.
// Thread safety: get and put may be called from any thread.
class inodeRespPool {
 public:
  explicit inodeRespPool(int64_t maxObjects);
  inodeRespPool(const inodeRespPool&) = delete;
  inodeRespPool& operator=(const inodeRespPool&) = delete;

  // A free slot, waiting while none is free.
  getInodeResp* get();
  // Clears the slot, drains a pending signal and gives the slot back.
  void put(getInodeResp* r);
  int64_t maxObjects() const { return maxObjects_; }
  size_t available() const { return pool.size(); }  // free slots now

 private:
  const int64_t maxObjects_;
  std::vector<std::unique_ptr<getInodeResp>> slots_;
  sync::BoundedQueue<getInodeResp*> pool;
};

// Directory entries ordered by inode id.
struct SortInodeChildrenByID {
  std::vector<Dirent>& entries;
  void Sort() {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Dirent& a, const Dirent& b) { return a.Inode < b.Inode; });
  }
  // The smallest index whose entry's inode id is at least id; the length
  // when there is none. Says nothing of whether that entry has the id.
  size_t Search(uint64_t id) const;
};

}  // namespace jorv::mountagent::jorv
