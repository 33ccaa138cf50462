// The clone page index, docking and the clone page writers.
#include "mount-agent/jorv/pages/clone_pages.h"

#include <fcntl.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "common/util/hex.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

namespace {

constexpr auto kSyncPeriod = std::chrono::seconds(1);

// Keeps a store failure on the handle until an operation reports it.
void recordSnapPageError(const std::weak_ptr<Handle>& wh, const Error& e) {
  std::shared_ptr<Handle> h = wh.lock();
  if (!h) return;
  std::lock_guard g(h->lastErrMutex);
  if (!h->lastErr) h->lastErr = e;
}

// Leaves the docked entry without a page when it still holds this page;
// the caller holds ip.m. The page's item is done.
void undockLocked(SnapInodePages& ip, const ioPage* page, int64_t pageNum) {
  ip.cutPages.erase(page);
  auto it = ip.dockedPageMap.find(pageNum);
  if (it != ip.dockedPageMap.end() && it->second == page) it->second = nullptr;
}

void undock(SnapInodePages& ip, const ioPage* page, int64_t pageNum) {
  std::unique_lock l(ip.m);
  undockLocked(ip, page, pageNum);
}

// Opens a clone container's file for reading by its id.
Result<int> openCloneContainer(ContainerPool* pool, int64_t cntrID, std::string* path) {
  std::shared_ptr<Container> c;
  if (pool) {
    std::lock_guard g(pool->cloneMutex);
    if (auto it = pool->cloneCntrsByID.find(static_cast<int32_t>(cntrID)); it != pool->cloneCntrsByID.end())
      c = it->second;
  }
  if (!c) {
    logs::LogErrorWithMsg("", {logs::Err(ErrTempCntrNotExists), Int("cntrid", cntrID)});
    return ErrTempCntrNotExists;
  }
  *path = c->Path;
  int fd = ::open(c->Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Error e = util::MakePathError("open", c->Path, errno);
    logs::LogErrorWithMsg("error opening clone container file",
                          {Int("cntrid", cntrID), logs::String("path", c->Path), logs::Err(e)});
    return e;
  }
  return fd;
}

// Reads out.size() bytes at off; the bytes read before the end of the file.
Result<size_t> preadAll(int fd, std::span<std::byte> out, uint64_t off) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(off + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::MakePathError("read", "clone container", errno);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

// The clone container file a walk over stored pages reads, kept open
// while the pages lie in the same container.
class openCloneCntr {
 public:
  explicit openCloneCntr(ContainerPool* pool) : pool_(pool) {}
  ~openCloneCntr() { closeFd(); }
  openCloneCntr(const openCloneCntr&) = delete;
  openCloneCntr& operator=(const openCloneCntr&) = delete;

  // The file of cntrID, opened unless it is the one open; path names it.
  Result<int> file(int64_t cntrID, std::string* path) {
    if (cntrID == id_ && fd_ >= 0) return fd_;
    closeFd();
    Result<int> f = openCloneContainer(pool_, cntrID, path);
    if (!f.ok()) return f.error();
    fd_ = *f;
    id_ = cntrID;
    return fd_;
  }

 private:
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ContainerPool* const pool_;
  int fd_ = -1;
  int64_t id_ = -1;
};

}  // namespace

std::array<uint8_t, 8> xxHashPageData(std::span<const std::byte> data) {
  const uint64_t h = XXH64(data.data(), data.size(), 0);
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (56 - 8 * i));
  return out;
}

std::string snapPagesStatusJSON(const std::map<uint64_t, SnapMountPagesStatus>& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [id, m] : s)
    j[std::to_string(id)] = {{"Fsid", m.Fsid}, {"Snapid", m.Snapid}, {"SnapPageCount", m.SnapPageCount}};
  return j.dump();
}

// ---- the index

std::shared_ptr<SnapInodePages> ClonePageStore::snapInodePagesGet(uint64_t snapMountInodeID, uint32_t fsID,
                                                              int64_t snapID, uint64_t inodeID) {
  std::shared_ptr<SnapMountPages> mp;
  {
    std::unique_lock l(snapMountPageMapMutex);
    auto& slot = snapMountPageMap[snapMountInodeID];
    if (!slot) {
      slot = std::make_shared<SnapMountPages>();
      slot->Fsid = fsID;
      slot->Snapid = snapID;
    }
    mp = slot;
  }
  std::unique_lock l(mp->m);
  auto& ip = mp->inodePageMap[inodeID];
  if (!ip) {
    ip = std::make_shared<SnapInodePages>();
    ip->mount = mp;
  }
  return ip;
}

Error ClonePageStore::dockSnapPage(uint64_t snapMountInodeID, const std::shared_ptr<Handle>& h,
                               const std::shared_ptr<SnapInodePages>& ip, ioPage* page) {
  SnapPageWriterItem item;
  item.snapMountInodeID = snapMountInodeID;
  item.snapInodePages = ip;
  item.page = page;
  item.inodeID = page->InodeID;
  item.handle = h;
  item.mount = ip->mount.lock();
  const int64_t pageNum = page->PageNum;
  // A slot holds the whole page: past its valid bytes lies what was past
  // the file's end, zeros, not what the pool's memory held before.
  if (page->MaxOffsetWritten < page->size) page->ZeroRange(std::max<int64_t>(page->MaxOffsetWritten, 0), page->size);
  {
    std::unique_lock l(ip->m);
    if (!item.mount || item.mount->removed.load() || ip->removed.load()) {
      l.unlock();
      logs::LogDebug(logs::TrFsPage, "Snap page of a removed mount is not docked",
                     {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("pageIdx", page->pageIdx)});
      page->h = nullptr;
      page->RefCountDec();
      return {};
    }
    ip->dockedPageMap[pageNum] = page;
    item.lsn = ip->SnapPageLsn.fetch_add(1) + 1;
  }
  // The item observes the handle; the page no longer points at it.
  page->h = nullptr;
  item.fsID = item.mount->Fsid;
  item.snapID = item.mount->Snapid;
  logs::LogDebug(logs::TrFsPage, "Send snap page for writing",
                 {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("pageIdx", page->pageIdx)});
  logs::LogDebug(logs::TrFsSnapDetail, "Send_snap_page_for_writing",
                 {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Uint("lsn", item.lsn)});
  if (snapPageWriteCh->Push(std::move(item)) != sync::QueueStatus::Ok) {
    // Only a closed queue refuses: nobody will write the page.
    undock(*ip, page, pageNum);
    page->RefCountDec();
  }
  return {};
}

Result<db::SnapPage> ClonePageStore::snapPageGetFast(uint64_t snapMountInodeID, uint64_t inodeID, int64_t pageNum) {
  std::shared_ptr<SnapMountPages> mp;
  {
    std::shared_lock l(snapMountPageMapMutex);
    auto it = snapMountPageMap.find(snapMountInodeID);
    if (it == snapMountPageMap.end()) return db::ErrNotFound;
    mp = it->second;
  }
  std::shared_ptr<SnapInodePages> ip;
  {
    std::shared_lock l(mp->m);
    auto it = mp->inodePageMap.find(inodeID);
    if (it == mp->inodePageMap.end()) return db::ErrNotFound;
    ip = it->second;
  }
  SnapPageRegion& r = snapPageRegionOf(*ip, pageNum);
  std::shared_lock l(r.m);
  auto it = r.snapPageMap.find(pageNum);
  if (it == r.snapPageMap.end()) return db::ErrNotFound;
  return it->second;
}

Result<ClonePageFound> ClonePageStore::findNewestClonePage(uint64_t snapMountInodeID, uint64_t inodeID,
                                                       int64_t pageNum) {
  std::shared_ptr<SnapInodePages> ip;
  {
    std::shared_lock l(snapMountPageMapMutex);
    auto it = snapMountPageMap.find(snapMountInodeID);
    if (it == snapMountPageMap.end()) return db::ErrNotFound;
    std::shared_lock ml(it->second->m);
    auto in = it->second->inodePageMap.find(inodeID);
    if (in == it->second->inodePageMap.end()) return db::ErrNotFound;
    ip = in->second;
  }
  {
    // Docked first: a writer records the row before it undocks, so a page
    // missed here has its row below.
    std::unique_lock l(ip->m);
    auto it = ip->dockedPageMap.find(pageNum);
    // The item's reference keeps a docked page alive while it is here.
    if (it != ip->dockedPageMap.end() && it->second && it->second->RefCountIncr())
      return ClonePageFound{.docked = it->second};
  }
  SnapPageRegion& r = snapPageRegionOf(*ip, pageNum);
  std::shared_lock l(r.m);
  auto it = r.snapPageMap.find(pageNum);
  if (it == r.snapPageMap.end()) return db::ErrNotFound;
  return ClonePageFound{.docked = nullptr, .row = it->second};
}

namespace {

// Stores row in ip unless its mount or inode was removed; the slot that
// lost (or the row's own, for a removed record) is given back. True when
// the row was kept.
bool storeSnapPage(ContainerPool* pool, SnapMountPages& mp, SnapInodePages& ip, uint64_t inodeID,
                   const db::SnapPage& row) {
  SnapPageRegion& r = snapPageRegionOf(ip, row.PageNum);
  std::optional<db::SnapPage> freed;
  bool kept = false;
  {
    std::unique_lock l(r.m);
    if (mp.removed.load() || ip.removed.load()) {
      freed = row;
    } else if (auto it = r.snapPageMap.find(row.PageNum); it == r.snapPageMap.end()) {
      r.snapPageMap.emplace(row.PageNum, row);
      mp.SnapPageCount.fetch_add(1);
      kept = true;
    } else if (row.SnapWriteLsn < it->second.SnapWriteLsn) {
      logs::LogDebug(logs::TrFsSnapDetail, "Existing_snappage_has_newer_lsn",
                     {Uint("inodeID", inodeID), Int("pageNum", row.PageNum),
                      Uint("oldPage.SnapWriteLsn", it->second.SnapWriteLsn),
                      Uint("snapPage.SnapWriteLsn", row.SnapWriteLsn)});
      freed = row;
    } else {
      freed = it->second;
      it->second = row;
      kept = true;
    }
  }
  if (freed && pool) pool->FreeClonePage(freed->CntrID, freed->CntrOffset);
  return kept;
}

}  // namespace

Error ClonePageStore::snapPageSetFast(uint64_t snapMountInodeID, uint32_t fsID, int64_t snapID, uint64_t inodeID,
                                  const db::SnapPage& row) {
  std::shared_ptr<SnapInodePages> ip = snapInodePagesGet(snapMountInodeID, fsID, snapID, inodeID);
  std::shared_ptr<SnapMountPages> mp = ip->mount.lock();
  if (mp) storeSnapPage(hooks_.recordContainers(), *mp, *ip, inodeID, row);
  return {};
}

void ClonePageStore::removeSnapMountPages(uint64_t snapMountInodeID) {
  std::shared_ptr<SnapMountPages> mp;
  {
    std::unique_lock l(snapMountPageMapMutex);
    auto it = snapMountPageMap.find(snapMountInodeID);
    if (it == snapMountPageMap.end()) return;
    mp = it->second;
    mp->removed.store(true);
    snapMountPageMap.erase(it);
  }
  std::shared_lock pl(mp->m);
  for (const auto& [inode, ip] : mp->inodePageMap) {
    {
      std::unique_lock il(ip->m);
      ip->removed.store(true);
      // The pages' references are their items': the writers give them back.
      for (const auto& [pageNum, page] : ip->dockedPageMap)
        if (page)
          logs::LogDebug(logs::TrFsPage, "Releasing docked page UnmountClone",
                         {Uint("inodeID", inode), Int("pageNum", pageNum), Int("pageIdx", page->pageIdx)});
      ip->dockedPageMap.clear();
    }
    dropStoredPages(*ip);
  }
  mp->SnapPageCount.store(0);
}

int32_t ClonePageStore::removeSnapInodePages(uint64_t snapMountInodeID, uint64_t inodeID) {
  std::shared_ptr<SnapMountPages> mp;
  {
    std::shared_lock l(snapMountPageMapMutex);
    auto it = snapMountPageMap.find(snapMountInodeID);
    if (it == snapMountPageMap.end()) return 0;
    mp = it->second;
  }
  std::shared_ptr<SnapInodePages> ip;
  {
    std::unique_lock l(mp->m);
    auto it = mp->inodePageMap.find(inodeID);
    if (it == mp->inodePageMap.end()) return 0;
    ip = it->second;
    ip->removed.store(true);
    mp->inodePageMap.erase(it);
  }
  {
    std::unique_lock il(ip->m);
    ip->dockedPageMap.clear();
  }
  const int32_t count = dropStoredPages(*ip);
  mp->SnapPageCount.fetch_sub(count);
  return count;
}

int32_t ClonePageStore::dropStoredPages(SnapInodePages& ip, int64_t from) {
  ContainerPool* const pool = hooks_.recordContainers();
  int32_t dropped = 0;
  for (SnapPageRegion& region : ip.pageRegionArr) {
    std::unique_lock rl(region.m);
    for (auto it = region.snapPageMap.begin(); it != region.snapPageMap.end();) {
      if (it->first < from) {
        ++it;
        continue;
      }
      if (pool) pool->FreeClonePage(it->second.CntrID, it->second.CntrOffset);
      ++dropped;
      it = region.snapPageMap.erase(it);
    }
  }
  return dropped;
}

std::map<uint64_t, SnapMountPagesStatus> ClonePageStore::GetSnapPagesStatus() {
  std::map<uint64_t, SnapMountPagesStatus> out;
  std::shared_lock l(snapMountPageMapMutex);
  for (const auto& [id, mp] : snapMountPageMap) out[id] = {mp->Fsid, mp->Snapid, mp->SnapPageCount.load()};
  return out;
}

// ---- slots and writers

Result<uint64_t> ClonePageStore::AcquirePageForCloneWrite(std::shared_ptr<Container>& cntr) {
  for (;;) {
    if (!cntr) {
      ContainerPool* const pool = hooks_.recordContainers();
      if (!pool) return ErrTempCntrNotExists;
      auto c = pool->AcquireCloneContainer();
      if (!c.ok()) return c.error();
      if (!*c) return ErrTempCntrNotExists;
      cntr = std::move(*c);
    }
    Result<uint64_t> off = cntr->AcquirePage();
    if (off.ok()) return *off;
    if (off.error().Is<CntrNoSpaceError>()) {
      (void)cntr->Release(false);
      cntr.reset();
      continue;
    }
    return ErrCntrInvalidType;
  }
}

void ClonePageStore::startSnapPageWriters() {
  const int64_t clonePage = std::max<int64_t>(hooks_.recordOptions()->ClonePageSize.load(), 1);
  const int64_t cacheBytes = stack_.pagePool ? stack_.pagePool->poolSize * stack_.pagePool->dataPageSize : 0;
  snapPageWriteCh = std::make_unique<sync::BoundedQueue<SnapPageWriterItem>>(
      static_cast<size_t>(cacheBytes / clonePage + 1));
  ReconcileCloneCntrWriters();
}

void ClonePageStore::ReconcileCloneCntrWriters() {
  auto gen = std::make_shared<SnapPageWriters::generation>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  gen->ctx = ctx;
  gen->cancel = cancel;
  std::lock_guard g(snapPageWriters.mu);
  if (auto& old = snapPageWriters.snapPageWriterAborter) {
    old->cancel();
    snapPageWriters.retired.push_back(old);
  }
  // Generations whose threads have all returned join at once.
  std::erase_if(snapPageWriters.retired, [](const auto& r) { return r->running->load() == 0; });
  const int64_t n = hooks_.recordOptions()->OptCloneCntrWriterCount.load();
  for (int64_t i = 0; i < n; ++i) {
    gen->running->fetch_add(1);
    gen->threads.emplace_back([this, c = gen->ctx, running = gen->running] {
      snapPageWriter(c);
      running->fetch_sub(1);
    });
  }
  snapPageWriters.snapPageWriterAborter = gen;
}

void SnapPageWriters::Stop() {
  std::lock_guard g(mu);
  if (snapPageWriterAborter) retired.push_back(std::move(snapPageWriterAborter));
  for (auto& r : retired) r->cancel();
  retired.clear();  // joins
}

int SnapPageWriters::Running() {
  std::lock_guard g(mu);
  int n = snapPageWriterAborter ? snapPageWriterAborter->running->load() : 0;
  for (auto& r : retired) n += r->running->load();
  return n;
}

void ClonePageStore::snapPageWriter(Context stop) {
  std::shared_ptr<Container> cntr;
  int64_t unsynced = 0;
  auto nextTick = sync::Clock::now() + kSyncPeriod;
  while (!stop.Done()) {
    std::optional<SnapPageWriterItem> got;
    sync::Selector sel(&stop);
    sel.AddPop(*snapPageWriteCh, got);
    const int r = sel.Wait(nextTick);
    if (r == sync::Selector::kCancelled) break;
    if (r == sync::Selector::kTimeout) {
      nextTick = sync::Clock::now() + kSyncPeriod;
      if (cntr && unsynced > 0) {
        if (::fsync(cntr->File) != 0) {
          Error e = util::MakePathError("fsync", cntr->Path, errno);
          logs::LogErrorWithMsg("error sync clone container", {Int("CntrID", cntr->CntrID), logs::Err(e)});
        } else {
          unsynced = 0;
        }
      }
      continue;
    }
    if (!got) {
      if (snapPageWriteCh->closed()) break;
      continue;
    }
    SnapPageWriterItem& item = *got;
    if (!item.snapInodePages || !item.mount) {
      logs::LogErrorWithMsg("Empty SnapPageWriterItem is received", {});
      continue;
    }
    ioPage* page = item.page;
    if (!page) {
      logs::LogErrorWithMsg("Empty snap page is received for writing", {Uint("inodeID", item.inodeID)});
      continue;
    }
    const int64_t pageNum = page->PageNum;
    logs::LogDebug(logs::TrFsPage, "Receive snap page for writing",
                   {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("pageIdx", page->pageIdx)});
    SnapInodePages& ip = *item.snapInodePages;
    // Every way out undocks the page and gives its item's reference back.
    auto giveBack = [&] {
      logs::LogDebug(logs::TrFsPage, "Remove the docked snap page to be writing",
                     {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("pageIdx", page->pageIdx)});
      page->RefCountDec();
    };
    auto finish = [&] {
      undock(ip, page, pageNum);
      giveBack();
    };
    if (item.mount->removed.load() || ip.removed.load()) {
      logs::LogDebug(logs::TrFsPage, "Released snap page is received for writing",
                     {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("pageIdx", page->pageIdx)});
      finish();
      continue;
    }
    Result<uint64_t> off = AcquirePageForCloneWrite(cntr);
    if (!off.ok()) {
      logs::LogErrorWithMsg("AcquirePageForCloneWrite failed",
                            {Int("pageNum", pageNum), Int("CntrID", cntr ? cntr->CntrID : 0),
                             Uint("cntrOffset", 0), logs::Err(off.error())});
      recordSnapPageError(item.handle, off.error());
      finish();
      continue;
    }
    Error werr = page->ReadToCntr(cntr->File, static_cast<int64_t>(*off));
    logs::LogDebug(logs::TrFsSnap, "Write to clone cntr",
                   {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("CntrID", cntr->CntrID),
                    Uint("cntrOffset", *off), logs::Err(werr)});
    if (werr) {
      logs::LogErrorWithMsg("Write to cntr failed. Releasing snap page",
                            {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("CntrID", cntr->CntrID),
                             Uint("cntrOffset", *off), logs::Err(werr)});
      // Nothing of the page is in the slot: it is free again.
      cntr->ReleasePage(*off);
      recordSnapPageError(item.handle, werr);
      finish();
      continue;
    }
    const db::SnapPage row{pageNum, cntr->CntrID, *off, item.lsn};
    {
      // A shrink past the page while it was written took it back: the
      // check, the row and the undocking are one step beside the cut.
      std::unique_lock l(ip.m);
      if (ip.cutPages.contains(page)) {
        cntr->ReleasePage(*off);
        logs::LogDebug(logs::TrFsSnapDetail, "snap_page_cut_before_store",
                       {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Uint("lsn", item.lsn)});
      } else {
        storeSnapPage(hooks_.recordContainers(), *item.mount, ip, item.inodeID, row);
        logs::LogDebug(logs::TrFsSnapDetail, "snap_page_after_write",
                       {Uint("inodeID", item.inodeID), Int("pageNum", pageNum), Int("CntrID", row.CntrID),
                        Uint("cntrOffset", row.CntrOffset), Uint("lsn", row.SnapWriteLsn)});
        ++unsynced;
      }
      undockLocked(ip, page, pageNum);
    }
    giveBack();
  }
  if (cntr) (void)cntr->Release(false);
}

void ClonePageStore::stopSnapPageWriters() {
  snapPageWriters.Stop();
  // A queued item owns its page's reference.
  if (snapPageWriteCh) {
    snapPageWriteCh->Close();
    for (SnapPageWriterItem item; snapPageWriteCh->TryPop(item) == sync::QueueStatus::Ok;)
      if (item.page) item.page->RefCountDec();
  }
}

// ---- reading stored pages back

Result<size_t> ClonePageStore::readSnapPageData(const db::SnapPage& row, std::span<std::byte> out) {
  std::string path;
  Result<int> fd = openCloneContainer(hooks_.recordContainers(), row.CntrID, &path);
  if (!fd.ok()) return fd.error();
  Result<size_t> n = preadAll(*fd, out, row.CntrOffset);
  ::close(*fd);
  if (n.ok()) std::fill(out.begin() + static_cast<std::ptrdiff_t>(*n), out.end(), std::byte{0});
  return n;
}

Result<std::string> ClonePageStore::readCloneExtAttrs(uint64_t snapMountInodeID, uint64_t inodeID, uint32_t size) {
  const size_t pageSize = static_cast<size_t>(std::max<int64_t>(hooks_.recordOptions()->ClonePageSize.load(), 1));
  std::string buf(size, '\0');
  openCloneCntr cntr(hooks_.recordContainers());
  size_t done = 0;
  for (int64_t pageNum = -1; done < buf.size(); --pageNum) {
    Result<db::SnapPage> row = snapPageGetFast(snapMountInodeID, inodeID, pageNum);
    if (!row.ok()) return row.error();
    std::string path;
    Result<int> fd = cntr.file(row->CntrID, &path);
    if (!fd.ok()) {
      if (fd.error().Is<TempCntrNotExistsError>())
        return errors::Errorf("clone Container not exists cntrId {}", row->CntrID);
      return errors::Errorf("failed to open clone Container file cntrId={}, path={}, err={}", row->CntrID, path,
                            fd.error().Message());
    }
    const size_t n = std::min(buf.size() - done, pageSize);
    Result<size_t> got = preadAll(*fd, {reinterpret_cast<std::byte*>(buf.data() + done), n}, row->CntrOffset);
    if (!got.ok())
      return errors::Errorf("clone Container read failed not exists cntrId={}, offset={}, err={}", row->CntrID,
                            row->CntrOffset, got.error().Message());
    if (*got < n) return fuse::Errno(EIO);
    done += n;
  }
  return buf;
}

void ClonePageStore::DumpSnapPageInfo() {
  JorvOptions* const options = hooks_.recordOptions();
  struct clearFlag {
    JorvOptions* options;
    ~clearFlag() { options->SnapPageDumpInProgress.exchange(0); }
  } guard{options};
  std::vector<std::byte> buf(static_cast<size_t>(std::max<int64_t>(options->DataPageSize.load(), 1)));
  openCloneCntr cntr(hooks_.recordContainers());
  std::unique_lock l(snapMountPageMapMutex);
  for (const auto& [mountID, mp] : snapMountPageMap) {
    std::shared_lock ml(mp->m);
    for (const auto& [inodeID, ip] : mp->inodePageMap) {
      for (SnapPageRegion& region : ip->pageRegionArr) {
        // Under the region's lock: writers record rows beside the dump.
        std::shared_lock rl(region.m);
        for (const auto& [pageNum, row] : region.snapPageMap) {
          std::string path;
          Result<int> fd = cntr.file(row.CntrID, &path);
          if (!fd.ok()) return;
          Result<size_t> n = preadAll(*fd, buf, row.CntrOffset);
          if (!n.ok() || *n < buf.size()) {
            Error e = n.ok() ? errors::New("short read") : n.error();
            logs::LogErrorWithMsg("error reading clone container",
                                  {Uint("inodeID", inodeID), Int("pageNum", pageNum), Int("cntrid", row.CntrID),
                                   Uint("offset", row.CntrOffset), logs::Err(e)});
            return;
          }
          logs::LogDebug(logs::TrFsSnapDetail, "SnapPage_Dump",
                         {Uint("inodeID", inodeID), Int("pageNum", pageNum),
                          logs::String("pageXxhash", ::jorv::util::HexEncodeUpper(xxHashPageData(buf)))});
        }
      }
    }
  }
}

Result<std::pair<std::string, std::string>> ClonePageStore::DumpSnapPageContent(uint64_t snapMountInodeID,
                                                                              uint64_t inodeID, int64_t pageNum) {
  Result<db::SnapPage> row = snapPageGetFast(snapMountInodeID, inodeID, pageNum);
  if (!row.ok()) {
    logs::LogError(row.error());
    return errors::Errorf("snappage {} not found {}", pageNum, row.error().Message());
  }
  std::string path;
  Result<int> fd = openCloneContainer(hooks_.recordContainers(), row->CntrID, &path);
  if (!fd.ok()) {
    if (fd.error().Is<TempCntrNotExistsError>())
      return errors::Errorf("clone cntrid {} not found {}", row->CntrID, fd.error().Message());
    return errors::Errorf("clone cntrid {} cant open {}", row->CntrID, fd.error().Message());
  }
  const int64_t dataPage = hooks_.recordOptions()->DataPageSize.load();
  std::vector<std::byte> buf(static_cast<size_t>(std::max<int64_t>(dataPage, 1)));
  Result<size_t> n = preadAll(*fd, buf, row->CntrOffset);
  ::close(*fd);
  if (!n.ok() || *n < buf.size()) {
    Error e = n.ok() ? errors::New("short read") : n.error();
    logs::LogErrorWithMsg("error reading clone container",
                          {Uint("inodeID", inodeID), Int("pageNum", pageNum), Int("cntrid", row->CntrID),
                           Uint("offset", row->CntrOffset), logs::Err(e)});
    return errors::Errorf("clone cntrid {} read fail at offset {} with err {}", row->CntrID, row->CntrOffset,
                          e.Message());
  }
  std::string hash = ::jorv::util::HexEncodeUpper(xxHashPageData(buf));
  std::string data = ::jorv::util::HexEncodeUpper(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  logs::LogDebug(logs::TrFsSnapDetail, "SnapPageContent_Dump",
                 {Uint("inodeID", inodeID), Int("pageNum", pageNum), logs::String("xxHash", hash),
                  logs::String("data", data)});
  return std::pair{std::move(hash), std::move(data)};
}

}  // namespace jorv::mountagent::jorv
