/*
 * Caches page pointers under string keys, split into shards so that work on different page numbers
 * rarely meets on one lock. CachePage and DeletePage only queue a record; the shard's evictor
 * thread later puts it in the map and gives it a ring slot, while GetPage reads the map directly
 * under a shared lock. A second thread per shard sweeps out expired entries from the same ring
 * position, so both threads change map, ring and position under the shard's exclusive lock.
 * Displaced records are collected under that lock and released after it.
 */
#include "mount-agent/jorv/pages/page_cache.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "api/instr/instr.h"
#include "mount-agent/jorv/pages/page_pool.h"

namespace jorv::mountagent::jorv {

namespace {
// Marks an empty ring slot. It cannot equal a key from getInodePageKey, since those contain
// colons.
const std::string kInvalid = "INVALID";
using steady = std::chrono::steady_clock;
}  // namespace

// DeletePagesFrom matches the inode field as a prefix and parses the number after it, so the field
// order and the colons must stay as they are.
std::string getInodePageKey(uint64_t id, int64_t pageNum, uint64_t snapMountInodeID) {
  int64_t gid = api::InstrumentBegin(api::InstCacheKeyBuild);
  std::string key = fmt::format("{}:{}:{}", id, pageNum, snapMountInodeID);
  api::InstrumentEnd(api::InstCacheKeyBuild, gid);
  return key;
}

// Uses new directly because the constructor is private: this function is a friend,
// std::make_unique is not.
std::unique_ptr<ShardedCache> NewShardedPageCache(int64_t numPages, std::chrono::milliseconds evictAge) {
  return std::unique_ptr<ShardedCache>(new ShardedCache(numPages, evictAge));
}

// Integer division sets the ring size: 105 pages give 10 slots per shard, and 5 pages give 0,
// which is raised to 1 so that a ring position exists.
ShardedCache::ShardedCache(int64_t numPages, std::chrono::milliseconds evictAge)
    : pagesPerCQ_(numPages / kCacheShards > 0 ? numPages / kCacheShards : 1),
      evictAge_(evictAge),
      cachePagePool(static_cast<size_t>(numPages > 0 ? numPages : 1)) {
  for (int64_t i = 0; i < numPages; ++i) cachePagePool.TryPush(std::make_unique<cachePage>());
  for (int s = 0; s < kCacheShards; ++s) {
    evictCQs[s].assign(static_cast<size_t>(pagesPerCQ_), kInvalid);
    evictChans[s] = std::make_unique<sync::BoundedQueue<evictItem>>(static_cast<size_t>(pagesPerCQ_));
  }
  // Started in a second loop, once the rings and queues exist, because the threads use them at
  // once.
  for (int s = 0; s < kCacheShards; ++s) {
    evictors_[s] = std::jthread([this, s] { evictor(s); });
    timedEvictors_[s] = std::jthread([this, s](std::stop_token st) { timedEvictor(st, s); });
  }
}

ShardedCache::~ShardedCache() {
  // The evictors apply what is queued before they see the close.
  for (auto& q : evictChans) q->Close();
  for (auto& t : evictors_) t.join();
  for (auto& t : timedEvictors_) {
    t.request_stop();
    t.join();
  }
  // Pages go back to their pool outside the shard lock: a page's release
  // takes the pool's locks, which readers hold while they look up a shard.
  for (int s = 0; s < kCacheShards; ++s) {
    std::unordered_map<std::string, std::unique_ptr<cachePage>> taken;
    {
      std::unique_lock<std::shared_mutex> l(mapMutexes[s]);
      taken.swap(pageMaps[s]);
    }
    for (auto& [key, rec] : taken) release(std::move(rec));
  }
}

// Reads through the page pointer, so call it while the record still holds its reference.
int64_t ShardedCache::slotsOf(const cachePage& rec) {
  if (rec.page != nullptr && rec.page->isBasePage) return rec.page->pool->baseDataPageCount;
  return 1;
}

// Clears the page and the signal before recycling, so the next user of the record inherits
// neither.
void ShardedCache::release(std::unique_ptr<cachePage> rec) {
  if (!rec) return;
  if (rec->page != nullptr) rec->page->RefCountDec();
  rec->page = nullptr;
  rec->processSignal.reset();
  cachePagePool.TryPush(std::move(rec));  // dropped when the pool is full
}

void ShardedCache::CachePage(int64_t pageNum, const std::string& key, ioPage* newPage, bool force,
                             bool wait) {
  // Page 23 goes to shard 3 whatever its inode. Lookups and deletions of a key must pass the same
  // page number, or they search another shard.
  const int shard = static_cast<int>(pageNum % kCacheShards);
  std::unique_ptr<cachePage> rec;
  if (cachePagePool.TryPop(rec) != sync::QueueStatus::Ok || !rec) rec = std::make_unique<cachePage>();
  if (newPage != nullptr) {
    rec->cacheTime = steady::now();
    rec->page = newPage;
  } else {
    // A deletion counts as expired from the start.
    rec->cacheTime = steady::now() - evictAge_ - std::chrono::seconds(1);
    rec->page = nullptr;
  }
  std::shared_ptr<sync::BoundedQueue<std::monostate>> signal;
  if (wait) {
    // Nothing is ever pushed here: Pop blocks until the evictor closes the queue. Shared ownership
    // keeps it alive for whichever side finishes last.
    signal = std::make_shared<sync::BoundedQueue<std::monostate>>(1);
    rec->processSignal = signal;
  }
  // A refused item is destroyed by the queue: keep what must be given back.
  ioPage* page = rec->page;
  auto& q = *evictChans[shard];
  evictItem item{std::move(rec), key};
  // Counted before the push; otherwise the evictor could apply the item and subtract first, or
  // DeletePage could read 0 with an item already queued.
  unapplied_[shard].fetch_add(1);
  const bool queued = force ? q.Push(std::move(item)) == sync::QueueStatus::Ok
                            : q.TryPush(std::move(item));
  // Returns before the wait below, since no evictor will close the signal of a refused item.
  if (!queued) {
    unapplied_[shard].fetch_sub(1);
    if (page != nullptr) page->RefCountDec();
    return;
  }
  if (signal) {
    std::monostate m;
    while (signal->Pop(m) == sync::QueueStatus::Ok) {
    }
  }
}

void ShardedCache::DeletePage(int64_t pageNum, const std::string& key, bool wait) {
  // Every write drops its pages' keys and a base page takes several writes:
  // after the first, the evictor's round trip would change nothing.
  const int shard = static_cast<int>(pageNum % kCacheShards);
  {
    std::shared_lock<std::shared_mutex> l(mapMutexes[shard]);
    // The evictor lowers this count under the exclusive lock, so a 0 read here means the map
    // already shows the applied items.
    if (unapplied_[shard].load() == 0) {
      auto it = pageMaps[shard].find(key);
      if (it != pageMaps[shard].end() && it->second->page == nullptr) return;
    }
  }
  CachePage(pageNum, key, nullptr, true, wait);
}

// The colon in the prefix keeps inode 1 from matching keys of inode 12. Parsing stops at the next
// colon, so "12:7:0" yields page 7, and the snapshot-mount field is ignored.
void ShardedCache::DeletePagesFrom(uint64_t inodeID, int64_t firstPage) {
  const std::string prefix = fmt::format("{}:", inodeID);
  std::vector<std::pair<int64_t, std::string>> doomed;
  for (int shard = 0; shard < kCacheShards; ++shard) {
    std::shared_lock<std::shared_mutex> l(mapMutexes[shard]);
    for (const auto& [key, rec] : pageMaps[shard]) {
      if (!key.starts_with(prefix)) continue;
      const int64_t n = std::strtoll(key.c_str() + prefix.size(), nullptr, 10);
      if (n >= firstPage) doomed.emplace_back(n, key);
    }
  }
  // Runs with no shard lock held: each deletion may wait for an evictor that needs that lock
  // exclusively.
  for (const auto& [n, key] : doomed) DeletePage(n, key, true);
}

// A missing key and a deletion entry both give null.
ioPage* ShardedCache::GetPage(int64_t pageNum, const std::string& key) {
  const int shard = static_cast<int>(pageNum % kCacheShards);
  std::shared_lock<std::shared_mutex> l(mapMutexes[shard]);
  auto it = pageMaps[shard].find(key);
  return it == pageMaps[shard].end() ? nullptr : it->second->page;
}

void ShardedCache::clearSlot(int shard, int64_t pos, std::vector<std::unique_ptr<cachePage>>& out) {
  std::string& slot = evictCQs[shard][static_cast<size_t>(pos)];
  if (slot == kInvalid) return;
  auto& m = pageMaps[shard];
  auto it = m.find(slot);
  if (it == m.end()) return;
  out.push_back(std::move(it->second));
  m.erase(it);
  slot = kInvalid;
}

void ShardedCache::evictor(int shard) {
  auto& q = *evictChans[shard];
  auto& m = pageMaps[shard];
  auto& ring = evictCQs[shard];
  int64_t& pos = evictIdxs[shard];
  evictItem item;
  // The entries pushed out: given back once the shard is unlocked, and only
  // then is a waiting caller told.
  std::vector<std::unique_ptr<cachePage>> out;
  while (q.Pop(item) == sync::QueueStatus::Ok) {
    // Taken out first, because the record is about to move into the map while the signal is still
    // needed at the end.
    std::shared_ptr<sync::BoundedQueue<std::monostate>> signal = std::move(item.p->processSignal);
    {
      std::unique_lock<std::shared_mutex> l(mapMutexes[shard]);
      auto it = m.find(item.key);
      const bool existed = it != m.end();
      if (existed) out.push_back(std::move(it->second));
      // Must come before the record is moved away below.
      const int64_t slots = slotsOf(*item.p);
      if (existed) {
        // The new entry takes over the old one's slot; the ring stays.
        it->second = std::move(item.p);
      } else {
        m[item.key] = std::move(item.p);
        std::string& slot = ring[static_cast<size_t>(pos)];
        if (slot != kInvalid) {
          if (auto old = m.find(slot); old != m.end()) {
            out.push_back(std::move(old->second));
            m.erase(old);
          }
        }
        slot = item.key;
        pos = advance(pos);
        // With ten slots and position 8, a base page of four slots is stored at 8, clears 9, 0 and
        // 1, and leaves the position at 2. If the ring has fewer slots than the page claims, the
        // loop comes round to the page's own slot and removes it again.
        for (int64_t i = 1; i < slots; ++i) {
          clearSlot(shard, pos, out);
          pos = advance(pos);
        }
      }
      unapplied_[shard].fetch_sub(1);
    }
    for (auto& rec : out) release(std::move(rec));
    out.clear();
    if (signal) signal->Close();
  }
}

void ShardedCache::timedEvictor(std::stop_token stop, int shard) {
  std::mutex sleepMu;
  std::condition_variable_any sleepCv;
  auto& m = pageMaps[shard];
  auto& ring = evictCQs[shard];
  int64_t& pos = evictIdxs[shard];
  for (;;) {
    {
      std::unique_lock<std::mutex> l(sleepMu);
      // A timeout returns false and starts a sweep; only a stop request returns true, and it also
      // cuts the sleep short.
      if (sleepCv.wait_for(l, stop, evictAge_, [&] { return stop.stop_requested(); })) return;
    }
    std::vector<std::unique_ptr<cachePage>> out;
    {
      std::unique_lock<std::shared_mutex> l(mapMutexes[shard]);
      for (;;) {
        std::string& slot = ring[static_cast<size_t>(pos)];
        // An empty slot ends the sweep, so nothing expires while the ring is filling for the first
        // time.
        if (slot == kInvalid) break;
        auto it = m.find(slot);
        // The first entry that is still young also ends the sweep, even if expired ones lie behind
        // it.
        if (it == m.end() || steady::now() - it->second->cacheTime < evictAge_) break;
        const int64_t slots = slotsOf(*it->second);
        out.push_back(std::move(it->second));
        m.erase(it);
        slot = kInvalid;
        pos = advance(pos);
        // Skips the rest of the slots the entry claimed, so the position lands on the next entry's
        // slot.
        for (int64_t i = 1; i < slots; ++i) {
          clearSlot(shard, pos, out);
          pos = advance(pos);
        }
      }
    }
    for (auto& rec : out) release(std::move(rec));
  }
}

}  // namespace jorv::mountagent::jorv
