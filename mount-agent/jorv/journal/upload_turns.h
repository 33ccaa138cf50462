// UploadTurns: an upload batch's claim on a megablock that readers hold.
//
// Reads of a queued megablock hold its upload-cache lock shared for a whole
// page fill, and the batch only try-locks it (it never waits while holding
// other megablocks): readers that overlap would keep it out for good. So a
// refused batch marks the megablock wanted for a short while; a reader
// about to take the lock waits (bounded by the mark) until the batch has it
// or gives up, so the holders drain and the batch gets its turn.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace jorv::mountagent::jorv {

class UploadTurns {
 public:
  using Clock = std::chrono::steady_clock;

  UploadTurns() = default;
  UploadTurns(const UploadTurns&) = delete;
  UploadTurns& operator=(const UploadTurns&) = delete;

  // Marks the megablock wanted until Done, or until `until` at the latest.
  void Want(uint64_t inodeID, int32_t mbSeq, Clock::time_point until);
  void Done(uint64_t inodeID, int32_t mbSeq);
  // Returns once the megablock is not wanted (its mark ended or expired).
  void WaitTurn(uint64_t inodeID, int32_t mbSeq);
  // Whether the megablock is wanted now.
  bool Wanted(uint64_t inodeID, int32_t mbSeq);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<uint64_t, int32_t>, Clock::time_point> wanted_;  // under mu_
};

}  // namespace jorv::mountagent::jorv
