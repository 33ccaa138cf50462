// Queueing a handle's dirty megablocks in the upload cache.
#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cstdlib>

#include "common/logs/logs.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/locations.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

// The bytes of megablock seq within a file of objSize. With megablocks of 4 bytes and a file of
// 10, seq 0 and 1 give 4, seq 2 gives 2 and seq 3 gives -2: a negative result means wholly past
// the end. mbSize must not be 0.
int64_t megablockSize(uint64_t objSize, uint64_t mbSize, int32_t seq) {
  const auto whole = static_cast<int32_t>(objSize / mbSize);
  if (seq < whole) return static_cast<int64_t>(mbSize);
  // Computed in signed numbers, since unsigned ones would turn the -2 into a huge size.
  return static_cast<int64_t>(objSize) - static_cast<int64_t>(mbSize) * seq;
}

// Takes the chosen megablocks out of the handle's dirty map, queues them one by one and stops at
// the first error, which it returns after putting the rest back.
Error Filesystem::sendObjectMegaBlocks(const Context& ctx, const std::shared_ptr<inodeInfo>& inode, uint64_t objSize,
                                       const std::shared_ptr<Handle>& h, api::TransactionOptions opts,
                                       int32_t mbFlushToSeq) {
  logs::Entry(logs::TrFsInode, {Uint("handle", h->HandleID), Uint("inodeID", inode->ID), Uint("objID", inode->ObjID),
                                Uint("objSize", objSize)});
  // Guards uploadMbMap for this handle. It is let go while the megablocks are queued and taken
  // again if some must go back.
  LockRequest handleLock(*LockMgr, LockCategoryFpRange, std::to_string(h->HandleID),
                         GetRegisteredLocation(updateFpRangeLocation));
  (void)handleLock.Lock();
  const auto now = std::chrono::system_clock::now();
  const api::ObjTime stamp = api::ObjTime::FromSys(now);
  const auto selectTime = std::chrono::system_clock::now();
  // Each selected megablock with its last write time, for the way back.
  std::vector<std::pair<int32_t, std::chrono::system_clock::time_point>> selected;
  for (const auto& [seq, written] : h->uploadMbMap) {
    logs::LogDebug(logs::TrFsInode, "uploadMbmap", {Int("mbSeq", seq)});
    // -1 takes every dirty megablock, however fresh. Otherwise, with mbFlushToSeq 5 and a delay of
    // 10 seconds, seq 3 written 12 seconds ago goes, while seq 3 written 4 seconds ago or seq 6
    // stays.
    if (mbFlushToSeq == -1 || (seq <= mbFlushToSeq && selectTime > written + h->MbFlushSkipAccessDelay)) {
      logs::LogDebug(logs::TrFsInode, "Adding mbSeq", {Int("mbSeq", seq)});
      selected.emplace_back(seq, written);
    }
  }
  // Erased in a loop of its own, as erasing inside the walk would break its iterator, and before
  // queueing, so that a write arriving meanwhile enters its megablock afresh.
  for (const auto& [seq, written] : selected) h->uploadMbMap.erase(seq);
  handleLock.Unlock();
  std::sort(selected.begin(), selected.end());

  Error err;
  for (size_t i = 0; i < selected.size(); ++i) {
    const int32_t seq = selected[i].first;
    const int64_t size = megablockSize(objSize, mbSize, seq);
    // A size of 0 is not skipped: seq 0 of an empty file goes on to the queue.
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
    // The object that held this megablock so far, or 0 when the inode has no list or the list no
    // entry for it.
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
    // The item points at mb, which lives for this turn of the loop, so the pointer must not be
    // kept after processOneMegablock returns.
    mbItem item{ctx, inode, &mb, h, seq, opts, 0};
    err = processOneMegablock(&item);
    if (err) {
      logs::LogErrorWithMsg("failed to process megablock", {logs::Err(err), Uint("inodeID", inode->ID)});
      // Not queued: the failed megablock and those after it stay dirty for
      // the next flush; a write since then keeps its newer time.
      (void)handleLock.Lock();
      // If 2, 3 and 5 were chosen and 3 fails, 3 and 5 go back and 2 stays queued.
      for (size_t k = i; k < selected.size(); ++k) h->uploadMbMap.try_emplace(selected[k].first, selected[k].second);
      handleLock.Unlock();
      break;
    }
  }
  logs::Exit(logs::TrFsInode, {Uint("handle", h->HandleID), Uint("inodeID", inode->ID), logs::Err(err)});
  return err;
}

Error Filesystem::processOneMegablock(std::any workItem) {
  // The cast gives null when the argument holds anything but an mbItem pointer; that is a caller's
  // mistake and ends the process.
  mbItem** slot = std::any_cast<mbItem*>(&workItem);
  if (!slot || !*slot) {
    logs::LogErrorWithMsg("item to process is not *mbItem type");
    std::abort();
  }
  mbItem& item = **slot;
  logs::LogDebug(logs::TrFsInode, "Queuing megablock upload", {Uint("inodeID", item.inode->ID), Int("mbSeq", item.seq)});
  Error err = Journal->CacheUploadInode(item.h.get(), item.mb->Filespace.ID, item.inode->ID, item.mb, item.seq, true);
  item.mbID = 0;
  if (err) return err;
  // Once queued, the megablock's former object id no longer stands for its content, so the entry
  // becomes 0. A failed queueing returns earlier and leaves the id.
  if (std::shared_ptr<api::MbList> list = std::atomic_load(&item.h->Inode->MbList)) list->Set(item.seq, 0);
  return {};
}

}  // namespace jorv::mountagent::jorv
