// The page fill of reads, read-ahead and the handle's page lookup.
#include "mount-agent/jorv/pages/page_retrieve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "api/pctx/whereami.h"
#include "api/proto_errors.h"
#include "api/retrieve.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "lz4/block.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "mount-agent/jorv/pages/page_stack.h"

namespace jorv::mountagent::jorv {

namespace {

// Step in which a page's bytes are handed over: makePage gives at most this much to
// createPrefilledPage and writes the rest in pieces of the same size. A page of 2.5 MiB is thus
// made from 1 MiB, followed by writes of 1 MiB and 0.5 MiB.
constexpr size_t kZeroPageSize = 1 << 20;

// What one call holds and gives back on every way out.
struct fillState {
  PageStack& stack;
  PageFillHooks& fs;  // the file system above the page stack
  Handle& h;
  inodeInfo& info;
  const Context& ctx;
  prefillTarget target;
  // P is the page size and S the file size to fill from. With P 4096 and S 10000, N is 3 and L is
  // 1808; when S is a multiple of P, L is P and not 0.
  int64_t P = 0;
  uint64_t S = 0;
  int64_t N = 0;   // pages 0 .. N - 1 exist
  int64_t L = 0;   // bytes of page N - 1
  uint64_t end = 0;  // offset + length of the request
  pageMap result;
  std::vector<int32_t> heldMbLocks;
  std::optional<api::SessionPtr> session;
  Error finalErr;
  uint64_t* raGivenBack = nullptr;
  bool readAhead = false;

  fillState(PageStack& s, Handle& hd, const Context& c) : stack(s), fs(s.hooks()), h(hd), info(*hd.Inode), ctx(c) {}
  ~fillState() {
    for (auto& [n, p] : result) p->RefCountDec();
    for (int32_t seq : heldMbLocks) fs.unlockUploadCacheMb(info.ID, seq);
    if (session && *session) fs.recordSessions()->RecycleWithErr(fs.recordContext(), std::move(*session), finalErr);
  }
  // Only the last page of the file can be shorter than P, so the lengths of ranges and pages are
  // taken from here.
  int64_t pageLen(int64_t n) const { return n == N - 1 ? L : P; }
  uint64_t snapMountID() const { return info.Filespace.SnapMount ? snapMountOf(info.Filespace)->InodeID : 0; }
  bool isClone() const { return info.Filespace.SnapMount != nullptr; }
};

// Lays the handle's own written bytes of page n over a page the fill made
// from another source (the handle's page ends before the request does).
void overlayHandlePage(fillState& st, int64_t n, ioPage& page) {
  std::shared_lock<std::shared_mutex> l(st.h.pageMapMutex);
  auto it = st.h.pageMap.find(n);
  if (it == st.h.pageMap.end() || it->second == nullptr) return;
  ioPage* hp = it->second;
  // The check fails when the record was freed or now belongs to another inode or page; its bytes
  // must then not be copied. On success the reference keeps the record from being reissued during
  // the copy.
  if (!hp->RefCountIncrWithCheck(st.info.ID, n)) return;
  hp->ReadToPage(page, hp->MaxOffsetWritten);
  hp->RefCountDec();
}

// The overlay comes last, so that the handle's own written bytes win over data from a container,
// the journal, the server or a run of zeros. data must stay valid until the return, and maxOffset
// is passed on as the page's valid length.
ioPage* makePage(fillState& st, int64_t n, std::span<const std::byte> data, int64_t maxOffset) {
  ioPage* p = st.stack.createPrefilledPage(st.ctx, st.target, data.first(std::min(data.size(), kZeroPageSize)),
                                           maxOffset, n, false);
  for (size_t at = kZeroPageSize; at < data.size(); at += kZeroPageSize) {
    p->WriteAt(static_cast<int64_t>(at), data.subspan(at, std::min(kZeroPageSize, data.size() - at)));
  }
  overlayHandlePage(st, n, *p);
  return p;
}

void zeroPages(fillState& st, const ObjectRange& r) {
  for (int64_t k = 0; k < r.NumPages; ++k) {
    const int64_t n = r.StartPage + k;
    const int64_t len = st.pageLen(n);
    std::vector<std::byte> big;
    std::span<const std::byte> z = zeroRun();
    // A page longer than the shared run of zeros needs a buffer of its own; z points into big,
    // which therefore lives until makePage is done.
    if (static_cast<size_t>(len) > z.size()) {
      big.assign(static_cast<size_t>(len), std::byte{0});
      z = big;
    }
    st.result[n] = makePage(st, n, z.first(static_cast<size_t>(len)), len);
  }
}

// Undoes what was set aside for one read-ahead page that need not be fetched. The share is counted
// in data pages: a page of 1 MiB over data pages of 4096 bytes gives back 256. The sum in
// raGivenBack tells the caller what has been released already, so that it is not released twice.
void giveBackReadAhead(fillState& st, inodeInfo& info, const std::string& key) {
  const auto share = static_cast<uint64_t>(st.P / st.fs.recordOptions()->DataPageSize.load());
  st.stack.releaseReadAheadPages(share);
  if (st.raGivenBack) *st.raGivenBack += share;
  st.stack.UnregisterReadAheadPageKey(info, key);
}

Error needSession(fillState& st);

// The megablock id of seq from the inode's list (fetched when it has none,
// on the fill's session, which the fill keeps for the bytes).
Result<std::optional<uint64_t>> mbLookup(fillState& st, int32_t seq, bool refresh) {
  std::shared_ptr<api::MbList> list = std::atomic_load(&st.info.MbList);
  if (!list || refresh) {
    if (Error e = needSession(st)) return e;
    // Taken before the query goes out and handed to the install with the answer, so that it covers
    // the whole time the query was under way. Taken afterwards it would miss changes made
    // meanwhile.
    const uint64_t since = mbListReadBegins();
    auto [fresh, err] = st.fs.queryMbForObjWithLock(st.fs.recordContext(), &**st.session, st.info.Filespace.ID,
                                                    st.info.Filespace.SnapID, st.info.ID, st.info.ObjID, true);
    if (err) {
      if (refresh) logs::LogErrorWithMsg("queryMbForObj", {logs::Err(err), logs::Int("mbSeq", seq)});
      return err;
    }
    installMbList(st.info, fresh, since);
    list = fresh;
  }
  return list->Get(seq);
}

// The pages of range r from its bytes.
void makeRangePages(fillState& st, const ObjectRange& r, std::span<const std::byte> data) {
  for (int64_t k = 0; k < r.NumPages; ++k) {
    const int64_t n = r.StartPage + k;
    const size_t from = static_cast<size_t>(k * st.P);
    const size_t len = static_cast<size_t>(std::min<uint64_t>(st.pageLen(n), r.Length - from));
    st.result[n] = makePage(st, n, data.subspan(from, len), static_cast<int64_t>(len));
  }
}

// Borrows the fill's session on first use.
Error needSession(fillState& st) {
  if (st.session) return {};
  Result<api::SessionPtr> s = st.fs.recordSessions()->Session(st.fs.recordContext());
  if (!s.ok()) {
    logs::LogErrorWithMsg("error acquiring session", {logs::Err(s.error())});
    return s.error();
  }
  st.session = std::move(*s);
  return {};
}

// A megablock whose list entry is 0 is held locally. Under its shared
// upload-cache lock (kept to the end of the fill, so no batch can finish
// it meanwhile) it is read from its committed recon order while its row
// is queued; once the row is gone its server id is looked up afresh.
// Result: 0 when the bytes were read locally into buf, else the server id.
Result<uint64_t> readQueuedMegablock(fillState& st, int32_t seq, uint64_t mbOffset, uint64_t length,
                                     std::vector<std::byte>& buf) {
  // A fill can come back to the same megablock, as pages found elsewhere split it into several
  // ranges. The lock is then held already and must be neither taken nor recorded twice, since the
  // destructor unlocks once per entry.
  if (std::find(st.heldMbLocks.begin(), st.heldMbLocks.end(), seq) == st.heldMbLocks.end()) {
    // An upload batch that waits for this megablock goes first.
    st.fs.waitUploadTurn(st.info.ID, seq);
    if (!st.fs.lockUploadCacheReadMb(st.info.ID, seq,
                                     GetRegisteredLocation(lockUploadCacheReadMb_RetrieveAndCacheObjectPages)))
      return fuse::Errno(EIO);
    st.heldMbLocks.push_back(seq);
  }
  // The list is read again now that the lock is held: an upload may have finished while this call
  // waited for its turn, and the entry then carries a server id that can be used at once.
  std::shared_ptr<api::MbList> list = std::atomic_load(&st.info.MbList);
  if (std::optional<uint64_t> id = list ? list->Get(seq) : std::nullopt; id && *id != 0) return *id;
  Result<db::DbUploadInode> row = st.fs.queuedMegablockRow(st.info.Filespace.ID, st.info.ID, seq);
  if (row.ok()) {
    logs::LogDebug(logs::TrFsRead, "megablock read from the journal",
                   {logs::Uint("InodeID", st.info.ID), logs::Int("mbSeq", seq)});
    if (Error e = needSession(st)) return e;
    if (Error e = st.fs.readLocalMegablockRange(**st.session, st.info, seq, mbOffset, length, buf)) return e;
    return uint64_t{0};
  }
  // Only a missing row means that the megablock has left the queue. Another database error says
  // nothing about where the bytes are, so it ends the fill.
  if (!db::IsNotFound(row.error())) {
    logs::LogErrorWithMsg(fmt::format("error querying journal for inodeID {}: {}", st.info.ID, row.error().Message()));
    return row.error();
  }
  Result<std::optional<uint64_t>> id = mbLookup(st, seq, true);
  if (!id.ok()) return id.error();
  // With the row gone and the list fresh, an absent entry or one that is still 0 leaves no source
  // for the bytes. This is an error and not a page of zeros, which would pass lost data off as a
  // hole.
  if (!*id || **id == 0) {
    logs::LogErrorWithMsg("", {logs::Err(ErrMissingMegablock), logs::Int("mbSeq", seq)});
    return ErrMissingMegablock;
  }
  logs::LogDebug(logs::TrFsRead, "found megablock on server",
                 {logs::Uint("InodeID", st.info.ID), logs::Int("mbSeq", seq), logs::Uint("mbID", **id)});
  return **id;
}

// The pages of range r written as the server's bytes arrive, so no copy of
// the range is put together first. Pages not handed to the result by
// finish go back to their pool.
class rangePages {
 public:
  rangePages(fillState& st, const ObjectRange& r) : st_(st), r_(r), pages_(static_cast<size_t>(r.NumPages)) {}
  ~rangePages() {
    for (ioPage* p : pages_)
      if (p) p->RefCountDec();
  }
  rangePages(const rangePages&) = delete;
  rangePages& operator=(const rangePages&) = delete;

  // Bytes [at, at + data.size()) of the range.
  void write(uint64_t at, std::span<const std::byte> data) {
    const uint64_t P = static_cast<uint64_t>(st_.P);
    // A piece may start and end anywhere, so it is split at page borders. With P 4096, 200 bytes
    // at 4000 put 96 bytes at the end of page 0 and 104 at the start of page 1.
    while (!data.empty()) {
      const auto k = static_cast<int64_t>(at / P);
      const uint64_t in = at % P;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), P - in));
      page(k)->WriteAt(static_cast<int64_t>(in), data.first(n));
      data = data.subspan(n);
      at += n;
    }
  }
  // Every page of the range into the result; what the server did not send
  // (past a size cut) reads as zeros.
  void finish(uint64_t got) {
    for (int64_t k = 0; k < r_.NumPages; ++k) {
      const int64_t n = r_.StartPage + k;
      const auto from = static_cast<uint64_t>(k * st_.P);
      const auto len = static_cast<int64_t>(std::min<uint64_t>(st_.pageLen(n), r_.Length - from));
      ioPage* p = page(k);
      // Bytes of this page that arrived. With P 4096 and got 5000, page 0 has 4096 and page 1 has
      // 904, so page 1 is zeroed from 904 on; a page wholly past got is zeroed from 0.
      const int64_t have = got > from ? static_cast<int64_t>(std::min<uint64_t>(got - from, len)) : 0;
      if (have < len) p->ZeroRange(have, len);
      // After the zeroing, or the handle's bytes in the tail would be wiped.
      overlayHandlePage(st_, n, *p);
      // The reference moves to the result. Left here as well, it would be dropped a second time by
      // the destructor.
      pages_[static_cast<size_t>(k)] = nullptr;
      st_.result[n] = p;
    }
  }

 private:
  // Makes page k on first use, without data. Its length is declared in full before the bytes
  // arrive, so finish has to zero whatever was not written. Read-ahead takes its pages through a
  // call of its own, which gets no context.
  ioPage* page(int64_t k) {
    ioPage*& p = pages_[static_cast<size_t>(k)];
    if (!p) {
      const int64_t n = r_.StartPage + k;
      const auto len = static_cast<int64_t>(std::min<uint64_t>(st_.pageLen(n), r_.Length - static_cast<uint64_t>(k * st_.P)));
      p = st_.readAhead ? st_.stack.newReadAheadFillPage(st_.target, len, n)
                        : st_.stack.createPrefilledPage(st_.ctx, st_.target, {}, len, n, false);
    }
    return p;
  }
  fillState& st_;
  const ObjectRange& r_;
  std::vector<ioPage*> pages_;
};

// Fills one range that lies within a single megablock; the caller splits ranges at megablock ends,
// so the first page determines seq for all of them. If P were 1 MiB and a megablock 64 MiB, page
// 70 would give M 64, seq 1 and an offset of 6 MiB in the megablock.
Error fetchRange(fillState& st, ObjectRange& r, std::vector<std::byte>& buf) {
  const int64_t M = static_cast<int64_t>(st.fs.megablockBytes()) / st.P;
  const int32_t seq = static_cast<int32_t>(r.StartPage / M);
  Result<std::optional<uint64_t>> found = mbLookup(st, seq, false);
  if (!found.ok()) return found.error();
  if (!*found) {
    logs::LogDebug(logs::TrFsPage, "MbSeq is missing, returning empty pages",
                   {logs::Uint("InodeID", st.info.ID), logs::Int("mbSeq", seq)});
    zeroPages(st, r);
    return {};
  }
  uint64_t mbID = **found;
  const uint64_t mbOffset = r.Offset - static_cast<uint64_t>(seq) * st.fs.megablockBytes();
  // A size change made the stored bytes from its cut on stale: they read as
  // zeros, and only what lies before the cut is asked for.
  const uint64_t stale = !st.isClone()                          ? st.fs.staleFrom(st.info, r.Offset)
                         : st.stack.clonePages.serverStaleFrom ? st.stack.clonePages.serverStaleFrom(st.info)
                                                               : UINT64_MAX;
  if (stale <= r.Offset) {
    zeroPages(st, r);
    return {};
  }
  // For a range at 0 of 8192 bytes with the cut at 5000, 5000 bytes are asked for and the other
  // 3192 become zeros. The test above guarantees that the difference is above 0.
  const uint64_t want = std::min<uint64_t>(r.Length, stale - r.Offset);
  // makeRangePages slices r.Length bytes out of buf, while the local read is asked for want bytes
  // only.
  auto fillTail = [&] { buf.resize(r.Length, std::byte{0}); };
  if (mbID == 0) {
    Result<uint64_t> id = readQueuedMegablock(st, seq, mbOffset, want, buf);
    if (!id.ok()) return id.error();
    if (*id == 0) {
      fillTail();
      makeRangePages(st, r, buf);
      return {};
    }
    mbID = *id;
  }
  api::StrivelClient::Credential cred = st.fs.recordClient()->ReadCredential();
  st.fs.recordClient()->CompleteCredentialUse();
  api::Object obj;
  obj.ObjectName = {"/jorv", std::to_string(st.info.ID)};
  obj.Filespace = st.info.Filespace;
  obj.Range.Offset = mbOffset;
  obj.Range.Length = want;
  obj.User = cred.node;
  // A range that reaches the described size goes to the stored object's
  // end. The stored version can be longer than the file is now (a shrink
  // not stored again yet): only a whole megablock's end is its end.
  obj.Size = st.fs.megablockBytes();
  obj.ObjectID = mbID;
  if (Error e = needSession(st)) return e;
  // Declared before the retrieval so that every return below, including the one that answers with
  // zero pages, gives back pages made for bytes that had already arrived.
  rangePages made(st, r);
  uint64_t got = 0;
  Error err = api::RetrieveByObjID(**st.session, st.ctx, obj, mbID, true, [&](api::ByteView b) -> Error {
    // got never exceeds want, so the subtraction cannot wrap. The check also keeps write from
    // indexing past the pages of the range.
    if (b.size() > want - got) return errors::New("the server sent more than the range");
    made.write(got, std::as_bytes(std::span(b.data(), b.size())));
    got += b.size();
    return {};
  });
  // A transfer that ends early without an error still fails the fill; otherwise finish would turn
  // the lacking bytes into zeros unnoticed.
  if (!err && got != want)
    err = Error::Make<api::IOAmountDiscrepancy>(api::pctx::WhereAmI(), static_cast<int64_t>(want),
                                                 static_cast<int64_t>(got));
  if (err) {
    const auto* abort = err.As<api::AbortError>();
    // For a clone, an offset or length the server rejects means that the stored object does not
    // reach this far, which reads as a hole. For other files the same answer is an error.
    if (st.isClone() && abort &&
        (abort->AbortReason == api::AbortInvalidOffset || abort->AbortReason == api::AbortInvalidLength)) {
      logs::LogDebug(logs::TrFsPage, "Range is not found on server, returning empty pages",
                     {logs::Uint("InodeID", st.info.ID), logs::Int("mbSeq", seq)});
      zeroPages(st, r);
      return {};
    }
    logs::LogErrorWithMsg("Failed to retrieve object by id",
                          {logs::Err(err), logs::Uint("inodeID", st.info.ID), logs::Int("mbSeq", seq),
                           logs::Uint("mbjId", mbID), logs::Uint("mbOffset", mbOffset),
                           logs::Uint("lengthToUse", want), logs::Uint("requestedOffset", r.Offset),
                           logs::Uint("requestedLength", r.Length)});
    return err;
  }
  logs::LogDebug(logs::TrFsPage, "bytes retrieved",
                 {logs::Uint("InodeID", st.info.ID), logs::Int("mbSeq", seq), logs::Uint("bytes", got)});
  made.finish(got);
  return {};
}

// Rows should come grouped by CntrID: a container is opened when the id changes and stays open for
// the rows after it, so unsorted rows would work but reopen files again and again.
Error readClonePages(fillState& st, const std::vector<db::SnapPage>& rows) {
  std::vector<std::byte> buf(static_cast<size_t>(st.P));
  int fd = -1;
  int64_t openID = -1;
  // Refers to fd itself, so it closes whichever container is open at the return. That is why fd is
  // set to -1 after the close in the loop: an early return must not close the number twice.
  struct closer {
    int& fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } c{fd};
  for (const db::SnapPage& row : rows) {
    if (row.CntrID != openID) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      std::string path;
      if (ContainerPool* pool = st.fs.recordContainers()) {
        // The mutex covers only the lookup and the copy of the path, not the open and the reads.
        // Without a pool, or with an unknown id, path stays empty and the fill fails.
        std::lock_guard<std::mutex> g(pool->cloneMutex);
        auto it = pool->cloneCntrsByID.find(static_cast<int32_t>(row.CntrID));
        if (it != pool->cloneCntrsByID.end()) path = it->second->Path;
      }
      if (path.empty()) {
        logs::LogErrorWithMsg("", {logs::Err(ErrTempCntrNotExists), logs::Int("cntrid", row.CntrID)});
        return ErrTempCntrNotExists;
      }
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        logs::LogErrorWithMsg("error opening clone container file",
                              {logs::Int("cntrid", row.CntrID), logs::String("path", path),
                               logs::Err(fuse::Errno(errno))});
        return fuse::Errno(EIO);
      }
      openID = row.CntrID;
    }
    // The last page ends at the file size: with P 4096 and S 10000, page 2 reads 1808 bytes.
    const int64_t toRead = std::min<int64_t>(static_cast<int64_t>(st.S) - row.PageNum * st.P, st.P);
    int64_t got = 0;
    while (got < toRead) {
      ssize_t n = ::pread(fd, buf.data() + got, static_cast<size_t>(toRead - got),
                          static_cast<off_t>(row.CntrOffset + static_cast<uint64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error e = fuse::Errno(errno);
        logs::LogErrorWithMsg("error reading clone container",
                              {logs::Uint("inodeID", st.info.ID), logs::Uint("h.HandleID", st.h.HandleID),
                               logs::Uint("h.ObjSizeRtrv", st.S), logs::Int("bytesToRead", toRead),
                               logs::Int("cntrid", row.CntrID), logs::Uint("offset", row.CntrOffset), logs::Err(e)});
        return e;
      }
      if (n == 0) break;  // the file ends early: zeros after its end
      got += n;
    }
    // buf is reused from row to row, so a short read would otherwise show bytes of the previous
    // page.
    std::fill(buf.begin() + got, buf.begin() + toRead, std::byte{0});
    st.result[row.PageNum] = makePage(st, row.PageNum, std::span<const std::byte>(buf).first(toRead), toRead);
  }
  return {};
}

}  // namespace

// Needs pages sorted by CntrID. Returns the first place whose id is not below cntrID, or the size
// if there is none: for 3, 5, 5 a search for 5 gives 1. Inserting there puts a new row ahead of
// its equals.
size_t SortPagesByCntr::Search(int64_t cntrID) const {
  auto it = std::lower_bound(pages.begin(), pages.end(), cntrID,
                             [](const db::SnapPage* p, int64_t v) { return p->CntrID < v; });
  return static_cast<size_t>(it - pages.begin());
}

// Sorts the pages of the request by source first, under the attribute lock, and reads containers
// and megablocks only after releasing it. Each returned page carries a reference that the caller
// must drop. Offset and length both 0 mean the whole file. With readAhead, pages already on the
// handle or in the cache are left out of the result and their share is given back.
Result<pageMap> PageStack::retrieveAndCacheObjectPages(const Context& ctx, Handle& h, uint64_t offset,
                                                        uint64_t length, bool readAhead, uint64_t sizeToRetrieve,
                                                        uint64_t* raGivenBack, bool shareCachePages) {
  inodeInfo& info = *h.Inode;
  std::shared_lock<std::shared_mutex> attr(info.attrMutex);
  fillState st(*this, h, ctx);
  st.raGivenBack = raGivenBack;
  st.readAhead = readAhead;
  st.P = info.PageSize;
  st.S = sizeToRetrieve;
  if (st.P <= 0) return errors::Errorf("inode {} has no page size", info.ID);
  st.N = static_cast<int64_t>((st.S + static_cast<uint64_t>(st.P) - 1) / static_cast<uint64_t>(st.P));
  st.L = st.S % static_cast<uint64_t>(st.P) ? static_cast<int64_t>(st.S % static_cast<uint64_t>(st.P)) : st.P;
  st.end = offset + length;
  st.target = prefillTarget{&h, info.ID, st.snapMountID(), &h.pageMapMutex, &h.pageMap};
  logs::Entry(logs::TrFsPage, {logs::Uint("HandleID", h.HandleID), logs::Uint("InodeID", info.ID),
                                         logs::Uint("offset", offset), logs::Uint("length", length)});
  if (st.N == 0 || (offset >= st.S && !(offset == 0 && length == 0))) return pageMap{};
  int64_t first = 0, last = st.N - 1;
  if (offset != 0 || length != 0) {
    first = static_cast<int64_t>(offset / static_cast<uint64_t>(st.P));
    // Rounds the end up to whole pages. With P 4096, 200 bytes at 4000 end at 4200, so the pages
    // are 0 and 1; a request ending exactly at 4096 touches page 0 only.
    const int64_t lastTouched =
        static_cast<int64_t>((st.end + static_cast<uint64_t>(st.P) - 1) / static_cast<uint64_t>(st.P)) - 1;
    last = std::min(last, lastTouched);
  } else {
    // The handle-page test below compares against the end of the request, which for the whole file
    // is its size.
    st.end = st.S;
  }
  const uint64_t mbSize = hooks_.megablockBytes();
  const int64_t M = static_cast<int64_t>(mbSize) / st.P;
  const uint64_t smID = st.snapMountID();
  std::vector<ObjectRange> ranges;
  ObjectRange cur;
  // Called whenever a page is served from elsewhere, so that the pages of a range stay contiguous.
  // With nothing collected it adds no range.
  auto closeRange = [&] {
    if (cur.NumPages > 0) ranges.push_back(std::move(cur));
    cur = ObjectRange{};
  };
  std::vector<db::SnapPage> stored;        // in insertion order
  std::vector<const db::SnapPage*> order;  // ascending CntrID, newest first among equals
  stored.reserve(static_cast<size_t>(last - first + 1));

  for (int64_t n = first; n <= last; ++n) {
    const std::string key = getInodePageKey(info.ID, n, smID);
    if (readAhead) RegisterReadAheadPageKey(info, key);
    // 1. The handle's own page.
    bool settled = false, usedHandle = false, onHandle = false;
    {
      std::shared_lock<std::shared_mutex> l(h.pageMapMutex);
      auto it = h.pageMap.find(n);
      if (it != h.pageMap.end() && it->second != nullptr) {
        ioPage* hp = it->second;
        onHandle = true;
        // A partly written page serves only requests that end within its written bytes. With P
        // 4096 and 1000 bytes written, page 2 is enough up to offset 9192. Beyond that the page is
        // built from another source and the handle's bytes are laid over it. A clone's handle page
        // is taken as it is.
        const bool usable = st.isClone() || hp->MaxOffsetWritten == st.P ||
                            st.end <= static_cast<uint64_t>(n * st.P + hp->MaxOffsetWritten);
        if (usable) {
          if (readAhead) {
            giveBackReadAhead(st, info, key);
            settled = true;
          } else if (hp->RefCountIncrWithCheck(info.ID, n)) {
            st.result[n] = hp;
            settled = usedHandle = true;
          }
        }
      }
    }
    if (settled) {
      if (usedHandle) logs::LogDebug(logs::TrFsPage, "page found on handle", {logs::Int("page", n)});
      closeRange();
      continue;
    }
    // 2. The read-ahead cache.
    if (ioPage* cp = raCache ? raCache->GetPage(n, key) : nullptr) {
      // The record may have been reissued since it was cached. Without a valid reference the page
      // is not used and the next sources are tried.
      const bool ref = cp->RefCountIncrWithCheck(info.ID, n);
      if (readAhead) {
        giveBackReadAhead(st, info, key);
        if (ref) cp->RefCountDec();
      } else if (ref && shareCachePages && !onHandle && cp->MaxOffsetWritten == st.pageLen(n)) {
        st.result[n] = cp;  // marked as from the cache when it was cached
      } else if (ref) {
        // The file may have grown past a page cached as its last.
        ioPage* copy = createPrefilledPageCopy(ctx, st.target, *cp, st.pageLen(n), n, false);
        copy->CopiedFromReadAheadCache = true;
        st.result[n] = copy;
        cp->RefCountDec();
      }
      if (ref) {
        closeRange();
        continue;
      }
    }
    // 3. Clone pages.
    if (st.isClone()) {
      if (clonePages.dockedPage) {
        if (ioPage* dp = clonePages.dockedPage(info, n)) {
          st.result[n] = createPrefilledPageCopy(ctx, st.target, *dp, st.pageLen(n), n, false);
          // dockedPage returns the page with a reference, which is needed only until the copy is
          // made.
          dp->RefCountDec();
          logs::LogDebug(logs::TrFsSnap, "docked clone page", {logs::Int("page", n)});
          closeRange();
          continue;
        }
      }
      if (clonePages.storedPage) {
        Result<db::SnapPage> row = clonePages.storedPage(info, n);
        if (row.ok()) {
          // Only the row is noted now. The container is read after the attribute lock is released.
          stored.push_back(*row);
          logs::LogDebug(logs::TrFsSnap, "stored clone page",
                         {logs::Int("page", n), logs::Int("cntrid", row->CntrID)});
          closeRange();
          continue;
        }
        if (!db::IsNotFound(row.error())) {
          logs::LogErrorWithMsg("SnapPageGet failed",
                                {logs::Uint("inodeID", info.ID), logs::Int("page", n), logs::Err(row.error())});
          return row.error();
        }
      }
    }
    // 4. A range of the megablock.
    if (cur.NumPages == 0) {
      cur.StartPage = n;
      cur.Offset = static_cast<uint64_t>(n * st.P);
    }
    cur.NumPages++;
    cur.Length += static_cast<uint64_t>(st.pageLen(n));
    // fetchRange derives one megablock from a range's first page, so a range must not run into the
    // next one. With M 64, page 63 closes its range and page 64 starts a new one.
    if ((n + 1) % M == 0) closeRange();
  }
  closeRange();
  // Not across the reads of containers, the journal and the server: an
  // attribute change would wait for them.
  attr.unlock();

  if (!stored.empty()) {
    // Reference the rows only once the vector no longer grows.
    for (const db::SnapPage& row : stored) {
      SortPagesByCntr s{order};
      // The rows' addresses stay valid because stored is complete by now. Searching before each
      // insertion keeps order sorted, which lets readClonePages open each container once.
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(s.Search(row.CntrID)), &row);
    }
    std::vector<db::SnapPage> rows;
    rows.reserve(order.size());
    for (const db::SnapPage* p : order) rows.push_back(*p);
    // Setting finalErr before the return lets the destructor recycle the session together with the
    // error.
    if (Error e = readClonePages(st, rows)) return st.finalErr = e;
  }
  if (!ranges.empty()) {
    std::vector<std::byte> buf;  // only a queued megablock's local bytes go through it
    for (ObjectRange& r : ranges) {
      if (Error e = fetchRange(st, r, buf)) return st.finalErr = e;
    }
  }
  pageMap out = std::move(st.result);
  // A moved-from map need not be empty. Clearing it ensures that the destructor drops no reference
  // that now belongs to the caller.
  st.result.clear();
  logs::Exit(logs::TrFsInit, {logs::Uint("InodeID", info.ID), logs::Uint("pages", out.size())});
  return out;
}

// Reads from the file's current position, so the caller must have placed it at the chunk. The
// compressed bytes are appended to compReader and decoded together with anything already there;
// success empties it for the next chunk, a failure does not. The decoded bytes are added to the
// end of finalDest.
Result<int64_t> decompressChunk(std::vector<uint8_t>& compReader, std::vector<uint8_t>& finalDest,
                                std::span<uint8_t> decompBuf, const db::CntrRange& r, int cntrFile) {
  size_t got = 0;
  const size_t base = compReader.size();
  compReader.resize(base + r.Length);
  while (got < r.Length) {
    ssize_t n = ::read(cntrFile, compReader.data() + base + got, r.Length - got);
    if (n < 0 && errno == EINTR) continue;
    // Unlike a clone container, a journal chunk may not end early: end of file is an error, since
    // a truncated block cannot be decoded. compReader is cut back to the bytes really read.
    if (n <= 0) {
      compReader.resize(base + got);
      Error cause = n < 0 ? fuse::Errno(errno) : errors::New("EOF");
      return errors::Wrap(cause, "journal read error");
    }
    got += static_cast<size_t>(n);
  }
  Result<size_t> dec = lz4::UncompressBlock(compReader, decompBuf);
  if (!dec.ok()) return errors::Wrap(dec.error(), "LZ4 decompression error");
  // The decoded size must equal the recorded one before that many bytes are copied from decompBuf;
  // a smaller result would leave old buffer contents in the copy.
  if (*dec != r.LogSize)
    return errors::Errorf("expected {} bytes from chunk decompression, got {}", r.LogSize, *dec);
  finalDest.insert(finalDest.end(), decompBuf.begin(), decompBuf.begin() + r.LogSize);
  compReader.clear();
  return static_cast<int64_t>(r.LogSize);
}

}  // namespace jorv::mountagent::jorv
