// A handle's page operations (the Handle methods of dedup/handle_pages.cpp:
// findPage, updateFpRange, FingerprintAllRanges, releasePage and the rest)
// and what they ask of the file system above, through HandleFileSystem.
//
// They are built here, above the page stack and the fingerprinters they
// work with; a handle reaches its file system through Handle::fs, which
// the handle table sets and which outlives every handle. Each operation
// states its locking in handles/handle.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/sync/context.h"

namespace jorv::mountagent::jorv {

class DedupEngine;
class LockManager;
class PageStack;
struct Handle;
struct fingerprintRange;
struct inodeInfo;

// What a handle's own operations ask of its file system, at each use; each
// must be safe to call from any thread.
class HandleFileSystem {
 public:
  // The long-lived context of page retrievals.
  virtual const Context& handleContext() = 0;
  // Holds the handle locks.
  virtual LockManager& handleLocks() = 0;
  // The page pools, the read-ahead bound and page retrieval.
  virtual PageStack& handlePageStack() = 0;
  // Makes the ranges' fingerprinters.
  virtual DedupEngine& handleDedup() = 0;
  // The megablock's size in bytes.
  virtual uint64_t megablockBytes() = 0;
  // The file's size as an open writer (self first) or the inode knows it.
  virtual uint64_t currentFileSize(inodeInfo& info, const Handle* self) = 0;
  // The file offset from which the stored bytes of the megablock holding
  // offset are stale; UINT64_MAX when they are not.
  virtual uint64_t staleFrom(inodeInfo& info, uint64_t offset) = 0;
  // Queues r's fingerprint job (journal/fingerprint_job.h has the contract).
  virtual void asyncFingerprintRange(const std::shared_ptr<fingerprintRange>& r, const std::string& location) = 0;

 protected:
  ~HandleFileSystem() = default;
};

// inSize rounded up to a whole number of pages.
uint64_t RoundToPageBoudnary(uint64_t inSize, int64_t pageSize);

}  // namespace jorv::mountagent::jorv
