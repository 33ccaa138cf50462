// Queueing a handle's dirty megablocks in the upload cache.
#include <xxhash.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "api/ingest.h"
#include "api/instr/instr.h"
#include "api/object_meta_ops.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/fingerprint_range.h"
#include "mount-agent/jorv/dedup/fingerprinter.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/journal/megablock_uploads.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/mb_list_install.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

int64_t megablockSize(uint64_t objSize, uint64_t mbSize, int32_t seq) {
  const auto whole = static_cast<int32_t>(objSize / mbSize);
  if (seq < whole) return static_cast<int64_t>(mbSize);
  return static_cast<int64_t>(objSize) - static_cast<int64_t>(mbSize) * seq;
}

Error MegablockUploads::sendObjectMegaBlocks(const Context& ctx, const std::shared_ptr<inodeInfo>& inode,
                                             uint64_t objSize, const std::shared_ptr<Handle>& h,
                                             api::TransactionOptions opts, int32_t mbFlushToSeq) {
  logs::Entry(logs::TrFsInode, {Uint("handle", h->HandleID), Uint("inodeID", inode->ID), Uint("objID", inode->ObjID),
                                Uint("objSize", objSize)});
  const uint64_t mbSize = owner_.megablockBytes();
  LockRequest handleLock(*owner_.recordLocks(), LockCategoryFpRange, std::to_string(h->HandleID),
                         GetRegisteredLocation(updateFpRangeLocation));
  (void)handleLock.Lock();
  const auto now = std::chrono::system_clock::now();
  const api::ObjTime stamp = api::ObjTime::FromSys(now);
  const auto selectTime = std::chrono::system_clock::now();
  // Each selected megablock with its last write time, for the way back.
  std::vector<std::pair<int32_t, std::chrono::system_clock::time_point>> selected;
  for (const auto& [seq, written] : h->uploadMbMap) {
    logs::LogDebug(logs::TrFsInode, "uploadMbmap", {Int("mbSeq", seq)});
    if (mbFlushToSeq == -1 || (seq <= mbFlushToSeq && selectTime > written + h->MbFlushSkipAccessDelay.load())) {
      logs::LogDebug(logs::TrFsInode, "Adding mbSeq", {Int("mbSeq", seq)});
      selected.emplace_back(seq, written);
    }
  }
  // The entries stay until their megablocks are queued: until then a
  // reader through another handle still finds them held here (and waits).
  // A range not fingerprinted to its end here was recorded after this
  // write-back fingerprinted (a write that was under way when it began): its
  // megablock goes without those bytes, so its mark stays for the next one.
  std::set<int32_t> unfed;
  for (const auto& r : h->FpRanges)
    if (!r->Closed) unfed.insert(static_cast<int32_t>(r->Offset / mbSize));
  if (mbFlushToSeq == -1 && objSize > 0) {
    // Megablocks a shrink left stale are stored again once the file
    // reaches them, written since or not.
    for (int32_t seq : owner_.sizeCutMegablocksTo(*inode, lastMbSeq(objSize, mbSize)))
      if (std::none_of(selected.begin(), selected.end(), [seq](const auto& s) { return s.first == seq; }))
        selected.emplace_back(seq, now);
  }
  handleLock.Unlock();
  std::sort(selected.begin(), selected.end());

  Error err;
  for (size_t i = 0; i < selected.size(); ++i) {
    const int32_t seq = selected[i].first;
    const int64_t size = megablockSize(objSize, mbSize, seq);
    if (size < 0) {
      // Wholly past the file's end: nothing of it is left to send.
      logs::LogDebug(logs::TrFsInode, "megablock beyond the file's end skipped", {Int("mbSeq", seq)});
      continue;
    }
    std::shared_ptr<api::MbList> list = std::atomic_load(&inode->MbList);
    api::Object mb;
    mb.ObjectName = {"/jorv", std::to_string(inode->ID)};
    mb.ObjectType = api::ObjectType{0};
    mb.Strategy = api::Strategy{0};
    mb.Filespace = inode->Filespace;
    mb.Size = static_cast<uint64_t>(size);
    mb.ObjectID = list ? list->Get(seq).value_or(0) : 0;
    mb.GroupID = inode->ObjID;
    mb.CreationTime = mb.ModificationTime = mb.Atime = stamp;
    mb.SnapID = inode->Filespace.SnapID;
    mb.InodeID = inode->ID;
    {
      std::shared_lock<std::shared_mutex> a(inode->attrMutex);
      mb.Mode = static_cast<uint32_t>(inode->Attributes.Mode);
    }
    logs::LogDebug(logs::TrFsInode, "Processing mbSeq", {Int("mbSeq", seq), Uint("size", mb.Size)});
    mbItem item{ctx, inode, &mb, h, seq, opts, 0};
    // Pages given up before the queueing have their recon order in it.
    const uint64_t releasedBefore = h->ReleaseGen.load();
    err = processOneMegablock(&item);
    if (err) {
      // Not queued: the failed megablock and those after it stay dirty for
      // the next flush.
      logs::LogErrorWithMsg("failed to process megablock", {logs::Err(err), Uint("inodeID", inode->ID)});
      break;
    }
    {
      std::unique_lock l(h->pageMapMutex);
      uint64_t& q = h->queuedAt[seq];
      q = std::max(q, releasedBefore);
    }
    // A write since the selection keeps its newer time.
    (void)handleLock.Lock();
    if (auto it = h->uploadMbMap.find(seq);
        it != h->uploadMbMap.end() && it->second == selected[i].second && !unfed.contains(seq))
      h->uploadMbMap.erase(it);
    handleLock.Unlock();
  }
  logs::Exit(logs::TrFsInode, {Uint("handle", h->HandleID), Uint("inodeID", inode->ID), logs::Err(err)});
  return err;
}

Error MegablockUploads::processOneMegablock(std::any workItem) {
  mbItem** slot = std::any_cast<mbItem*>(&workItem);
  if (!slot || !*slot) {
    logs::LogErrorWithMsg("item to process is not *mbItem type");
    std::abort();
  }
  mbItem& item = **slot;
  logs::LogDebug(logs::TrFsInode, "Queuing megablock upload", {Uint("inodeID", item.inode->ID), Int("mbSeq", item.seq)});
  Error err = owner_.journal()->CacheUploadInode(item.h.get(), item.mb->Filespace.ID, item.inode->ID, item.mb,
                                                      item.seq, true);
  item.mbID = 0;
  if (err) {
    item.h->sizeCutsApplied.erase(item.seq);
    return err;
  }
  {
    // On the list installed last: one read before the queueing holds the
    // megablock's old server id.
    std::unique_lock<std::mutex> g = holdMbListInstalls();
    setMegablockID(*item.h->Inode, item.seq, 0);
  }
  // The completion dropped the stale part this cut named.
  if (auto it = item.h->sizeCutsApplied.find(item.seq); it != item.h->sizeCutsApplied.end()) {
    owner_.consumeMegablockSizeCut(*item.inode, item.seq, it->second.Gen, it->second.StoredTo);
    item.h->sizeCutsApplied.erase(it);
  }
  return {};
}

Result<uint64_t> MegablockUploads::uploadMegaBlock(const Context& ctx, const std::shared_ptr<inodeInfo>& inode,
                                             api::Object* mb, Handle* h, std::span<const std::byte> buff,
                                             int32_t seq, api::TransactionOptions opts) {
  sessionLease sess(*owner_.recordSessions(), owner_.recordContext());
  if (sess.borrowError()) return sess.borrowError();
  const int64_t inst = api::InstrumentBegin(api::InstServSend);
  ExtentCollection toSignal;
  bool written = false;
  Error err;
  uint64_t mbID = 0;
  {
    sessionLease query(*owner_.recordSessions(), owner_.recordContext());
    err = [&]() -> Error {
      // The megablock object comes first, so that the stream and the
      // megablock record name a megablock the server made.
      Result<uint64_t> id = api::SendObjBegin(*sess, ctx, *mb, true, opts, seq);
      if (!id.ok()) return id.error();
      mbID = *id;
      if (Error e = api::SendStreamMarker(*sess, ctx, 2)) return e;
      std::unique_ptr<Fingerprinter> fp = dedup_.NewFingerprinter(mb->Size, h, seq, 0, 0);
      fp->incrementalFingerprint(buff, nullptr);
      ExtentCollection exts = fp->GetIncrementalExtentList().value_or(ExtentCollection{});
      if (query.borrowError()) {
        logs::LogErrorWithMsg("error getting a session", {logs::Err(query.borrowError())});
        return query.borrowError();
      }
      auto [sig, werr] = storePath_.writeObjToContainerPool(ctx, *query, exts);
      if (werr) return werr;
      toSignal = std::move(sig);
      written = true;
      std::vector<uint8_t> digests;
      digests.reserve(exts.size() * 20);
      for (const auto& e : exts) digests.insert(digests.end(), e->Hash.begin(), e->Hash.end());
      const uint64_t x = XXH64(digests.data(), digests.size(), 0);
      std::array<uint8_t, 8> digest{};
      for (int i = 0; i < 8; ++i) digest[static_cast<size_t>(i)] = static_cast<uint8_t>(x >> (56 - 8 * i));
      for (const auto& e : exts) {
        if (Error s = api::SendDistDedupChunk(*sess, ctx, e->ChunkID, inode->ObjID, static_cast<uint32_t>(e->ChunkSize),
                                              e->Hash, false, 0, false, 0, {}, {}))
          return s;
      }
      if (Error s = api::SendEndDataStream(*sess, ctx, digest, 7)) return s;
      if (Error s = api::UpdateMbForObj(*sess, ctx, inode->Filespace.ID, inode->Filespace.SnapID, inode->ID,
                                        inode->ObjID, seq, mbID))
        return s;
      return api::SendObjEnd(*sess, ctx, *mb, opts);
    }();
    query.result(err);
  }
  // Writers waiting for the same chunks learn whether they reached the server.
  if (written) {
    for (const auto& e : toSignal) {
      if (!e->HasData || e->inflightChunk || e->Type != ChunkTypeDedup) continue;
      if (!err) e->ChunkOnServer = true;
      dedup_.SignalChunkCompletion(ctx, static_cast<bool>(err), *e);
    }
  }
  if (!err) {
    std::shared_ptr<api::MbList> list = std::atomic_load(&inode->MbList);
    if (!list) {
      const uint64_t since = mbListReadBegins();
      auto [fresh, qerr] = owner_.queryMbForObjWithLock(ctx, nullptr, inode->Filespace.ID, inode->Filespace.SnapID,
                                                        inode->ID, inode->ObjID, true);
      if (qerr) err = qerr;
      else installMbList(*inode, list = fresh, since);
    }
    // The megablock is on the server under its own id, not held locally.
    if (list) {
      std::unique_lock<std::mutex> g = holdMbListInstalls();
      setMegablockID(*inode, seq, mbID);
    }
  }
  logs::LogDebug(logs::TrFsInode, "uploadMegaBlock", {Uint("mbId", mbID), Uint("mb.Size", mb->Size)});
  api::InstrumentEnd(api::InstServSend, inst);
  sess.result(err);
  if (err) return err;
  return mbID;
}

}  // namespace jorv::mountagent::jorv
