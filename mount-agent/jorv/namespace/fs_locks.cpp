// The file system's locks on inode children and upload-cache rows.
#include <fmt/format.h>

#include "api/instr/instr.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

namespace {
std::string mbKey(uint64_t inodeID, int64_t mbSeq) { return fmt::format("{}:{}", inodeID, mbSeq); }

// Sends one request of type t, timed under category inst.
bool timedRequest(LockManager& mgr, api::InstCategory inst, LockCategory c, std::string key,
                  std::string source, lockReqType t) {
  int64_t gid = api::InstrumentBegin(inst);
  LockRequest req(mgr, c, std::move(key), std::move(source));
  bool granted = false;
  switch (t) {
    case lockReqLock: granted = req.Lock(); break;
    case lockReqRLock: granted = req.RLock(); break;
    case lockReqTryLock: granted = req.TryLock(); break;
    case lockReqTryRLock: granted = req.TryRLock(); break;
    default: req.Unlock(); break;
  }
  api::InstrumentEnd(inst, gid);
  return granted;
}

constexpr api::InstCategory kChildren = api::InstInodeChildAccess;
constexpr api::InstCategory kUpload = api::InstJournalUploadCacheLock;
}  // namespace

bool Namespace::lockInodeChildren(uint64_t inodeID, std::string location) {
  return timedRequest(*owner_.recordLocks(), kChildren, LockCategoryInodeChildren, std::to_string(inodeID),
                      std::move(location), lockReqLock);
}

bool Namespace::lockInodeChildrenShared(uint64_t inodeID, std::string location) {
  return timedRequest(*owner_.recordLocks(), kChildren, LockCategoryInodeChildren, std::to_string(inodeID),
                      std::move(location), lockReqRLock);
}

void Namespace::unlockInodeChildren(uint64_t inodeID, std::string location) {
  timedRequest(*owner_.recordLocks(), kChildren, LockCategoryInodeChildren, std::to_string(inodeID),
               std::move(location), lockReqUnlock);
}

bool Namespace::lockUploadCache(uint64_t inodeID, std::string location) {
  return timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, std::to_string(inodeID),
                      std::move(location), lockReqLock);
}

bool Namespace::tryLockUploadCacheRead(uint64_t inodeID, std::string location) {
  return timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, std::to_string(inodeID),
                      std::move(location), lockReqTryRLock);
}

void Namespace::unlockUploadCache(uint64_t inodeID) {
  timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, std::to_string(inodeID), "",
               lockReqUnlock);
}

bool Namespace::lockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) {
  return timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, mbKey(inodeID, mbSeq),
                      std::move(location), lockReqLock);
}

bool Namespace::lockUploadCacheReadMb(uint64_t inodeID, int64_t mbSeq, std::string location) {
  return timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, mbKey(inodeID, mbSeq),
                      std::move(location), lockReqRLock);
}

bool Namespace::tryLockUploadCacheMb(uint64_t inodeID, int64_t mbSeq, std::string location) {
  return timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, mbKey(inodeID, mbSeq),
                      std::move(location), lockReqTryLock);
}

void Namespace::unlockUploadCacheMb(uint64_t inodeID, int64_t mbSeq) {
  timedRequest(*owner_.recordLocks(), kUpload, LockCategoryUploadCache, mbKey(inodeID, mbSeq), "",
               lockReqUnlock);
}

}  // namespace jorv::mountagent::jorv
