// The chunk hashers: threads that take completed extents from the file
// system's HashRequestChan, write each one's SHA-1 into Hash and HashTime and
// then put the one hash reply on its hashRespChan. Each hasher keeps its
// counters in a ChunkHasherStats record, which the REST API shows.
//
// Thread safety: a record's counters change only under its lock, which its
// JSON form also holds; Active is atomic. The records are made before the
// threads start and only read afterwards. A chunkDigester belongs to one
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <openssl/types.h>

#include "common/sync/queue.h"
#include "mount-agent/jorv/base/options.h"
#include "mount-agent/jorv/dedup/extent.h"

namespace jorv::mountagent::jorv {

inline constexpr int kChunkHashers = 50;
inline constexpr size_t kHashRequestCapacity = 100;

// The counters of one hasher.
struct ChunkHasherStats {
  explicit ChunkHasherStats(int id) : ID(id) {}
  ChunkHasherStats(const ChunkHasherStats&) = delete;
  ChunkHasherStats& operator=(const ChunkHasherStats&) = delete;

  // {"active","bytesProcessed","chunksProcessed","goid","id"}, taken under
  // the lock.
  std::string MarshalJSON() const;

  const int ID;             // 0 .. kChunkHashers - 1
  int64_t Goid = 0;         // the hasher thread's id, set when it starts
  int64_t ChunksProcessed = 0;
  int64_t BytesProcessed = 0;  // the sum of the extents' ChunkSize
  AtomicBoolean Active;        // 1 while hashing an extent
  mutable std::mutex lock;     // Goid, the counters, the clearing of Active
};
void to_json(nlohmann::ordered_json& j, const ChunkHasherStats& s);

// The hashers' records by hasher id.
using chunkHasherStatsMap = std::map<int, std::unique_ptr<ChunkHasherStats>>;
// The records as one object keyed by the ids in decimal, indented with one
// tab a level, as the REST API answers it.
std::string MarshalChunkHasherStats(const chunkHasherStatsMap& stats);

// One SHA-1 state, reset after each extent.
class chunkDigester {
 public:
  chunkDigester();
  ~chunkDigester();
  chunkDigester(const chunkDigester&) = delete;
  chunkDigester& operator=(const chunkDigester&) = delete;

  // Sets ext.Hash to the SHA-1 of its dataList, in place, and ext.HashTime.
  void Digest(Extent& ext);

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The hasher threads of a file system: closing their queue ends them (after
// the extents still queued); they are joined when this goes.
class chunkHasherThreads {
 public:
  chunkHasherThreads() = default;
  chunkHasherThreads(const chunkHasherThreads&) = delete;
  chunkHasherThreads& operator=(const chunkHasherThreads&) = delete;
  ~chunkHasherThreads();

  // queue outlives this.
  void Start(sync::BoundedQueue<std::shared_ptr<Extent>>* queue, std::vector<ChunkHasherStats*> stats);
  // Closes the queue and joins the hashers once they have drained it.
  void Stop();

 private:
  sync::BoundedQueue<std::shared_ptr<Extent>>* queue_ = nullptr;
  std::vector<std::jthread> threads_;
};

// Makes the hash request queue and one record per hasher, then starts the
// kChunkHashers hashers on them (the file system's startChunkHashers).
void startChunkHasherThreads(std::unique_ptr<sync::BoundedQueue<std::shared_ptr<Extent>>>& queue,
                             chunkHasherStatsMap& records, chunkHasherThreads& threads);

// The body of one hasher thread, until queue is closed and drained.
void ChunkHasher(sync::BoundedQueue<std::shared_ptr<Extent>>& queue, ChunkHasherStats& stats);

}  // namespace jorv::mountagent::jorv
