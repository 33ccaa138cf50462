// LockManager: named reader-writer locks by category and text key.
//
// A lock is made when first asked for and forgotten once nobody holds it or
// waits for it. Requests are served one at a time, in the order they take
// the table's mutex, on the requesting thread itself: a grant or a release
// costs no thread switch, which every file operation would otherwise pay
// several times over. A request that must wait blocks on its own signal,
// outside the mutex. Waiters are granted in queue order when holds are
// released.
//
// The owner of a hold is the thread that made the request record (its
// number, as in the log prefix): a lock taken on one thread must be released
// from that thread. Holds are not counted: a thread that already holds a lock
// at least as strongly as it asks is granted at once, and its one Unlock
// frees its hold.
//
// Upgrades: a sole shared holder asking Lock() gets the lock at once. A
// shared holder beside other holders asking Lock() is refused at once (false)
// when an exclusive request already waits, else it waits, keeping its shared
// hold, and is granted once it is the only holder left. After a refusal the
// caller still holds only its shared hold and must release it before asking
// again.
//
//   LockRequest req(*fs.LockMgr, LockCategoryInodeChildren, "12", tag);
//   if (req.Lock()) { ...; req.Unlock(); }
//
// Thread safety: a LockManager may be used from any number of threads; a
// LockRequest is used by the thread that made it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/sync/queue.h"
#include "mount-agent/jorv/base/consts.h"

namespace jorv::mountagent::jorv {

class LockManager;

// A one-shot signal: closed once, waited for by anyone holding it.
using lockSignal = sync::BoundedQueue<std::monostate>;

// The service's reply to one request.
struct lockResponse {
  lockResult result = lockGranted;
  // Made only for lockWait; closed when the queued request is granted.
  std::shared_ptr<lockSignal> lockWaitChan;
  // The show request's dump.
  std::string resultMsg;
};

// A holder or waiter of one lock.
struct lockOwner {
  int64_t GoID = 0;
  lockMode LockMode = sLock;  // the mode asked for
  std::string Source;         // call-site tag; shown only, never used to grant
  std::shared_ptr<lockSignal> lockResp;  // a waiter's wait signal
};

// One named lock.
struct LockItem {
  ::jorv::mountagent::jorv::LockCategory LockCategory = LockCategoryNone;
  lockMode LockMode = sLock;
  int64_t XLockWaiter = 0;  // exclusive requests among Waiters
  std::string Key;
  std::map<int64_t, lockOwner> Holders;  // one entry per thread
  std::deque<lockOwner> Waiters;         // oldest first
  bool waitersMade = false;              // a waiter was ever queued (dump: list, not null)
};

// One request, made by the thread that will use it and reusable for the
// lock and its later unlock. Not copyable or movable.
class LockRequest {
 public:
  // Owned by the calling thread; `mgr` must outlive the request.
  LockRequest(LockManager& mgr, LockCategory lockCategory, std::string key, std::string source);
  LockRequest(const LockRequest&) = delete;
  LockRequest& operator=(const LockRequest&) = delete;

  // Exclusive / shared, waiting while needed; false only for the refused
  // upgrade described above (or a manager that is shutting down).
  [[nodiscard]] bool Lock();
  [[nodiscard]] bool RLock();
  // Exclusive / shared, only when granted at once; a refusal leaves no trace.
  [[nodiscard]] bool TryLock();
  [[nodiscard]] bool TryRLock();
  // Releases this thread's hold. Releasing what the thread does not hold
  // logs an error line and changes nothing.
  void Unlock();
  // The JSON text of every lock: categories, then keys, then holders keyed
  // by decimal text, each level sorted by its key text.
  std::string ShowLock();

 private:
  friend class LockManager;
  lockResponse send(lockReqType t);
  bool acquire(lockReqType t);

  lockReqType reqType = lockReqLock;
  LockCategory lockCategory;
  std::string key;
  int64_t goID;
  std::string source;
  LockManager* LockMgr;
};

class LockManager {
 public:
  // No thread may be using or waiting on a lock by then.
  ~LockManager() = default;
  LockManager(const LockManager&) = delete;
  LockManager& operator=(const LockManager&) = delete;

  // A request of type lockReqLock owned by the calling thread.
  LockRequest NewLockRequest(LockCategory lockCategory, std::string key, std::string source);

 private:
  friend std::unique_ptr<LockManager> NewLockMgr();
  friend class LockRequest;
  LockManager();

  // Serves one request under mu_ and returns its one reply.
  lockResponse lockService(const LockRequest& req);
  lockResponse grantLock(LockCategory c, const std::string& key, lockMode mode, bool noWait,
                         int64_t goID, const std::string& source);
  void releaseLock(LockCategory c, const std::string& key, int64_t goID);
  std::string showLock() const;

  std::mutex mu_;  // serialises every request over LockMap
  // Touched only under mu_. A category's map, once made, stays.
  std::unordered_map<int, std::unordered_map<std::string, LockItem>> LockMap;
};

// Makes an empty lock table.
std::unique_ptr<LockManager> NewLockMgr();

}  // namespace jorv::mountagent::jorv
