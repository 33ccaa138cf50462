#include "mount-agent/jorv/journal/upload_turns.h"

namespace jorv::mountagent::jorv {

void UploadTurns::Want(uint64_t inodeID, int32_t mbSeq, Clock::time_point until) {
  std::lock_guard<std::mutex> g(mu_);
  wanted_[{inodeID, mbSeq}] = until;
}

void UploadTurns::Done(uint64_t inodeID, int32_t mbSeq) {
  {
    std::lock_guard<std::mutex> g(mu_);
    wanted_.erase({inodeID, mbSeq});
  }
  cv_.notify_all();
}

bool UploadTurns::Wanted(uint64_t inodeID, int32_t mbSeq) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = wanted_.find({inodeID, mbSeq});
  return it != wanted_.end() && Clock::now() < it->second;
}

void UploadTurns::WaitTurn(uint64_t inodeID, int32_t mbSeq) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    auto it = wanted_.find({inodeID, mbSeq});
    if (it == wanted_.end()) return;
    const Clock::time_point until = it->second;
    if (Clock::now() >= until) {
      wanted_.erase(it);
      return;
    }
    cv_.wait_until(l, until);
  }
}

}  // namespace jorv::mountagent::jorv
