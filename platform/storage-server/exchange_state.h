// What a connection keeps between the verbs of an exchange that spans
// several: a container upload in progress and the data stream of the object
// inserted last. Both live in the connection's SessionState (handler.h), so
// whatever ends the connection frees them.
//
// Thread safety: used on the connection's thread only; the server's tally
// that ContainerUpload keeps is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/storage-server/chunk_store.h"
#include "platform/storage-server/object_store.h"

namespace jorv::platform::storageserver {

struct ParsedChunk {
  std::string sha1;
  uint32_t size = 0;
  ChunkFiles::Spooled data;  // the decoded bytes, waiting in the chunk files' spool
  uint32_t stored = 0;       // bytes of the image's data as it arrived
};

// One container as it arrived, with its chunks decoded (none when refused).
struct PendingContainer {
  ContainerUploadRecord record;
  std::vector<ParsedChunk> chunks;
};

// VB_PaBeginUploadCntrs up to VB_PaEndUploadCntrs. The decoded bytes it
// holds (in spool files) count in `tally` (the server's, shown by the
// control interface) until they are taken or the upload is destroyed;
// `tally` must outlive it.
class ContainerUpload {
 public:
  explicit ContainerUpload(std::atomic<uint64_t>& tally) : tally_(tally) {}
  ~ContainerUpload() { tally_ -= held_; }
  ContainerUpload(const ContainerUpload&) = delete;
  ContainerUpload& operator=(const ContainerUpload&) = delete;

  void Add(PendingContainer pc);
  // The containers received so far, in order; the upload holds no bytes
  // afterwards.
  std::vector<PendingContainer> Take();

 private:
  std::atomic<uint64_t>& tally_;
  uint64_t held_ = 0;  // the part of tally_ that is ours
  std::vector<PendingContainer> containers_;
};

// The data stream of the object a VB_BackInsNormEnhanced or VB_PaMbIns just
// inserted, checked at VB_EndDataStream against the digests of its chunks.
struct DataStream {
  uint64_t objId = 0;
  bool open = false;            // a file-data stream marker was seen
  uint16_t metaDigestType = 0;  // of the metadata chunk
  std::vector<StoredChunk> chunks;
};

}  // namespace jorv::platform::storageserver
