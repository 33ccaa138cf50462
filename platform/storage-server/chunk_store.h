// The stand-in's chunk store: the chunks that arrived in uploaded containers,
// indexed by (SHA-1, size), each with the server chunk id it was given and
// its data (decompressed). Dedup queries, chunk refreshes, chunk downloads,
// recon orders and object retrieval answer from it.
//
// A copy of the store (a transaction's staging copy) shares the index until
// one of them changes it, and the chunks' bytes always.
//
// Not thread-safe by itself: reached only through StateStore (state.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/wire.h"
#include "common/errors/errors.h"
#include "platform/storage-server/copy_on_write.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct StoredChunkData {
  int64_t id = 0;          // the server's chunk id
  std::string sha1;        // 20 bytes
  uint32_t size = 0;
  uint32_t container = 0;  // the container it arrived in (0: put by a test)
  uint32_t stored = 0;     // bytes of its image's data in the container (LZ4 or plain), header left out
  int64_t refreshed = 0;   // seconds since the epoch of the last refresh
  // The size bytes, shared by every copy of the entry and of the store:
  // never copied once stored.
  std::shared_ptr<const std::string> bytes;

  std::string_view data() const { return bytes ? std::string_view(*bytes) : std::string_view(); }
};

// One container upload as the stand-in saw it (for tests; not persisted).
struct ContainerUploadRecord {
  uint32_t cntrId = 0;
  uint64_t dataSize = 0;              // announced
  std::vector<uint64_t> pieces;       // VB_ExtData body sizes, in order
  uint32_t resultCode = 0;            // 0 stored
  std::string why;                    // why it failed
  std::string dataSha256;             // of the data received, lower-case hexadecimal
  bool paddingZero = true;            // every byte between images (as far as walked) is zero
};

class ChunkStore final : public StateComponent {
 public:
  std::string Name() const override { return "chunks"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  const StoredChunkData* Find(std::string_view sha1, uint32_t size) const;
  StoredChunkData* Find(std::string_view sha1, uint32_t size);
  // Adds the chunk unless known; gives its id either way. `stored`: the
  // bytes its image's data took in the container (none: the chunk's size).
  int64_t Put(std::string sha1, std::string data, uint32_t container, std::optional<uint32_t> stored = {});
  int64_t NextChunkID() { return index_.mut().nextChunkId++; }
  size_t size() const { return index_.get().chunks.size(); }

  struct Totals {
    uint64_t chunks = 0, rawBytes = 0, storedBytes = 0;
  };
  // What the store holds: each distinct chunk once.
  Totals Sum() const;

  std::vector<ContainerUploadRecord> uploads;  // most recent last

 private:
  struct Index {
    std::map<std::pair<std::string, uint32_t>, StoredChunkData> chunks;
    int64_t nextChunkId = 1;
  };
  CopyOnWrite<Index> index_;
};

// The SHA-1 of bytes, as 20 raw bytes.
std::string Sha1(std::string_view bytes);

}  // namespace jorv::platform::storageserver
