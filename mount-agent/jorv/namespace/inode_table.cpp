// Inode numbers, the inode map, lookup reference counts and the inode
// worker pool.
#include <condition_variable>

#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
// Set while the thread runs an inode job: a load asked from there would
// wait for a reply slot or a worker held by its own caller.
thread_local bool inInodeJob = false;
}  // namespace

inodeJobScope::inodeJobScope() { inInodeJob = true; }
inodeJobScope::~inodeJobScope() { inInodeJob = false; }
bool inodeJobScope::active() { return inInodeJob; }

// ---- reply slots

inodeRespPool::inodeRespPool(int64_t maxObjects)
    : maxObjects_(maxObjects), pool(static_cast<size_t>(maxObjects)) {
  for (int64_t i = 0; i < maxObjects; ++i) {
    slots_.push_back(std::make_unique<getInodeResp>());
    pool.TryPush(slots_.back().get());
  }
}

getInodeResp* inodeRespPool::get() {
  getInodeResp* r = nullptr;
  if (pool.TryPop(r) == sync::QueueStatus::Ok) return r;
  return pool.Pop(r) == sync::QueueStatus::Ok ? r : nullptr;
}

void inodeRespPool::put(getInodeResp* r) {
  r->err = Error();
  r->info.reset();
  std::monostate s;
  (void)r->resp.TryPop(s);
  (void)pool.TryPush(r);  // a full pool drops the slot (it stays owned here)
}

size_t SortInodeChildrenByID::Search(uint64_t id) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), id,
                             [](const Dirent& d, uint64_t v) { return d.Inode < v; });
  return static_cast<size_t>(it - entries.begin());
}

void Namespace::stopInodeTable() {
  inodeWorkerPool.reset();
  if (inodeIdRequestChan) inodeIdRequestChan->Close();
  if (inodeRefcountChan) inodeRefcountChan->Close();
  if (inodeIDAssignerThread.joinable()) inodeIDAssignerThread.join();
  if (inodeRefcounterThread.joinable()) inodeRefcounterThread.join();
}

// ---- numbers

void Namespace::inodeIDAssigner() {
  while (inodeIdRequestChan->Push(nextInodeID) == sync::QueueStatus::Ok) ++nextInodeID;
}

uint64_t Namespace::getNewInodeID() {
  uint64_t id = 0;
  return inodeIdRequestChan->Pop(id) == sync::QueueStatus::Ok ? id : 0;
}

Result<uint64_t> Namespace::GetOrAssignInodeIDForObjID(uint64_t fsInodeID, uint64_t objID,
                                                       uint64_t parentInodeID) {
  Result<uint64_t> found = journal()->GetInodeIdForObjID(db::TxnToken(), fsInodeID, objID);
  if (!found.ok() || *found != 0) return found;
  std::unique_lock<std::shared_mutex> l(inodeIdMutex);
  // Another thread may have numbered the object meanwhile.
  found = journal()->GetInodeIdForObjID(db::TxnToken(), fsInodeID, objID);
  if (!found.ok() || *found != 0) return found;
  const uint64_t id = getNewInodeID();
  if (id == 0) return errors::New("inode numbers are no longer issued");
  setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, id, InodeMapEntry{objID, fsInodeID, parentInodeID},
               InodeMapCacheEntrySize);
  if (Error e = journal()->InsertInodeMapping(db::TxnToken(), id, fsInodeID, objID, parentInodeID)) return e;
  return id;
}

Result<InodeMapEntry> Namespace::GetObjIDForInodeID(uint64_t inodeID) {
  if (auto v = getWithInstr(cacheTypeInodeMap, api::InstInodeMapGet, inodeID))
    if (const auto* e = std::get_if<InodeMapEntry>(&*v)) return *e;
  Result<db::InodeMapRow> r = journal()->GetObjIDForInode(db::TxnToken(), inodeID);
  if (!r.ok()) return r.error();
  return InodeMapEntry{r->ObjID, r->FsInodeID, r->ParentInodeID};
}

void Namespace::OnInodeMapCacheEvict(const costcache::Item<InodeMapEntry>&) {
  // An entry that falls out is found again in the store.
}

// ---- reference counts

void Namespace::countLookup(uint64_t id) {
  if (!inodeRefcountChan->TryPushQuiet({id, 1})) inodeRefcountChan->Push({id, 1});
}

void Namespace::inodeRefcounter() {
  // Lookups are queued without a wake (countLookup): the timed wait takes
  // them up when nothing else does.
  constexpr auto kQuietItemsWait = std::chrono::seconds(1);
  for (inodeRefcountReq req;;) {
    const sync::QueueStatus st = inodeRefcountChan->Pop(req, nullptr, sync::Clock::now() + kQuietItemsWait);
    if (st == sync::QueueStatus::Timeout) continue;
    if (st != sync::QueueStatus::Ok) break;
    applyRefcount(req);
    // Forgets that found the queue full wait aside, summed per inode, so
    // that the kernel's reading thread never waits on the queue. Every
    // lookup they answer was queued before them: they are applied only once
    // the queue is empty after this item, so that each such lookup has been
    // applied (this thread is the only one taking items). Applied earlier,
    // they could bring a count to zero early, and the inode would be
    // dropped and then counted again for ever. They are applied under the
    // lock (no store work: counts only go down), so that an empty set means
    // applied; the items still queued wake this loop again.
    std::lock_guard<std::mutex> l(pendingForgetsMutex);
    if (pendingForgets.empty() || inodeRefcountChan->size() != 0) continue;
    for (const auto& [id, n] : pendingForgets) applyRefcount({id, -static_cast<int64_t>(n)});
    pendingForgets.clear();
  }
}

void Namespace::applyRefcount(const inodeRefcountReq& req) {
  if (req.inodeID == 0) return;  // a wake-up only
  {
    auto it = inodeRefcounts.find(req.inodeID);
    if (it != inodeRefcounts.end()) {
      it->second += req.val;
      logs::LogDebug(logs::TrFsInode, "inode refcount adjusted",
                     {Uint("inodeID", req.inodeID), logs::Int("Adjustment", req.val),
                      logs::Int("New refcount", it->second)});
      if (it->second <= 0) {
        inodeRefcounts.erase(it);
        delWithInstr(cacheTypeInode, api::InstInodeCacheDel, req.inodeID);
      }
    } else {
      inodeRefcounts[req.inodeID] = req.val;
    }
  }
  if (req.val <= 0) return;
  {
    Result<InodeMapEntry> e = GetObjIDForInodeID(req.inodeID);
    if (!e.ok()) {
      logs::LogError(e.error());
      return;
    }
    if (e->ObjID == 0) return;
    for (int64_t i = 0; i < req.val; ++i)
      setWithInstr(cacheTypeInodeMap, api::InstInodeMapSet, req.inodeID, *e, InodeMapCacheEntrySize);
  }
}

// ---- obtaining an inode

struct Namespace::sharedLoad {
  bool done = false;
  uint64_t seq = 0;  // inodeLoadSeq once done
  inodeAndError result;
  std::condition_variable cv;
};

inodeAndError Namespace::getInodeFromWorkerPool(const Context& ctx, uint64_t id, bool refresh) {
  if (inodeJobScope::active()) {
    Error e = errors::Errorf("inode {} asked for from inside an inode load: refused, it could wait for ever", id);
    logs::LogError(e);
    return {nullptr, e};
  }
  getInodeResp* slot = inodeRespPool->get();
  if (!slot) return {nullptr, errors::New("inode loads are no longer served")};
  logs::Entry(logs::TrFsInode, {Uint("InodeID", id)});
  // A cached record that needs no child list is the answer as it stands:
  // the job's first step, run on the caller's thread, spares the two thread
  // switches of a job that every file operation would pay several times.
  if (!refresh) {
    std::shared_ptr<inodeInfo> cached = cachedInode(id);
    if (cached && !(cached->IsDir && cached->needChildListLoad.load())) {
      inodeRespPool->put(slot);
      return {std::move(cached), Error()};
    }
  }
  const uint64_t baseline = inodeLoadSeq.load();
  inodeWorkerPool->Go([this, ctx, id, refresh, slot, baseline] { inodeJob(ctx, id, refresh, slot, baseline); });
  std::monostate s;
  slot->resp.Pop(s);
  inodeAndError out{slot->info, slot->err};
  inodeRespPool->put(slot);
  if (out.second)
    logs::Exit(logs::TrFsInode, {logs::String("msg", "Error on inode lookup"), Uint("inodeID", id),
                                 logs::Bool("refresh", refresh), logs::Err(out.second)});
  return out;
}

void Namespace::inodeJob(const Context& ctx, uint64_t id, bool refresh, getInodeResp* slot, uint64_t baseline) {
  std::optional<inodeJobScope> job(std::in_place);
  std::shared_ptr<inodeInfo> cached = cachedInode(id);
  if (cached && !refresh) {
    if (cached->IsDir && cached->needChildListLoad.load()) {
      const std::string tag = GetRegisteredLocation(lockInodeChildren_GetInodeFromWorkerPool);
      if (lockInodeChildren(id, tag)) {
        if (cached->needChildListLoad.load()) {
          auto [list, err] = getDirectoryChildren(ctx, *cached);
          cached->Children = std::move(list);
          if (err) slot->err = err;
          else cached->needChildListLoad.store(false);
        }
        unlockInodeChildren(id, tag);
      }
    }
    slot->info = std::move(cached);
  } else {
    if (cached) {
      logs::LogDebug(logs::TrFsInode, "Got inode from cache but need to refresh", {Uint("inodeID", id)});
      delWithInstr(cacheTypeInode, api::InstInodeCacheDel, id);
    } else if (!refresh) {
      slot->info = owner_.openHandleInode(id);
    }
    if (!slot->info) {
      auto [info, err] = sharedSlowLoad(ctx, id, refresh, baseline);
      slot->info = std::move(info);
      slot->err = std::move(err);
    }
  }
  job.reset();
  slot->resp.Push(std::monostate{});  // last touch of the slot
}

inodeAndError Namespace::sharedSlowLoad(const Context& ctx, uint64_t id, bool refresh, uint64_t baseline) {
  const std::pair<uint64_t, bool> key{id, ctx.ValueAs<bool>(kSkipSetInMemoryCache).value_or(false)};
  std::unique_lock<std::mutex> l(inodeLoadMutex);
  for (;;) {
    auto it = inodeLoads.find(key);
    if (it == inodeLoads.end()) break;
    std::shared_ptr<sharedLoad> other = it->second;
    if (!other->done) {
      other->cv.wait(l, [&] { return other->done; });
      if (!refresh) return other->result;
      continue;  // a refresh runs after the load under way
    }
    // A load that ended after this job began serves it too.
    if (!refresh && other->seq > baseline) return other->result;
    break;
  }
  if (inodeLoads.size() >= 1024)
    std::erase_if(inodeLoads, [](const auto& kv) { return kv.second->done; });
  auto mine = std::make_shared<sharedLoad>();
  inodeLoads[key] = mine;
  l.unlock();
  inodeAndError r = getInodeSlow(ctx, id);
  l.lock();
  mine->result = r;
  mine->seq = inodeLoadSeq.fetch_add(1) + 1;
  mine->done = true;
  mine->cv.notify_all();
  return r;
}

std::shared_ptr<inodeInfo> Namespace::recordOfLoadUnderWay(uint64_t id) {
  if (inodeJobScope::active()) return nullptr;
  std::unique_lock<std::mutex> l(inodeLoadMutex);
  auto it = inodeLoads.find({id, false});
  if (it == inodeLoads.end()) return nullptr;
  std::shared_ptr<sharedLoad> load = it->second;
  load->cv.wait(l, [&] { return load->done; });
  return load->result.second ? nullptr : load->result.first;
}

bool Namespace::InodeHasRealChildren(inodeInfo& info) {
  if (!info.IsDir) return false;
  const std::string tag = GetRegisteredLocation(lockInodeChildren_InodeHasRealChildren);
  if (!lockInodeChildren(info.ID, tag)) return false;
  bool real = false;
  if (info.Children.size() > 2) {
    real = true;
    logs::LogDebug(logs::TrFsInodeDetail, "inode children", {Uint("inodeID", info.ID),
                                                             logs::Uint("info.Children", info.Children.size())});
  } else {
    for (const Dirent& d : info.Children)
      if (d.Name != "." && d.Name != "..") real = true;
  }
  unlockInodeChildren(info.ID, tag);
  return real;
}

}  // namespace jorv::mountagent::jorv
