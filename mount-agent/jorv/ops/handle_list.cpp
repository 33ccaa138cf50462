// The handle list of the REST view. The handles are collected under the
// shared handleLock and encoded after it is released, each under its own
// locks: a list or map that an operation is changing is never read as it
// changes.
#include "mount-agent/jorv/ops/handle_list.h"

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/util/time.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/dedup/recon_order_download.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/namespace/lock_mgr.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {

namespace {

using Json = nlohmann::ordered_json;

// A default time_point is the clock's epoch, which would print as a date in 1970. It is printed as
// a default util::Time instead, and so is a real time that falls exactly on the epoch.
std::string timeText(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return util::Time().FormatRFC3339Nano();
  return util::Time::FromSys(t).FormatRFC3339Nano();
}

// An error has no public fields: an object when set, else null.
Json errJson(const Error& e) { return e ? Json::object() : Json(nullptr); }

// A missing list gives null and an empty one {}, so a reader can tell them apart. JSON keys are
// text, hence the decimal form: sequence 0 with id 77 becomes {"0":77}.
Json mbListJson(const std::shared_ptr<api::MbList>& l) {
  if (!l) return nullptr;
  Json j = Json::object();
  for (const auto& [seq, id] : l->Snapshot()) j[std::to_string(seq)] = id;
  return j;
}

// The caller holds the inode's attrMutex for reading.
Json inodeJson(const inodeInfo& i) {
  const auto& a = i.Attributes;
  // Read once, so that HL, LL and Parent all come from the same call even if a rename moves the
  // inode meanwhile.
  const inodePlace p = i.place();
  // nlohmann turns a braced list into an object when every element is a pair starting with a
  // string. One element of another shape would turn the whole list into an array.
  Json attrs = {{"Size", a.Size},           {"Nlink", a.Nlink},       {"Mode", a.Mode},
                {"Atime", timeText(a.Atime)}, {"Mtime", timeText(a.Mtime)}, {"Ctime", timeText(a.Ctime)},
                {"Crtime", timeText(a.Crtime)}, {"Uid", a.Uid},          {"Gid", a.Gid}};
  // Filespace.JSON() returns text, which is parsed again to nest as an object instead of an
  // escaped string. A parse failure throws and is caught in GetHandleListBytes.
  return {{"Attributes", std::move(attrs)},
          {"IsFilespace", i.IsFilespace},
          {"IsDir", i.IsDir},
          {"Filespace", Json::parse(i.Filespace.JSON())},
          {"HL", p.HL},
          {"LL", p.LL},
          {"Parent", p.Parent},
          {"Refcount", i.Refcount},
          {"ID", i.ID},
          {"PageSize", i.PageSize},
          {"ObjID", i.ObjID},
          {"ObjIDOld", i.ObjIDOld},
          {"MbList", mbListJson(i.MbList)},
          {"MbListOld", mbListJson(i.MbListOld)},
          {"ExtAttrSize", i.ExtAttrSize},
          {"ZeroTime", timeText(i.ZeroTime)},
          {"SnapPageLsn", i.SnapPageLsn.load()},
          {"SkipAsyncRoDownload", i.SkipAsyncRoDownload}};
}

Json pageJson(const ioPage& p) {
  return {{"size", p.size},
          {"Dirty", p.Dirty},
          {"MaxOffsetWritten", p.MaxOffsetWritten},
          {"InodeID", p.InodeID},
          {"PageNum", p.PageNum},
          {"IsReadAheadCachePage", p.IsReadAheadCachePage},
          {"CopiedFromReadAheadCache", p.CopiedFromReadAheadCache},
          {"RefCount", p.RefCount.load()},
          {"IsFreed", p.IsFreed.IsSet()},
          {"LastAccessTime", timeText(p.LastAccessTime)},
          {"WriteSeq", p.WriteSeq},
          {"LastWriteTime", timeText(p.LastWriteTime)}};
}

// Borrows the pointer. The fields are read with no lock taken here, so the call relies on the
// file-handle lock that the caller of rangesJson holds.
Json fingerprinterJson(const Fingerprinter* fp) {
  if (!fp) return nullptr;
  return {{"OverallOffset", fp->OverallOffset},
          {"BytesLeftInExtent", fp->BytesLeftInExtent},
          {"TotalBytes", fp->TotalBytes},
          {"MbSeq", fp->MbSeq},
          {"FpWaitComplete", fp->FpWaitComplete},
          {"FpInProgress", fp->FpInProgress},
          {"NextReleasedPageNum", fp->NextReleasedPageNum}};
}

// The caller holds the handle's file-handle lock.
Json rangesJson(const std::vector<std::shared_ptr<fingerprintRange>>& ranges) {
  Json j = Json::array();
  for (const auto& r : ranges) {
    // A null range still takes its place in the array, so positions in the output match indexes in
    // the vector.
    if (!r) {
      j.push_back(nullptr);
      continue;
    }
    Json pages = Json::object();
    // A null page keeps its number as a key with the value null.
    for (const auto& [num, p] : r->InusedPageMap) pages[std::to_string(num)] = p ? pageJson(*p) : Json(nullptr);
    j.push_back({{"Offset", r->Offset},
                 {"Length", r->Length.load()},
                 {"Fp", fingerprinterJson(r->Fp.get())},
                 {"Closing", r->Closing},
                 {"Closed", r->Closed.load()},
                 {"ClosedTime", timeText(r->ClosedTime)},
                 {"PageFreeDone", r->PageFreeDone.load()},
                 {"InusedPageMap", std::move(pages)},
                 {"Err", errJson(rangeError(*r))}});
  }
  return j;
}

Json handleJson(LockManager& locks, Handle& h) {
  // Stays null for a handle without an inode.
  Json inode = nullptr;
  if (h.Inode) {
    // Released at the end of this block, before the file-handle lock is requested, so the two are
    // not held together.
    std::shared_lock<std::shared_mutex> attr(h.Inode->attrMutex);
    inode = inodeJson(*h.Inode);
  }
  // Both stay null when the lock below cannot be had, whereas a handle without ranges shows [].
  // The rest of the handle is listed either way.
  Json ranges, rangesCache;
  {
    // The lock's key is the decimal handle id within the category LockCategoryFpRange, so other
    // handles' ranges are not blocked.
    LockRequest fhLock(locks, LockCategoryFpRange, std::to_string(h.HandleID), "GetHandleListBytes");
    if (fhLock.Lock()) {
      ranges = rangesJson(h.FpRanges);
      rangesCache = rangesJson(h.FpRangesCache);
      fhLock.Unlock();
    }
  }
  Json roDownloads = Json::object();
  {
    std::lock_guard<std::mutex> l(h.roDownloadMutex);
    for (const auto& [seq, req] : h.RoDownloadMap) {
      if (!req) {
        roDownloads[std::to_string(seq)] = nullptr;
        continue;
      }
      Json reqInode = nullptr;
      if (req->Inode) {
        // Taken while roDownloadMutex is held. Code that needs both must take them in this order,
        // or it can deadlock with the listing.
        std::shared_lock<std::shared_mutex> attr(req->Inode->attrMutex);
        reqInode = inodeJson(*req->Inode);
      }
      roDownloads[std::to_string(seq)] = {{"FsID", req->FsID},
                                          {"InodeID", req->InodeID},
                                          {"Inode", std::move(reqInode)},
                                          {"MbSeq", req->MbSeq},
                                          {"Err", errJson(req->Err)}};
    }
  }
  int32_t pageCount = 0;
  {
    // The count is atomic already; the shared hold makes the read wait for a thread that is
    // changing the page map under the exclusive lock.
    std::shared_lock<std::shared_mutex> l(h.pageMapMutex);
    pageCount = h.PageCount.load();
  }
  // The atomics are loaded one by one, after the blocks above have released their locks. The
  // result is therefore not one instant's picture: BytesWritten can be newer than the ranges shown
  // beside it. MbFlushSkipAccessDelay is written as a bare tick count without a unit.
  return {{"HandleID", h.HandleID},
          {"Inode", std::move(inode)},
          {"ObjSize", h.ObjSize.load()},
          {"ObjSizeOrg", h.ObjSizeOrg.load()},
          {"ObjSizeSaved", h.ObjSizeSaved.load()},
          {"ObjSizeRtrv", h.ObjSizeRtrv.load()},
          {"BytesWritten", h.BytesWritten.load()},
          {"MaxPage", h.MaxPage.load()},
          {"AttributesUpdated", h.AttributesUpdated.IsSet()},
          {"UploadInProgress", h.UploadInProgress.load()},
          {"HasDirtyPages", h.HasDirtyPages.IsSet()},
          {"PageCount", pageCount},
          {"IsClosed", h.IsClosed.load()},
          {"NewObjIDGenerated", h.NewObjIDGenerated.load()},
          {"FpRanges", std::move(ranges)},
          {"FpRangesCache", std::move(rangesCache)},
          {"MbFlushTime", timeText(h.MbFlushTime.load())},
          {"MbFlushInProgress", h.MbFlushInProgress.load()},
          {"WriteSeq", h.WriteSeq.load()},
          {"MbFlushSkipAccessDelay", h.MbFlushSkipAccessDelay.load().count()},
          {"FlushedWrittenBytes", h.FlushedWrittenBytes.load()},
          {"RoDownloadMap", std::move(roDownloads)}};
}

}  // namespace

// Works in two phases. The first copies the handles' shared pointers under handleLock, which keeps
// each handle alive even if it is closed before its turn; the second encodes them without that
// lock, so opens and closes need not wait for the encoding. Text order puts inode 10 before inode
// 2.
std::string GetHandleListBytes(HandleTable& handleTable, LockManager& locks) {
  // Keys in text order, as a map keyed by their decimal form.
  std::map<std::string, std::map<std::string, std::shared_ptr<Handle>>> byInode;
  {
    std::shared_lock<std::shared_mutex> l(handleTable.handleLock);
    // The outer key is made inside the inner loop, so an inode whose handle map is empty does not
    // appear.
    for (const auto& [inode, handles] : handleTable.openInodeHandles)
      for (const auto& [id, h] : handles) byInode[std::to_string(inode)][std::to_string(id)] = h;
  }
  // dump throws when a string is not valid UTF-8, which a Linux file name need not be. One such
  // failure empties the whole result, while a table without handles gives the text {}, so the two
  // can be told apart.
  try {
    Json out = Json::object();
    for (const auto& [inode, handles] : byInode) {
      Json inner = Json::object();
      for (const auto& [id, h] : handles) inner[id] = handleJson(locks, *h);
      out[inode] = std::move(inner);
    }
    return out.dump();
  } catch (const std::exception& e) {
    logs::LogError(errors::Errorf("unable to encode the handle list: {}", e.what()));
    return {};
  }
}

}  // namespace jorv::mountagent::jorv
