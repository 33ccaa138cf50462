// The upload-cache queue: queueing a megablock (its completed recon order
// and its row in one transaction), and the read path's look-up of a
// queued megablock's object description.
#include <fmt/format.h>

#include "api/instr/instr.h"
#include "api/objects.h"
#include "common/logs/logs.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

using logs::Int;
using logs::Uint;

namespace {
constexpr int kQueueAttempts = 5;
constexpr uint64_t kInodeHwmStep = 128;
constexpr std::chrono::seconds kRetryTimeBack{30};
}  // namespace

Error Journal::CacheUploadInode(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo, int32_t mbSeq,
                                bool isMb) {
  const uint64_t handleID = h ? h->HandleID : 0;
  logs::Entry(logs::TrFsJournal, {Uint("fsID", fsID), Uint("handle", handleID), Uint("inodeID", inodeID),
                                  Int("mbSeq", mbSeq), Uint("fileSize", objInfo->Size)});
  const int64_t inst = api::InstrumentBegin(api::InstJournalWrite);
  LockRequest recon(*fs->recordLocks(), LockCategoryRecon, kReconLockKey,
                    GetRegisteredLocation(cacheUploadInodeLocation));
  const bool reconHeld = recon.RLock();
  // The megablock's lock is held until the transaction has ended: an upload
  // batch that took it in between would send the version before this one
  // and then delete this one's row and recon order.
  const bool mbHeld =
      reconHeld && fs->lockUploadCacheMb(inodeID, mbSeq, GetRegisteredLocation(lockUploadCacheMb_CacheUploadInodeAttempt));
  std::shared_ptr<journalTxnToken> txn;
  Error err;
  if (!reconHeld || !mbHeld) {
    err = ErrLockFailed;
  } else {
    for (int attempt = 1; attempt <= kQueueAttempts; ++attempt) {
      if (txn) {
        AbortTxn(*txn);
        txn.reset();
      }
      auto [t, startErr] = StartTxn(fs->recordContext(), db::TxnOptions{});
      if (startErr) {
        logs::LogErrorWithMsg("error starting journal transaction", {logs::Err(startErr)});
        err = startErr;
        break;
      }
      txn = std::move(t);
      err = attempt == 1 ? CacheUploadInodeFirstAttempt(h, fsID, inodeID, objInfo, mbSeq, isMb, txn.get())
                         : CacheUploadInodeRetryAttempt(h, fsID, inodeID, objInfo, mbSeq, isMb, txn.get());
      if (!err) break;
      if (dbHandle->ErrIsDeadlockOrTimeout(err)) {
        logs::LogDebug(logs::TrFsJournal, "CacheUploadInodeAttempt failed, will retry.",
                       {Uint("handle", handleID), Uint("inodeID", inodeID), Int("mbSeq", mbSeq),
                        Int("attempts", attempt)});
        continue;
      }
      logs::LogErrorWithMsg("CacheUploadInodeAttempt failed",
                            {logs::Err(err), Uint("inodeID", inodeID), Int("mbSeq", mbSeq)});
      break;
    }
  }
  if (txn) {
    if (err) {
      AbortTxn(*txn);
    } else if (Error c = CommitTxn(*txn)) {
      logs::LogErrorWithMsg("error committing journal transaction",
                            {logs::Err(c), Uint("inodeID", inodeID), Int("mbSeq", mbSeq)});
      err = c;
    }
  }
  if (mbHeld) fs->unlockUploadCacheMb(inodeID, mbSeq);
  if (reconHeld) recon.Unlock();
  if (!err) WakeUploadMonitor();
  api::InstrumentEnd(api::InstJournalWrite, inst);
  logs::Exit(logs::TrFsJournal, {logs::Err(err)});
  return err;
}

Error Journal::CacheUploadInodeFirstAttempt(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo,
                                            int32_t mbSeq, bool isMb, journalTxnToken* journalTxn) {
  return CacheUploadInodeAttempt(h, fsID, inodeID, objInfo, mbSeq, isMb, journalTxn);
}

Error Journal::CacheUploadInodeRetryAttempt(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo,
                                            int32_t mbSeq, bool isMb, journalTxnToken* journalTxn) {
  return CacheUploadInodeAttempt(h, fsID, inodeID, objInfo, mbSeq, isMb, journalTxn);
}

Error Journal::CacheUploadInodeAttempt(Handle* h, uint32_t fsID, uint64_t inodeID, api::Object* objInfo,
                                       int32_t mbSeq, bool isMb, journalTxnToken* journalTxn) {
  if (objInfo->Size != 0) {
    if (!hooks.write) return errors::New("no journal write hook is bound");
    if (Error e = hooks.write(h, objInfo, journalTxn, mbSeq, isMb)) {
      logs::LogErrorWithMsg(fmt::format("error writing journal cache file with filespace {}, inode {}: {}",
                                        objInfo->Filespace.ID, objInfo->InodeID, e.Message()));
      return e;
    }
  }
  Error e = InsertUploadInode(journalTxn, fsID, inodeID, mbSeq, *objInfo);
  logs::LogDebug(logs::TrFsJournal, "InsertUploadInode",
                 {Uint("handle", h ? h->HandleID : 0), Uint("inodeID", inodeID), Int("mbSeq", mbSeq), logs::Err(e)});
  return e;
}

Error Journal::InsertUploadInode(journalTxnToken* journalTxn, uint32_t fsID, uint64_t inodeID, int32_t mbSeq,
                                 const api::Object& objInfo) {
  db::DbUploadInode row;
  row.FsID = fsID;
  row.InodeID = inodeID;
  row.MbSeq = mbSeq;
  row.HL = objInfo.ObjectName.HL;
  row.LL = objInfo.ObjectName.LL;
  row.FileSize = objInfo.Size;
  row.ObjInfo = ObjectJSON(objInfo);
  row.Retries = 0;
  row.RetryTime = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                          kRetryTimeBack);
  const db::TxnToken txn = journalTxn ? journalTxn->dbTxnToken : db::TxnToken();
  if (Error e = dbHandle->UploadCacheInsertInode(txn, row)) {
    logs::LogErrorWithMsg(fmt::format("error inserting inode {}: {}", inodeID, e.Message()));
    return e;
  }
  logs::LogDebug(logs::TrInodeCache, "UploadCacheInsertInode done", {Uint("inodeID", inodeID), Int("mbSeq", mbSeq)});
  std::lock_guard<std::mutex> g(syncLock);
  if (inodeHwm < inodeID) {
    const uint64_t next = (inodeID / kInodeHwmStep + 1) * kInodeHwmStep;
    // Memory follows the store only once the store holds the new mark, so
    // a failed write is made again by the next queueing.
    if (Error e = dbHandle->SetInodeHwm(db::InodeWMTypeInodeHWM, next)) {
      logs::LogErrorWithMsg(fmt::format("error setting inode hwm to {}: {}", next, e.Message()));
      return e;
    }
    inodeHwm = next;
  }
  return {};
}

Result<std::shared_ptr<api::ObjectMetadata>> Journal::QueryUploadCacheMb(uint32_t fsID, uint64_t inodeID,
                                                                         int32_t mbSeq) {
  logs::Entry(logs::TrFsJournal, {Uint("fsID", fsID), Uint("inodeID", inodeID), Int("mbSeq", mbSeq)});
  const int64_t inst = api::InstrumentBegin(api::InstJournalQuery);
  Result<std::shared_ptr<api::ObjectMetadata>> out = [&]() -> Result<std::shared_ptr<api::ObjectMetadata>> {
    Result<db::DbUploadInode> row = dbHandle->UploadCacheQueryByID(fsID, inodeID, mbSeq);
    if (!row.ok()) {
      if (!db::IsNotFound(row.error()))
        logs::LogErrorWithMsg(fmt::format("error querying journal for inodeID {}: {}", inodeID, row.error().Message()));
      return row.error();
    }
    Result<api::Object> obj = ObjectFromJSON(row->ObjInfo);
    if (!obj.ok())
      return errors::Wrap(obj.error(), fmt::format("unable to parse object info in database for inodeID {}", inodeID));
    return std::make_shared<api::ObjectMetadata>(api::ObjectToObjectMetadata(*obj));
  }();
  api::InstrumentEnd(api::InstJournalQuery, inst);
  logs::Exit(logs::TrFsJournal, {logs::Err(out.ok() ? Error() : out.error())});
  return out;
}

}  // namespace jorv::mountagent::jorv
