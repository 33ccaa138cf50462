// Extent: one content-defined chunk of a file on its way through the dedup
// pipeline, and the two orders its collections are sorted in.
//
// A fingerprinter makes and fills an extent; once completed it goes to the
// hashers (Hash, HashTime) and then to the job that owns its collection,
// which alone writes its outcome (Done, ChunkOnServer, ChunkInCache,
// HasData, ChunkID, CntrID, CntrOffset). While registered in the in-flight
// chunk map, other jobs read its outcome and wait on its completion signal
// (inflight_chunks.h says when that is safe).
//
// Ownership: extents are shared (ExtentCollection, the hasher queue, the
// in-flight map, a waiter's link). The views in dataList are not owned: they
// stay valid while the pages they lie in stay allocated, and pageMap holds
// those pages without a reference.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/sync/queue.h"
#include "mount-agent/jorv/base/consts.h"

namespace jorv::mountagent::jorv {

struct ioPage;

// Chunk-image flags.
inline constexpr uint16_t chunkFlagDefault = 0x400;  // on every extent a fingerprinter makes
inline constexpr uint16_t chunkFlagLZ4 = 0x10;       // store compressed with LZ4
inline constexpr uint16_t chunkFlagRaw = 0x40;       // compression asked for, stored unchanged
// Bytes of a chunk image's header, counted in MediaSize.
inline constexpr int chunkHeaderSize = 128;
// A waiter's limit on its wait for an in-flight twin.
inline constexpr std::chrono::seconds inflightWaitLimit{10};

using sha1Digest = std::array<uint8_t, 20>;

// Closed once, when a registered extent's store is reported; never reopened.
using completionSignal = sync::BoundedQueue<std::monostate>;

struct Extent {
  Extent() = default;
  Extent(const Extent&) = delete;
  Extent& operator=(const Extent&) = delete;

  std::vector<std::span<const std::byte>> dataList;  // the chunk's bytes in order, in page memory
  int ChunkSize = 0;                                 // the sum of dataList's lengths
  int MediaSize = 0;      // image length: header + stored data
  uint16_t Flags = 0;     // chunkFlag* bits
  sha1Digest Hash{};      // written by a hasher before its reply
  digestType DigestType = cryptoNoDigestType;
  uint64_t Offset = 0;    // of the first byte within the megablock
  int64_t ChunkID = 0;
  int32_t CntrID = 0;     // the local container holding the image
  uint64_t CntrOffset = 0;
  bool Done = false;           // stored, or found stored
  bool ChunkOnServer = false;  // the storage server holds it
  bool HasData = false;        // no lookup found it: its own data is written
  chunkType Type = ChunkTypeDedup;
  bool ChunkInCache = false;   // in the local chunk cache
  // The hash reply: a hasher puts one value once Hash and HashTime are set.
  sync::BoundedQueue<int> hashRespChan{1};
  // The reply was taken: a collection stored again does not wait for another.
  bool hashReplyTaken = false;
  // The registered twin this extent waits for; none for an owner.
  std::shared_ptr<Extent> inflightChunk;
  // Made when the extent registers; none for a waiter. Read by waiters
  // only under the shard lock.
  std::shared_ptr<completionSignal> inflightWriteChan;
  // When a waiter's limit ends (inflightWaitLimit after its link).
  std::optional<std::chrono::steady_clock::time_point> inflightTimer;
  bool failed = false;  // storing failed; written under the shard lock at the report
  std::chrono::system_clock::time_point HashTime{};
  std::unordered_map<int64_t, ioPage*> pageMap;  // pages the data lies in, by page number
  bool ForceDigestValidate = false;  // a page changed after the digest was taken
};

using ExtentCollection = std::vector<std::shared_ptr<Extent>>;

// ExtentCollection's order: ChunkSize ascending.
struct ExtentCollectionLess {
  bool operator()(const std::shared_ptr<Extent>& a, const std::shared_ptr<Extent>& b) const {
    return a->ChunkSize < b->ChunkSize;
  }
};

// Offset ascending.
struct ObjectExtentSorter {
  bool operator()(const std::shared_ptr<Extent>& a, const std::shared_ptr<Extent>& b) const {
    return a->Offset < b->Offset;
  }
};

}  // namespace jorv::mountagent::jorv
