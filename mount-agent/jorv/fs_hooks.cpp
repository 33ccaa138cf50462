// What the rooms below ask of the file system: the page fill's view of the
// journal and of the open handles.
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/file_handle_lock.h"
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv {

void Filesystem::waitUploadTurn(uint64_t inodeID, int32_t mbSeq) { Journal->uploadTurns.WaitTurn(inodeID, mbSeq); }

Result<db::DbUploadInode> Filesystem::queuedMegablockRow(uint32_t fsID, uint64_t inodeID, int32_t mbSeq) {
  return Journal->dbHandle->UploadCacheQueryByID(fsID, inodeID, mbSeq);
}

bool Filesystem::unqueuedDataIn(uint64_t inodeID, uint64_t offset, uint64_t length) {
  if (length == 0) return false;
  const auto first = static_cast<int32_t>(offset / mbSize);
  const auto last = static_cast<int32_t>((offset + length - 1) / mbSize);
  for (auto& h : openHandlesOf(inodeID)) {
    if (h->BytesWritten.load() == 0) continue;
    fileHandleLock l(*this, *h, GetRegisteredLocation(-1));
    if (auto it = h->uploadMbMap.lower_bound(first); it != h->uploadMbMap.end() && it->first <= last) return true;
  }
  return false;
}

}  // namespace jorv::mountagent::jorv
