// The recon-order download requests of a handle: at most one per megablock
// between two full uploads, kept in its RoDownloadMap.
#include <mutex>

#include "mount-agent/jorv/dedup/dedup_engine.h"
#include "mount-agent/jorv/dedup/recon_order_download.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/journal/store_path.h"

namespace jorv::mountagent::jorv {

Result<std::shared_ptr<ReconOrderDownloadRequest>> StorePath::reconOrderRequestFor(Handle& h, int32_t mbSeq) {
  if (!dedup_.Downloads) return errors::New("recon-order downloads are not running");
  std::shared_ptr<ReconOrderDownloadRequest> req;
  {
    std::lock_guard l(h.roDownloadMutex);
    if (auto it = h.RoDownloadMap.find(mbSeq); it != h.RoDownloadMap.end()) return it->second;
    req = std::make_shared<ReconOrderDownloadRequest>();
    req->FsID = h.Inode->Filespace.ID;
    req->InodeID = h.Inode->ID;
    req->Inode = h.Inode;
    req->MbSeq = mbSeq;
    h.RoDownloadMap.emplace(mbSeq, req);
  }
  // Queued outside the lock: the queue may be full for a while.
  if (Error e = dedup_.Downloads->QueueReconOrderDownload(req)) {
    std::lock_guard l(h.roDownloadMutex);
    if (auto it = h.RoDownloadMap.find(mbSeq); it != h.RoDownloadMap.end() && it->second == req)
      h.RoDownloadMap.erase(it);
    req->Err = e;
    req->done.Close();
    return e;
  }
  return req;
}

void StorePath::requestReconOrderOnWrite(Handle& h, uint64_t offset) {
  if (!h.Inode || h.Inode->Filespace.SnapMount || h.Inode->SkipAsyncRoDownload) return;
  (void)reconOrderRequestFor(h, static_cast<int32_t>(offset / owner_.megablockBytes()));
}

}  // namespace jorv::mountagent::jorv
