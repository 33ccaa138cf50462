// Handle: one open file or directory of the mount, the kernel's file handle.
//
// Handles live in the file system's handle table (openHandles and
// openInodeHandles under handleLock), entered by makeHandle and removed by
// closeHandle. This record holds what the table and its queries use; the
// write-back, page and read-ahead state of a handle joins it with the file
// operations.
//
// Thread safety: BytesWritten, AttributesUpdated, HasDirtyPages and IsClosed
// are atomics, read by the table's queries while operations run; the sizes
// belong to the operations holding the handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <variant>

#include "common/sync/queue.h"
#include "mount-agent/jorv/inode.h"
#include "mount-agent/jorv/options.h"

namespace jorv::mountagent::jorv {

class Filesystem;

struct Handle {
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  uint64_t HandleID = 0;
  std::shared_ptr<inodeInfo> Inode;
  Filesystem* fs = nullptr;
  uint64_t ObjSize = 0;     // the file's size as seen through this handle
  uint64_t ObjSizeOrg = 0;  // the inode's size when the handle was made
  uint64_t ObjSizeSaved = 0;
  uint64_t ObjSizeRtrv = 0;
  std::atomic<uint64_t> BytesWritten{0};  // not 0: a write handle
  uint32_t MaxPage = 0;                   // the page holding the last byte
  AtomicBoolean AttributesUpdated;        // an attribute change went through it
  std::shared_mutex uploadMutex;          // a whole write-back, and the close
  AtomicBoolean HasDirtyPages;
  std::atomic<bool> IsClosed{false};
  std::atomic<bool> closing{false};  // the first close has begun
  // Holds one token while no read-ahead job of the handle runs; the close
  // keeps it.
  sync::BoundedQueue<std::monostate> currentReadAheadSignal{1};
  std::chrono::nanoseconds MbFlushSkipAccessDelay{0};

  // The first failure to store one of the handle's clone pages that no
  // operation has reported yet; a later stored page does not clear it.
  std::mutex lastErrMutex;
  Error lastErr;
};

}  // namespace jorv::mountagent::jorv
