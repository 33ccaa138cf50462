// ShardedCache: the read-ahead page cache, pages that read-ahead filled
// before a reader asked for them, keyed by getInodePageKey.
//
// Ten shards by page number modulo 10, each with a map, a first-in,
// first-out ring of pagesPerCQ key slots (a base page claims
// baseDataPageCount consecutive slots, a clone page or a deletion one) and
// two threads of its own: the evictor applies queued insertions and
// deletions and pushes out the entries whose slots it reuses; the timed
// evictor removes, every evictAge, the entries at the ring position once
// they are evictAge old. Every entry holds one reference of its page;
// removing the entry gives it back.
//
// Thread safety: CachePage, DeletePage and GetPage may be called from any
// thread; the maps and rings change only on the shard's own threads. Lock
// order: a shard's mutex, then a page's refCountMutex (then the file
// system's readAheadMutex, taken by the page's free).
//
// Lifetime: the pools of the cached pages must outlive the cache. Destroying
// the cache applies the items still queued, stops its 20 threads and gives
// back the references of every entry; no caller may be inside it then.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/sync/queue.h"

namespace jorv::mountagent::jorv {

struct ioPage;

inline constexpr int kCacheShards = 10;
// How often the timed evictors run and how old the entries they remove are.
inline constexpr std::chrono::milliseconds kCacheEvictAge{5000};

// One entry, or one queued deletion (no page).
struct cachePage {
  std::chrono::steady_clock::time_point cacheTime{};
  ioPage* page = nullptr;  // holds one reference
  // Closed by the evictor once the item is in place, for a caller that waits.
  std::shared_ptr<sync::BoundedQueue<std::monostate>> processSignal;
};

struct evictItem {
  std::unique_ptr<cachePage> p;
  std::string key;
};

class ShardedCache {
 public:
  ~ShardedCache();
  ShardedCache(const ShardedCache&) = delete;
  ShardedCache& operator=(const ShardedCache&) = delete;

  // Queues an insertion of newPage (handing the caller's reference to the
  // cache) or, with no page, a deletion, for the shard of pageNum (not
  // negative). force: wait for room in the shard's queue; otherwise an item
  // that finds it full is dropped (its page reference given back). wait:
  // return once the evictor applied the item (at once when dropped).
  void CachePage(int64_t pageNum, const std::string& key, ioPage* newPage, bool force, bool wait);
  // CachePage(pageNum, key, none, force, wait); returns at once, queueing
  // nothing, when the key's entry already is a deletion and nothing of its
  // shard waits to be applied: the evictor would only put one deletion in
  // the other's place (same slot, both expired).
  void DeletePage(int64_t pageNum, const std::string& key, bool wait);
  // Deletes every cached page of inode inodeID numbered firstPage or higher
  // and returns once the deletions are applied.
  void DeletePagesFrom(uint64_t inodeID, int64_t firstPage);
  // The cached page of key, or null; takes no reference: a user takes its
  // own with RefCountIncrWithCheck and uses the page only when that succeeds.
  ioPage* GetPage(int64_t pageNum, const std::string& key);
  // Slots of each shard's ring.
  int64_t pagesPerCQ() const { return pagesPerCQ_; }
  // Items waiting in a shard's queue (an observer for tests).
  size_t queued(int shard) const { return evictChans[shard]->size(); }
  // Items of a shard not yet applied (the same).
  int64_t unapplied(int shard) const { return unapplied_[shard].load(); }

 private:
  friend std::unique_ptr<ShardedCache> NewShardedPageCache(int64_t numPages,
                                                           std::chrono::milliseconds evictAge);
  ShardedCache(int64_t numPages, std::chrono::milliseconds evictAge);

  void evictor(int shard);
  void timedEvictor(std::stop_token stop, int shard);
  // Gives the record's page reference back and recycles it.
  void release(std::unique_ptr<cachePage> rec);
  int64_t advance(int64_t pos) const { return pos + 1 == pagesPerCQ_ ? 0 : pos + 1; }
  // Removes the entry whose key is in the slot (if it has one) into out and
  // marks the slot empty. Under the shard's mutex; out is released after it:
  // a page's release gives the read-ahead allowance back, whose holders
  // look shards up.
  void clearSlot(int shard, int64_t pos, std::vector<std::unique_ptr<cachePage>>& out);
  // Slots an entry claims: baseDataPageCount for a base page, else 1.
  static int64_t slotsOf(const cachePage& rec);

  const int64_t pagesPerCQ_;
  const std::chrono::milliseconds evictAge_;
  std::array<std::unordered_map<std::string, std::unique_ptr<cachePage>>, kCacheShards> pageMaps;
  std::array<std::shared_mutex, kCacheShards> mapMutexes;
  std::array<std::vector<std::string>, kCacheShards> evictCQs;
  std::array<int64_t, kCacheShards> evictIdxs{};
  std::array<std::unique_ptr<sync::BoundedQueue<evictItem>>, kCacheShards> evictChans;
  // Items of each shard handed to its queue and not yet applied (an item
  // counts from before its push until its evictor has put it in place).
  std::array<std::atomic<int64_t>, kCacheShards> unapplied_{};
  sync::BoundedQueue<std::unique_ptr<cachePage>> cachePagePool;
  // Last: they stop before the rest goes.
  std::array<std::jthread, kCacheShards> evictors_;
  std::array<std::jthread, kCacheShards> timedEvictors_;
};

// A cache of numPages slots in all, its threads started. evictAge is the
// timed eviction's period and age.
std::unique_ptr<ShardedCache> NewShardedPageCache(int64_t numPages,
                                                  std::chrono::milliseconds evictAge = kCacheEvictAge);

// The page key: "<inode id>:<page number>:<snapshot-mount inode id>", the
// last 0 outside a snapshot mount ("1234:7:0").
std::string getInodePageKey(uint64_t id, int64_t pageNum, uint64_t snapMountInodeID);

}  // namespace jorv::mountagent::jorv
