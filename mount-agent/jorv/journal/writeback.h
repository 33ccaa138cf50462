// WriteBack: what a handle wrote, handed on. A write-back fingerprints the
// handle's ranges, queues its dirty megablocks (MegablockUploads) and, at a
// full write-back, stores the file's size, times and object information
// (uploadFileHandle). It owns the megablock flush worker (idle megablocks
// of a handle that keeps writing go early), the page-pool relief
// (FlushAllFileHandles) and the new-write gate.
//
// Callers: the write, sync, flush, release and size-change operations, the
// handle table's write-back of a closing handle, the page pools and the
// fingerprint jobs (through the hooks startWriteBack sets). It reaches the
// journal, the sessions, the lock manager and the inodes through its
// MegablockOwner at each use, and the namespace (the inode numbers and the
// caches) and the other rooms it was given.
//
// Lifecycle: the assembly makes mbFlushWorkerPool, then calls
// startWriteBack; stopWriteBack (before the services a write-back uses go)
// ends the worker and then the pool after its jobs. The owner and the rooms
// given must outlive it. Thread safety: every operation may be called from
// any thread; one write-back of a handle at a time (its uploadMutex); the
// stop state is read and written under writeBackStateMutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "common/sync/pooled_worker_pool.h"
#include "common/sync/queue.h"
#include "mount-agent/jorv/journal/server_objects.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

class HandleTable;
class MegablockUploads;
class Namespace;
class PageStack;
class StorePath;
class TargetPool;
struct Handle;

class WriteBack {
 public:
  WriteBack(MegablockOwner& owner, Namespace& ns, HandleTable& handles, PageStack& pages, StorePath& storePath,
            MegablockUploads& uploads, ServerObjects& objects, TargetPool& targetPool)
      : owner_(owner),
        ns_(ns),
        handles_(handles),
        pages_(pages),
        storePath_(storePath),
        uploads_(uploads),
        objects_(objects),
        targetPool_(targetPool) {}
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // A new object id for h's file before its first change through h; the
  // caller holds h's uploadMutex and set its NewObjIDGenerated.
  Error CreateNewMainOjbect(Handle& h);
  // Runs in CreateNewMainOjbect between the new object's list read and its
  // store into the inode (tests park a write there); unset: nothing.
  std::function<void(uint64_t inodeID)> newMbListHook;
  // Hands on what h wrote: fingerprints its ranges, queues its dirty
  // megablocks and, at a full write-back (flushAll), stores its size and
  // times in the inode and on the server.
  Error uploadFileHandle(const Context& ctx, const std::shared_ptr<Handle>& h, bool flushAll, int64_t openRangesAllow,
                         int32_t mbFlushToSeq, bool isSetInodeAttr);
  // The file grew to size by self's write-back: its other open handles
  // take the size, so that their reads and write-backs neither miss nor
  // cut what self stored. The caller holds the inode's attrMutex
  // exclusively.
  void followFileSize(const Handle& self, uint64_t size);
  // Before self's megablocks are queued, self and the other open handles
  // of its inode meet at the largest size any of them or the inode knows
  // (handles closed since left theirs in the inode): a completion
  // or a write-back through a handle that knows a smaller one would cut or
  // detach bytes another handle wrote or queued. The caller holds the
  // inode's attrMutex exclusively (size changes store theirs under it).
  void settleFileSize(Handle& self);
  // Mtime or Atime of the file were just set: the next write-back of each
  // of its open handles keeps them unless the handle writes again first.
  // The caller holds the inode's attrMutex exclusively.
  void keepTimesAtWriteBack(uint64_t inodeID);
  // The error number a failed write-back answers the kernel (null for null).
  Error logAndTranslateUploadError(const Handle& h, Error err);
  // Page-pool relief: a write-back job per written handle; does not wait.
  void FlushAllFileHandles(int64_t openRangesAllow);
  void BlockNewWrite();
  void UnBlockNewWrite();
  // Starts the megablock flush worker and sets the hooks offerMbFlush,
  // flushAllFileHandles and handleWriteBack; after the worker pools exist.
  Error startWriteBack();
  // Stops the megablock flush worker, then mbFlushWorkerPool after its
  // jobs; later page-pool relief does nothing. Before the services a
  // write-back uses go; idempotent.
  void stopWriteBack();
  void mbFlushWoker(std::stop_token stop);
  void megablockFlushJob(const std::shared_ptr<Handle>& h);
  void offerMegablockFlush(Handle* h);

  // Declared in the order they stop last to first.
  std::unique_ptr<sync::PooledWorkerPool> mbFlushWorkerPool;  // megablock flushes (40)
  std::unique_ptr<sync::BoundedQueue<uint64_t>> mbFlushChan;  // handle ids, for mbFlushWoker
  std::jthread mbFlushThread;
  // Set once by stopWriteBack; under it FlushAllFileHandles may still hand
  // jobs to mbFlushWorkerPool.
  std::shared_mutex writeBackStateMutex;
  bool writeBackStopped = false;

 private:
  MegablockOwner& owner_;
  Namespace& ns_;
  HandleTable& handles_;
  PageStack& pages_;
  StorePath& storePath_;
  MegablockUploads& uploads_;
  ServerObjects& objects_;
  TargetPool& targetPool_;
};

}  // namespace jorv::mountagent::jorv
