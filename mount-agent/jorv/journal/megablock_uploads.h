// MegablockUploads: a file's megablocks on their way to the server. It
// queues a handle's dirty megablocks in the upload cache
// (sendObjectMegaBlocks, processOneMegablock: the journal's queueing runs
// the completion of MegablockStore through its write hook), sends a
// megablock at once (uploadMegaBlock: the extended attributes'), and
// streams queued megablocks into the journal's upload batches (the upload
// hooks BeginUploadFromJournal, UploadFileFromJournal and
// EndUploadFromJournal, bound by UploadHooks in upload_stream.h). It also
// holds the file spaces whose flush was asked for, which the upload
// monitor serves first.
//
// Callers: the write-back, the extended-attribute store, the journal's
// upload pool and the REST service. It reaches the journal, the sessions,
// the options, the lock manager, the inodes and their size cuts through its
// MegablockOwner at each use, and the dedup engine and the store path it
// was given.
//
// Lifecycle: holds no thread; the owner, the dedup engine and the store
// path must outlive it. Thread safety: every operation may be called from
// any thread; a handle's megablocks are queued by one write-back at a time
// (the caller's upload lock); PrioritizedFsMap is touched only under
// PrioritizedFsMapMutex.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>

#include "api/objects.h"
#include "api/txn_verbs.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/jorv/journal/megablock_store.h"

namespace jorv::api {
struct MgmtClass;
struct Policy;
class Session;
}  // namespace jorv::api

namespace jorv::mountagent::jorv {

class DedupEngine;
struct Handle;

// One megablock to queue (built on the caller's stack).
struct mbItem {
  Context ctx;
  std::shared_ptr<inodeInfo> inode;
  api::Object* mb = nullptr;
  std::shared_ptr<Handle> h;
  int32_t seq = 0;
  api::TransactionOptions opts;
  uint64_t mbID = 0;  // 0 once queued
};

// The size of megablock seq of a file of objSize bytes: mbSize below the
// last, the remainder for the last (negative: wholly past the end).
int64_t megablockSize(uint64_t objSize, uint64_t mbSize, int32_t seq);

class MegablockUploads {
 public:
  MegablockUploads(MegablockOwner& owner, DedupEngine& dedup, StorePath& storePath)
      : owner_(owner), dedup_(dedup), storePath_(storePath) {}
  MegablockUploads(const MegablockUploads&) = delete;
  MegablockUploads& operator=(const MegablockUploads&) = delete;

  // ---- queueing (megablock_queue.cpp)
  // Queues the handle's dirty megablocks (mbFlushToSeq -1: all; else those
  // up to it idle for MbFlushSkipAccessDelay) in ascending order; the first
  // failure ends it and puts the failed megablock and those after it back
  // into the upload map with their write times. Needs inode's MbList.
  Error sendObjectMegaBlocks(const Context& ctx, const std::shared_ptr<inodeInfo>& inode, uint64_t objSize,
                             const std::shared_ptr<Handle>& h, api::TransactionOptions opts, int32_t mbFlushToSeq);
  // Sends buff at once as megablock seq of inode's object (the attribute
  // megablock -1): the megablock object is created first, the chunks are
  // stored locally and referenced by digest, the megablock is recorded and
  // the transaction committed on one session; a second one serves the
  // chunk queries. The megablock's id, also entered in inode's MbList.
  Result<uint64_t> uploadMegaBlock(const Context& ctx, const std::shared_ptr<inodeInfo>& inode, api::Object* mb,
                                   Handle* h, std::span<const std::byte> buff, int32_t seq,
                                   api::TransactionOptions opts);
  // Queues one megablock; workItem must hold an mbItem* (else the process
  // stops). Its MbList entry becomes 0.
  Error processOneMegablock(std::any workItem);

  // ---- upload stream (upload_stream.cpp): the journal's upload hooks
  // Borrows a session and opens one server batch with obj (the batch's
  // first megablock); the session comes back also when the begin failed,
  // for the end hook to abort and return it.
  beginUploadResult BeginUploadFromJournal(api::Object* obj);
  // Sends one queued megablock inside the batch (create, stream, update)
  // and deletes its recon order with reconOrderDelStmt inside the batch's
  // store transaction; the megablock's server id. ErrMissingInode when the
  // inode is gone (nothing sent).
  Result<uint64_t> UploadFileFromJournal(const std::shared_ptr<api::Session>& sess, const api::Policy* p,
                                         const api::MgmtClass* m, api::Object* obj,
                                         const db::StmtToken& reconOrderDelStmt, int32_t mbSeq);
  // Commits the batch (no batchErr) or aborts it, and gives the session
  // back (closed after an error); no session: nothing sent, no error.
  Error EndUploadFromJournal(const std::shared_ptr<api::Session>& sess, const Error& batchErr);

  // File spaces whose flush the REST service asked for, by id, with the
  // time of the request; the upload monitor serves them first.
  std::shared_mutex PrioritizedFsMapMutex;
  std::map<uint32_t, std::chrono::system_clock::time_point> PrioritizedFsMap;

 private:
  MegablockOwner& owner_;
  DedupEngine& dedup_;
  StorePath& storePath_;
};

}  // namespace jorv::mountagent::jorv
