/*
 * Grants shared and exclusive locks by category and key to threads, and queues requests that have
 * to wait. A LockRequest passes its category, key and thread number to lockService, which decides
 * under mu_. A queued request gets a channel and blocks on it after mu_ is released. releaseLock
 * makes the waiter a holder and closes its channel, so the woken thread owns the lock without
 * asking again. Holding is not counted: one Unlock ends a thread's hold however often it locked.
 */
#include "mount-agent/jorv/namespace/lock_mgr.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/logs/json_string.h"
#include "common/logs/logs.h"

namespace jorv::mountagent::jorv {

// ---------------------------------------------------------------- requests

LockRequest::LockRequest(LockManager& mgr, LockCategory c, std::string k, std::string src)
    : lockCategory(c),
      key(std::move(k)),
      goID(static_cast<int64_t>(logs::ThreadNumber())),
      source(std::move(src)),
      LockMgr(&mgr) {}

// The thread number was fixed when the request was built, so an Unlock sent from another thread
// still releases the builder's hold.
lockResponse LockRequest::send(lockReqType t) {
  reqType = t;
  return LockMgr->lockService(*this);
}

// Only lockWait blocks, and without a time limit. False means that nothing new was granted; a
// share held before the call is still held.
bool LockRequest::acquire(lockReqType t) {
  lockResponse resp = send(t);
  switch (resp.result) {
    case lockGranted:
      return true;
    case lockWait: {
      std::monostate none;
      // Closing the channel is the grant; no item is pushed. resp keeps the channel alive after
      // releaseLock drops its own reference.
      while (resp.lockWaitChan->Pop(none) != sync::QueueStatus::Closed) {
      }
      return true;
    }
    default:
      return false;
  }
}

// Even this blocking call can return false, when a sharer asks for exclusive while another
// exclusive request is queued, so the result must be checked.
bool LockRequest::Lock() { return acquire(lockReqLock); }
bool LockRequest::RLock() { return acquire(lockReqRLock); }
bool LockRequest::TryLock() { return acquire(lockReqTryLock); }
bool LockRequest::TryRLock() { return acquire(lockReqTryRLock); }
// The caller learns nothing of a failed unlock; releaseLock only logs it.
void LockRequest::Unlock() { send(lockReqUnlock); }
std::string LockRequest::ShowLock() { return send(lockReqShowLock).resultMsg; }

// ---------------------------------------------------------------- manager

LockManager::LockManager() = default;

std::unique_ptr<LockManager> NewLockMgr() { return std::unique_ptr<LockManager>(new LockManager()); }

// The request keeps a pointer to this manager, which must outlive it.
LockRequest LockManager::NewLockRequest(LockCategory c, std::string key, std::string source) {
  return LockRequest(*this, c, std::move(key), std::move(source));
}

// Each request is decided in one hold of mu_. The waiting is left to acquire, since a thread
// blocked here would keep out the release it waits for.
lockResponse LockManager::lockService(const LockRequest& req) {
  std::lock_guard<std::mutex> g(mu_);
  lockResponse resp;
  switch (lockReqType t = req.reqType) {
    case lockReqLock:
    case lockReqRLock:
    case lockReqTryLock:
    case lockReqTryRLock: {
      lockMode mode = t == lockReqLock || t == lockReqTryLock ? xLock : sLock;
      bool noWait = t == lockReqTryLock || t == lockReqTryRLock;
      resp = grantLock(req.lockCategory, req.key, mode, noWait, req.goID, req.source);
      break;
    }
    case lockReqUnlock:
      releaseLock(req.lockCategory, req.key, req.goID);
      break;
    case lockReqShowLock:
      // showLock takes no lock itself and relies on mu_ being held here.
      resp.resultMsg = showLock();
      break;
    default:
      resp.result = lockNotGranted;
      break;
  }
  return resp;
}

namespace {
lockResponse Granted() { return {}; }
lockResponse NotGranted() {
  lockResponse r;
  r.result = lockNotGranted;
  return r;
}
}  // namespace

// Immediate grants are tried first: a free key, a thread that already holds it, a share joining
// shares. Only then is the request refused or queued.
lockResponse LockManager::grantLock(LockCategory c, const std::string& key, lockMode mode,
                                    bool noWait, int64_t goID, const std::string& source) {
  auto& locks = LockMap[c];
  auto it = locks.find(key);
  if (it == locks.end()) {
    LockItem& li = locks[key];
    li.LockCategory = c;
    li.LockMode = mode;
    li.Key = key;
    li.Holders.emplace(goID, lockOwner{goID, mode, source, nullptr});
    return Granted();
  }
  LockItem& li = it->second;
  if (li.Holders.count(goID)) {
    // This relies on xLock comparing greater than sLock. Asking again for the same or a weaker
    // mode succeeds and adds nothing to release.
    if (li.LockMode >= mode) return Granted();
    // Held shared, exclusive asked.
    if (li.Holders.size() == 1) {
      li.LockMode = xLock;
      return Granted();
    }
    // Two sharers each waiting for the other's share would never wake. If threads 1 and 2 share
    // and 1 already waits for exclusive, 2 is refused here and has to unlock before 1 can go on.
    if (li.XLockWaiter > 0) return NotGranted();
  } else if (li.LockMode == sLock && mode == sLock) {
    // A share joins even while an exclusive request is queued; shares queue only behind an
    // exclusive holder.
    li.Holders.emplace(goID, lockOwner{goID, sLock, source, nullptr});
    return Granted();
  }
  if (noWait) return NotGranted();
  lockResponse r;
  r.result = lockWait;
  r.lockWaitChan = std::make_shared<lockSignal>(1);
  // The queue entry and the response share one channel, which is how releaseLock reaches the
  // blocked thread.
  li.Waiters.push_back(lockOwner{goID, mode, source, r.lockWaitChan});
  li.waitersMade = true;
  if (mode == xLock) ++li.XLockWaiter;
  return r;
}

// An unlock that matches no category, key or holder is logged and changes nothing.
void LockManager::releaseLock(LockCategory c, const std::string& key, int64_t goID) {
  auto fields = [&] {
    return logs::Fields{logs::Int("GoId", goID), logs::Int("catalog", c), logs::String("key", key)};
  };
  auto cat = LockMap.find(c);
  if (cat == LockMap.end()) {
    logs::LogErrorWithMsg("Try to unlock an invalid lock type", fields());
    return;
  }
  auto it = cat->second.find(key);
  if (it == cat->second.end()) {
    logs::LogErrorWithMsg("Try to unlock an invalid lock", fields());
    return;
  }
  LockItem& li = it->second;
  if (li.Holders.erase(goID) == 0) {
    logs::LogErrorWithMsg("Try to unlock a lock which held by others", fields());
    return;
  }
  if (!li.Holders.empty()) {
    // A sharer that asked for exclusive while others shared waits at the
    // front of the queue holding its share; once it is the only holder left
    // nobody else can release for it, so it is granted here.
    if (li.Holders.size() == 1 && !li.Waiters.empty()) {
      const lockOwner& front = li.Waiters.front();
      if (front.LockMode == xLock && front.GoID == li.Holders.begin()->first) {
        // The thread is already in Holders, so only the mode changes.
        li.LockMode = xLock;
        --li.XLockWaiter;
        // front refers into the queue, so the channel must be closed before the pop.
        front.lockResp->Close();
        li.Waiters.pop_front();
      }
    }
    return;
  }
  if (li.Waiters.empty()) {
    // Items exist only while someone holds them, which is why grantLock can take a missing key as
    // free. li is gone after this.
    cat->second.erase(it);
    return;
  }
  if (li.Waiters.front().LockMode == xLock) {
    lockOwner w = std::move(li.Waiters.front());
    li.Waiters.pop_front();
    li.LockMode = xLock;
    --li.XLockWaiter;
    w.lockResp->Close();
    w.lockResp.reset();
    li.Holders.emplace(w.GoID, std::move(w));
    return;
  }
  li.LockMode = sLock;
  // Shares are granted together up to the first exclusive request. With S1, S2, X3, S4 queued, S1
  // and S2 get the lock while X3 and S4 stay.
  while (!li.Waiters.empty() && li.Waiters.front().LockMode == sLock) {
    lockOwner w = std::move(li.Waiters.front());
    li.Waiters.pop_front();
    w.lockResp->Close();
    w.lockResp.reset();
    li.Holders.emplace(w.GoID, std::move(w));
  }
}

// ---------------------------------------------------------------- dump

namespace {
void AppendString(std::string& out, std::string_view s) {
  logs::AppendJSONString(out, s, {.escape_html_and_line_separators = true});
}

void AppendOwner(std::string& out, const lockOwner& o) {
  out += "{\"GoID\":";
  out += std::to_string(o.GoID);
  out += ",\"LockMode\":";
  out += std::to_string(static_cast<int>(o.LockMode));
  out += ",\"Source\":";
  AppendString(out, o.Source);
  out += '}';
}

void AppendItem(std::string& out, const LockItem& li) {
  out += "{\"LockCategory\":";
  out += std::to_string(static_cast<int>(li.LockCategory));
  out += ",\"LockMode\":";
  out += std::to_string(static_cast<int>(li.LockMode));
  out += ",\"XLockWaiter\":";
  out += std::to_string(li.XLockWaiter);
  out += ",\"Key\":";
  AppendString(out, li.Key);
  out += ",\"Holders\":{";
  // Sorting makes the dump independent of map order. The ids are compared as text, so 10 comes
  // before 9.
  std::vector<std::pair<std::string, const lockOwner*>> holders;
  for (const auto& [id, o] : li.Holders) holders.emplace_back(std::to_string(id), &o);
  std::sort(holders.begin(), holders.end());
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i) out += ',';
    AppendString(out, holders[i].first);
    out += ':';
    AppendOwner(out, *holders[i].second);
  }
  out += "},\"Waiters\":";
  // An item that has never had a waiter shows null; one whose queue has emptied again shows [].
  if (!li.waitersMade) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < li.Waiters.size(); ++i) {
      if (i) out += ',';
      AppendOwner(out, li.Waiters[i]);
    }
    out += ']';
  }
  out += '}';
}
}  // namespace

// The vectors hold pointers into LockMap, valid only because mu_ stays held until the text is
// built.
std::string LockManager::showLock() const {
  std::vector<std::pair<std::string, const std::unordered_map<std::string, LockItem>*>> cats;
  for (const auto& [c, locks] : LockMap) cats.emplace_back(std::to_string(c), &locks);
  std::sort(cats.begin(), cats.end());
  std::string out = "{";
  for (size_t i = 0; i < cats.size(); ++i) {
    if (i) out += ',';
    AppendString(out, cats[i].first);
    out += ":{";
    std::vector<const LockItem*> items;
    for (const auto& [k, li] : *cats[i].second) items.push_back(&li);
    std::sort(items.begin(), items.end(), [](const LockItem* a, const LockItem* b) { return a->Key < b->Key; });
    for (size_t j = 0; j < items.size(); ++j) {
      if (j) out += ',';
      AppendString(out, items[j]->Key);
      out += ':';
      AppendItem(out, *items[j]);
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace jorv::mountagent::jorv
