// The inode caches, their eviction callbacks, the store-backed rows of the
// inodes they turn away, and the read-ahead registry of an inode.
#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

namespace {
// Times one cache operation on every way out.
class timed {
 public:
  explicit timed(api::InstCategory c) : c_(c), id_(api::InstrumentBegin(c)) {}
  ~timed() { api::InstrumentEnd(c_, id_); }
  timed(const timed&) = delete;
  timed& operator=(const timed&) = delete;

 private:
  api::InstCategory c_;
  int64_t id_;
};
}  // namespace

db::DbCacheInode inodeCacheRow(const inodeInfo& n) {
  db::DbCacheInode r;
  r.InodeID = n.ID;
  r.FsInodeID = n.Filespace.FsInodeID;
  if (auto m = snapMountOf(n.Filespace)) r.FsInodeID = m->InodeID;
  inodePlace p = n.place();
  r.ParentInodeID = p.Parent;
  r.ObjID = n.ObjID;
  r.ObjSize = n.Attributes.Size;
  r.Hl = std::move(p.HL);
  r.Ll = std::move(p.LL);
  r.IsDir = n.IsDir;
  r.Ctime = toDbTime(n.Attributes.Ctime);
  r.Mtime = toDbTime(n.Attributes.Mtime);
  r.Atime = toDbTime(n.Attributes.Atime);
  r.ExtAttrSize = n.ExtAttrSize;
  r.Mode = n.Attributes.Mode;
  return r;
}

std::shared_ptr<inodeInfo> Namespace::cachedInode(uint64_t id) {
  std::shared_ptr<inodeInfo> hit;
  if (std::optional<cacheValue> v = getWithInstr(cacheTypeInode, api::InstInodeCacheGet, id))
    if (auto* p = std::get_if<std::shared_ptr<inodeInfo>>(&*v)) hit = *p;
  if (offeredInodesCount.load(std::memory_order_acquire) == 0) return hit;
  std::shared_ptr<inodeInfo> offered;
  {
    std::lock_guard<std::mutex> l(offeredInodesMutex);
    auto it = offeredInodes.find(id);
    if (it == offeredInodes.end()) return hit;
    if (!hit) return it->second;
    offered = std::move(it->second);
    offeredInodes.erase(it);
    offeredInodesCount.fetch_sub(1, std::memory_order_release);
  }
  // The cache still shows an older record: the last offer wins, as it
  // would have once applied. The key is stored, so this shows at once.
  if (offered != hit) inodeCache->SetWithTTL(id, offered, inodeInfoCost, std::chrono::nanoseconds(0));
  return offered;
}

void Namespace::forgetOffered(uint64_t id, const inodeInfo* only) {
  if (offeredInodesCount.load(std::memory_order_acquire) == 0) return;
  std::lock_guard<std::mutex> l(offeredInodesMutex);
  auto it = offeredInodes.find(id);
  if (it == offeredInodes.end() || (only && it->second.get() != only)) return;
  offeredInodes.erase(it);
  offeredInodesCount.fetch_sub(1, std::memory_order_release);
}

std::optional<cacheValue> Namespace::getWithInstr(cacheType t, api::InstCategory c, uint64_t key) {
  timed tm(c);
  switch (t) {
    case cacheTypeInode:
      if (auto v = inodeCache->Get(key)) return cacheValue(std::move(*v));
      return std::nullopt;
    case cacheTypeInodeMap:
      if (auto v = inodeMapCache->Get(key)) return cacheValue(*v);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

costcache::SetResult Namespace::setWithInstr(cacheType t, api::InstCategory c, uint64_t key, cacheValue value,
                                             int64_t cost) {
  timed tm(c);
  switch (t) {
    case cacheTypeInode: {
      auto* info = std::get_if<std::shared_ptr<inodeInfo>>(&value);
      if (!info || !*info) return {};
      std::shared_ptr<inodeInfo> rec = *info;
      // Offered before the cache is asked, so that no moment shows neither.
      {
        std::lock_guard<std::mutex> l(offeredInodesMutex);
        if (offeredInodes.insert_or_assign(key, rec).second) offeredInodesCount.fetch_add(1, std::memory_order_release);
      }
      costcache::SetResult r = inodeCache->SetWithTTL(key, rec, cost, std::chrono::nanoseconds(0));
      if (!r.accepted) {
        forgetOffered(key, rec.get());
        logs::LogDebug(logs::TrFsInode, "Inode rejected from cache", {Uint("inodeID", key)});
        // The callers may hold the inode's attribute lock: the row is read
        // without it.
        if ((rec->IsDir || rec->Attributes.Size != 0) && enableJournalInodeCache && journal())
          journal()->queueInodeCacheSet(std::make_shared<db::DbCacheInode>(inodeCacheRow(*rec)));
      }
      return r;
    }
    case cacheTypeJournalInode: {
      const auto* id = std::get_if<uint64_t>(&value);
      if (!enableJournalInodeCache || !JournalInodeCache || !id) return {};
      return JournalInodeCache->SetWithTTL(key, *id, cost, std::chrono::nanoseconds(0));
    }
    case cacheTypeInodeMap: {
      const auto* e = std::get_if<InodeMapEntry>(&value);
      if (!e) return {};
      // A cached entry of another object is dropped first; one of the same
      // object is replaced in place.
      if (auto old = inodeMapCache->Get(key); old && old->ObjID != e->ObjID) inodeMapCache->Del(key);
      return inodeMapCache->SetWithTTL(key, *e, cost, std::chrono::nanoseconds(0));
    }
    default:
      return {};
  }
}

void Namespace::delWithInstr(cacheType t, api::InstCategory c, uint64_t key) {
  timed tm(c);
  switch (t) {
    case cacheTypeInode: {
      forgetOffered(key, nullptr);
      inodeCache->Del(key);
      logs::LogDebug(logs::TrFsInode, "InodeCacheDel inode", {Uint("inodeID", key)});
      if (journal()) {
        Error e = dbHandle()->InodeCacheDel(key);
        if (db::IsNotFound(e)) {
          logs::LogDebug(logs::TrFsInode, "InodeCacheDel not found inode", {Uint("inodeID", key)});
        } else if (e) {
          logs::LogErrorWithMsg(fmt::format("error delete inodeId {} from inodeCache: {}", key, e.Message()));
        }
      }
      if (JournalInodeCache) JournalInodeCache->Del(key);
      break;
    }
    case cacheTypeInodeMap:
      inodeMapCache->Del(key);
      break;
    default:
      break;
  }
}

void Namespace::DeleteInodeCache(uint64_t inodeID) {
  logs::LogDebug(logs::TrFsInode, "Deleting inode", {Uint("inodeID", inodeID)});
  delWithInstr(cacheTypeInode, api::InstInodeCacheDel, inodeID);
}

void Namespace::OnInodeCacheEvict(const costcache::Item<std::shared_ptr<inodeInfo>>& item) {
  if (!item.Value) return;
  const std::shared_ptr<inodeInfo>& rec = *item.Value;
  if (!rec) {
    logs::LogErrorWithMsg("OnInodeCacheEvict with Invalid type");
    return;
  }
  if (inodeCacheEvictHook) inodeCacheEvictHook(*rec);
  forgetOffered(item.Key, rec.get());
  if (isFixedInode(rec->ID)) return;
  std::shared_lock<std::shared_mutex> a(rec->attrMutex);
  if (!rec->IsDir && rec->Attributes.Size == 0) return;
  if (enableJournalInodeCache && journal())
    journal()->queueInodeCacheSet(std::make_shared<db::DbCacheInode>(inodeCacheRow(*rec)));
}

void Namespace::OnJournalInodeCacheEvict(const costcache::Item<uint64_t>& item) {
  if (!item.Value) return;
  if (enableJournalInodeCache && journal()) journal()->queueInodeCacheDel(*item.Value);
}

int64_t Namespace::GetPageSize(const std::shared_ptr<SnapMount>& snapMount) {
  if (!options()) return 0;
  return snapMount ? options()->ClonePageSize.load() : options()->BasePageSize.load();
}

}  // namespace jorv::mountagent::jorv
