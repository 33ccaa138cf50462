// The chunk hashers and their counters.
#include "mount-agent/jorv/dedup/chunk_hasher.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/logs/logs.h"

namespace jorv::mountagent::jorv {

// All fields are copied under one hold of the lock. ChunkHasher raises the counters and clears
// Active under that same lock, so a snapshot with active false already counts the extent just
// finished. While active is true, the extent under way is not in the counters yet.
void to_json(nlohmann::ordered_json& j, const ChunkHasherStats& s) {
  std::lock_guard<std::mutex> g(s.lock);
  j = nlohmann::ordered_json{{"active", s.Active.IsSet()},
                             {"bytesProcessed", s.BytesProcessed},
                             {"chunksProcessed", s.ChunksProcessed},
                             {"goid", s.Goid},
                             {"id", s.ID}};
}

std::string ChunkHasherStats::MarshalJSON() const { return nlohmann::ordered_json(*this).dump(); }

std::string MarshalChunkHasherStats(const chunkHasherStatsMap& stats) {
  // Keys in their text order ("0", "1", "10", ...), as a map keyed by text
  // sorts them.
  std::map<std::string, const ChunkHasherStats*> byKey;
  for (const auto& [id, s] : stats) byKey.emplace(std::to_string(id), s.get());
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  // The assignment goes through to_json, which locks one record at a time. Each record is
  // consistent in itself, but the whole object is no snapshot of a single moment.
  for (const auto& [key, s] : byKey) all[key] = *s;
  return all.dump(1, '\t');
}

chunkDigester::chunkDigester()
    : md_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), ctx_(EVP_MD_CTX_new()) {
  // Without SHA-1 no chunk could ever be stored.
  if (md_ == nullptr || ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1)
    logs::LogFatal("no SHA-1 digest for the chunk hashers");
}

chunkDigester::~chunkDigester() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

void chunkDigester::Digest(Extent& ext) {
  // Feeding the pieces in dataList order gives the hash of the joined bytes without first copying
  // them together.
  for (std::span<const std::byte> b : ext.dataList) EVP_DigestUpdate(ctx_, b.data(), b.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, ext.Hash.data(), &n);
  // PostProcessChunk compares the pages' LastWriteTime with this moment.
  ext.HashTime = std::chrono::system_clock::now();
  // A finished context takes no more data until it is set up again. The null type keeps the digest
  // chosen in the constructor, so nothing is fetched per extent.
  EVP_DigestInit_ex2(ctx_, nullptr, nullptr);
}

void ChunkHasher(sync::BoundedQueue<std::shared_ptr<Extent>>& queue, ChunkHasherStats& stats) {
  {
    std::lock_guard<std::mutex> g(stats.lock);
    // gettid names the calling thread, so this has to run in the hasher itself and not in Start.
    stats.Goid = static_cast<int64_t>(::gettid());
  }
  chunkDigester digester;
  std::shared_ptr<Extent> ext;
  while (queue.Pop(ext) == sync::QueueStatus::Ok) {
    stats.Active.Store(1);
    digester.Digest(*ext);
    {
      // Counting comes before the reply below, so whoever has received the reply finds the extent
      // in the counters.
      std::lock_guard<std::mutex> g(stats.lock);
      ++stats.ChunksProcessed;
      stats.BytesProcessed += ext->ChunkSize;
      stats.Active.Store(0);
    }
    // The queue has room for its one value: this never waits.
    ext->hashRespChan.Push(1);
    // The next Pop may wait for long. Without this, an idle hasher would keep its last extent
    // alive.
    ext.reset();
  }
}

chunkHasherThreads::~chunkHasherThreads() { Stop(); }

void chunkHasherThreads::Stop() {
  // Closing has to come first: clearing the vector joins each thread, and a hasher waiting in Pop
  // on an open queue would never end.
  if (queue_ != nullptr) queue_->Close();
  threads_.clear();  // joins
}

void chunkHasherThreads::Start(sync::BoundedQueue<std::shared_ptr<Extent>>* queue,
                               std::vector<ChunkHasherStats*> stats) {
  queue_ = queue;
  for (ChunkHasherStats* s : stats) threads_.emplace_back([queue, s] { ChunkHasher(*queue, *s); });
}

void startChunkHasherThreads(std::unique_ptr<sync::BoundedQueue<std::shared_ptr<Extent>>>& queue,
                             chunkHasherStatsMap& records, chunkHasherThreads& threads) {
  queue = std::make_unique<sync::BoundedQueue<std::shared_ptr<Extent>>>(kHashRequestCapacity);
  std::vector<ChunkHasherStats*> stats;
  // The map owns each record through a pointer, so the raw addresses given to the threads stay
  // valid while the map grows.
  for (int id = 0; id < kChunkHashers; ++id)
    stats.push_back((records[id] = std::make_unique<ChunkHasherStats>(id)).get());
  threads.Start(queue.get(), std::move(stats));
}

}  // namespace jorv::mountagent::jorv
