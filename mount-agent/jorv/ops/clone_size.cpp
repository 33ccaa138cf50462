// Size changes of clone files: their clone pages instead of megablocks. A
// shrink drops the pages past the new end and stores the page that holds it
// anew with zeros after it, so that no later growth (by a size change or by
// a write past the end) reads back bytes the file lost; a growth first
// writes zeros over the rest of the old last page.
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/ops/size_changes.h"
#include "mount-agent/jorv/pages/page_pool.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

Error SizeChanges::cutClonePages(const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h,
                                 uint64_t newSize) {
  const std::shared_ptr<SnapMount> m = snapMountOf(info->Filespace);
  if (!m) return {};
  const int64_t P = std::max<int64_t>(info->PageSize, 1);
  pages_.clones.cutSnapInodePages(m->InodeID, info->Filespace.ID, info->Filespace.SnapID, info->ID, newSize, P);
  const auto keep = static_cast<int64_t>(newSize % static_cast<uint64_t>(P));
  if (keep == 0) return {};
  // The page that holds the new end, read at the old size and stored again
  // with nothing past it, as a write of the handle would store it.
  const auto pageNum = static_cast<int64_t>(newSize / static_cast<uint64_t>(P));
  std::unique_lock<std::mutex> oneWrite(h->writeMutex);
  ioPage* page = nullptr;
  // Held as a write holds its pages, so that no release frees it under the cut.
  while (!page) {
    auto [p, err] = h->findPage(pageNum, false, 2);
    if (err || !p) {
      logs::LogErrorWithMsg("unable to cut the clone page at the new end",
                            {Uint("inodeID", info->ID), Int("pageNum", pageNum), logs::Err(err ? err : ErrMissingPage)});
      return fuse::Errno(EIO);
    }
    if (h->holdPage(pageNum, p)) page = p;
  }
  struct held {
    ioPage* p;
    ~held() { p->RefCountDec(); }
  } ref{page};
  page->MaxOffsetWritten = std::min(page->MaxOffsetWritten, keep);
  page->ZeroRange(keep, page->size);
  page->Dirty = true;
  std::shared_ptr<SnapInodePages> ip =
      pages_.clones.snapInodePagesGet(m->InodeID, info->Filespace.ID, info->Filespace.SnapID, info->ID);
  if (Error e = pages_.clones.dockSnapPage(m->InodeID, h, ip, page)) logs::LogError(e);
  std::unique_lock l(h->pageMapMutex);
  if (auto it = h->pageMap.find(pageNum); it != h->pageMap.end() && it->second == page) it->second = nullptr;
  return {};
}

Error SizeChanges::zeroCloneGrowth(const std::shared_ptr<inodeInfo>& info, const std::shared_ptr<Handle>& h,
                                   uint64_t oldSize, uint64_t newSize) {
  const auto P = static_cast<uint64_t>(std::max<int64_t>(info->PageSize, 1));
  if (oldSize % P == 0) return {};
  const uint64_t end = oldSize / P == newSize / P ? newSize % P : P;
  const uint64_t byteToWrite = end - oldSize % P;
  if (byteToWrite == 0) return {};
  if (Error e = owner_.writeZeros(info->ID, h->HandleID, oldSize, byteToWrite)) {
    logs::LogErrorWithMsg("Failed to write file", {Uint("InodeID", info->ID), logs::Err(e)});
    return fuse::Errno(EIO);
  }
  return {};
}

}  // namespace jorv::mountagent::jorv
