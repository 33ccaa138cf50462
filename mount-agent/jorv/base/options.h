// JorvOptions: the run-time options of the file system, and AtomicBoolean.
//
// The assembly fills the options at start; the REST options routes read and
// change them while the file system runs, so every field is an atomic and a
// reader sees either the old or the new value of a field (fields change one
// by one, not together). JSON: options_json.h.
#pragma once

#include <atomic>
#include <cstdint>

namespace jorv::mountagent::jorv {

struct JorvOptions {
  // A megablock flush is queued after a fingerprint range of a handle completes.
  std::atomic<bool> OptMbFlush{false};
  // Seconds: the refresh of recon-order chunks leaves entries younger than this.
  std::atomic<int64_t> ChunkRefreshDelay{0};
  // The busy test for the table optimizer answers "not busy" at once.
  std::atomic<bool> OptSkipDBBusyCheck{false};
  // Lowest tier given to the content-defined chunker.
  std::atomic<int64_t> OptMinDedupTier{0};
  std::atomic<bool> ReportSessCallerLoc{false};
  // Number of clone-page writer tasks.
  std::atomic<int64_t> OptCloneCntrWriterCount{0};
  // Operation event records are written.
  std::atomic<bool> EventLoggingEnabled{false};
  std::atomic<int64_t> EventRecordWriterCount{0};
  std::atomic<int64_t> ContainerUploaderCount{0};
  // Page sizes in bytes: data pages, pages of volume files, pages of clone files.
  std::atomic<int64_t> DataPageSize{0};
  std::atomic<int64_t> BasePageSize{0};
  std::atomic<int64_t> ClonePageSize{0};
  // Seconds between chunk-cache transaction refreshes.
  std::atomic<int64_t> ChunkTxnRefreshDelay{0};
  // 1 while a clone page dump runs; a dump starts only by changing it from 0.
  std::atomic<int32_t> SnapPageDumpInProgress{0};
  // Downloaded chunks are checked against their digest.
  std::atomic<bool> ValidateChunkDigest{false};
  // Seconds between the tries of an upload-cache row whose three tries
  // failed: such a row is never given up.
  std::atomic<int64_t> UploadRetryInterval{600};
};

// A 32-bit flag read and written atomically. Only the value 1 counts as set:
// its JSON form is true for 1 and false for anything else.
class AtomicBoolean {
 public:
  AtomicBoolean() = default;
  explicit AtomicBoolean(uint32_t v) : v_(v) {}

  uint32_t Load() const { return v_.load(); }
  void Store(uint32_t v) { v_.store(v); }
  uint32_t Swap(uint32_t v) { return v_.exchange(v); }
  bool IsSet() const { return Load() == 1; }

 private:
  std::atomic<uint32_t> v_{0};
};

}  // namespace jorv::mountagent::jorv
