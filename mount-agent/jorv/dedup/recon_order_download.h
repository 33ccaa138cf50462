// ReconOrderDownloadRequest: one request to the recon-order downloader for a
// megablock's committed chunk list.
//
// The requester keeps the record alive until done is closed; the downloader
// sets Err before closing done, and the requester reads Err only after.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "common/errors/errors.h"
#include "common/sync/queue.h"

namespace jorv::mountagent::jorv {

struct inodeInfo;

struct ReconOrderDownloadRequest {
  uint32_t FsID = 0;
  uint64_t InodeID = 0;
  std::shared_ptr<inodeInfo> Inode;
  int32_t MbSeq = 0;
  Error Err;
  sync::BoundedQueue<std::monostate> done{1};  // closed once the request is served
};

}  // namespace jorv::mountagent::jorv
