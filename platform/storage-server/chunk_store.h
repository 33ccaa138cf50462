// The stand-in's chunk store: the chunks that arrived in uploaded containers,
// indexed by (SHA-1, size), each with the server chunk id it was given. Their
// bytes (decompressed) are in files (chunk_files.h), never in memory: the
// index is all the store holds. Dedup queries, chunk refreshes, chunk
// downloads, recon orders and object retrieval answer from it.
//
// A copy of the store (a transaction's staging copy) shares the index, in
// leaves that a change copies one at a time (object_index.h), the list of
// uploads until one of them changes it, and the chunk files always.
//
// Not thread-safe by itself: reached only through StateStore (state.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/wire.h"
#include "common/errors/errors.h"
#include "platform/storage-server/chunk_files.h"
#include "platform/storage-server/copy_on_write.h"
#include "platform/storage-server/object_index.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

struct StoredChunkData {
  int64_t id = 0;          // the server's chunk id
  std::string sha1;        // 20 bytes
  uint32_t size = 0;
  uint32_t container = 0;  // the container it arrived in (0: put by a test)
  uint32_t stored = 0;     // bytes of its image's data in the container (LZ4 or plain), header left out
  int64_t refreshed = 0;   // seconds since the epoch of the last refresh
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

// The container uploads received, oldest first, shared by the copies of the
// store until one of them adds one.
class UploadLog {
 public:
  using List = std::vector<ContainerUploadRecord>;
  void push_back(ContainerUploadRecord r) { l_.mut().push_back(std::move(r)); }
  size_t size() const { return l_.get().size(); }
  bool empty() const { return l_.get().empty(); }
  const ContainerUploadRecord& operator[](size_t i) const { return l_.get()[i]; }
  const ContainerUploadRecord& back() const { return l_.get().back(); }
  List::const_iterator begin() const { return l_.get().begin(); }
  List::const_iterator end() const { return l_.get().end(); }
  operator List() const { return l_.get(); }  // NOLINT(google-explicit-constructor): read as the list it is

 private:
  CopyOnWrite<List> l_;
};

class ChunkStore final : public StateComponent {
 public:
  std::string Name() const override { return "chunks"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;
  // The index grows with the data stored: each write logs the chunks it
  // added or changed, never the whole index.
  bool Journaled() const override { return true; }
  void KeepChanges(bool on) override;
  std::optional<std::string> TakeChanges() override;
  Error ApplyChanges(const std::string& line) override;

  // Where the chunk files are: dir (made when missing), or a temporary
  // directory of the store's own. Before anything is stored or loaded;
  // without either call a temporary directory is made at the first Put.
  Error UseDirectory(const std::string& dir);
  Error UseTemporaryDirectory();
  // The chunk files, shared with every copy of the store (null before the
  // directory is chosen). Reading them needs no lock.
  std::shared_ptr<ChunkFiles> Files() const { return files_; }

  const StoredChunkData* Find(std::string_view sha1, uint32_t size) const;
  // Records a refresh of the chunk at `when` (seconds since the epoch);
  // false when it is not stored.
  bool Refresh(std::string_view sha1, uint32_t size, int64_t when);
  // Adds the chunk unless known; gives its id either way, 0 when its bytes
  // could not be written (logged; nothing added). `stored`: the bytes its
  // image's data took in the container (none: the chunk's size).
  int64_t Put(std::string sha1, std::string_view data, uint32_t container, std::optional<uint32_t> stored = {});
  // The same for a chunk waiting in the spool of Files(), kept unless known.
  Result<int64_t> Put(std::string sha1, uint32_t size, ChunkFiles::Spooled data, uint32_t container,
                      uint32_t stored);
  // Appends the chunk's bytes [offset, offset + len) to out.
  Error ReadData(const StoredChunkData& c, uint64_t offset, uint64_t len, std::string& out) const;
  int64_t NextChunkID() { return index_.mut().nextChunkId++; }
  size_t size() const { return index_.get().chunks.size(); }

  struct Totals {
    uint64_t chunks = 0, rawBytes = 0, storedBytes = 0;
  };
  // What the store holds: each distinct chunk once.
  Totals Sum() const;

  UploadLog uploads;  // most recent last

 private:
  using Key = std::pair<std::string, uint32_t>;  // SHA-1, size
  struct Index {
    SharedSortedMap<Key, StoredChunkData> chunks;
    int64_t nextChunkId = 1;
    Totals totals;
  };
  // Stores c in the index, its totals in step.
  static void PutEntry(Index& index, StoredChunkData c);
  int64_t add(std::string sha1, uint32_t size, uint32_t container, uint32_t stored);
  // One entry of the saved index or of a journal line, its file checked
  // (or, for an entry with its bytes inside, written).
  Result<StoredChunkData> entryOf(const nlohmann::json& e);

  CopyOnWrite<Index> index_;
  std::shared_ptr<ChunkFiles> files_;
  // Chunks added or changed since the last TakeChanges, while changes are
  // kept, and the next id as last logged.
  bool keepChanges_ = false;
  std::set<Key> unsaved_;
  int64_t savedNextChunkId_ = 0;
};

// The SHA-1 of bytes, as 20 raw bytes.
std::string Sha1(std::string_view bytes);

}  // namespace jorv::platform::storageserver
