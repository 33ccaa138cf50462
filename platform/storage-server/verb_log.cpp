/*
 * Keeps received verbs in a bounded queue and numbers each under the lock that appends it, so
 * queue order and number order agree.
 */
#include "platform/storage-server/verb_log.h"

namespace jorv::platform::storageserver {

void VerbLog::Append(VerbLogEntry e) {
  std::lock_guard g(mu_);
  e.seq = nextSeq_++;
  e.time = std::chrono::system_clock::now();
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<VerbLogEntry> VerbLog::Since(uint64_t since) const {
  std::lock_guard g(mu_);
  std::vector<VerbLogEntry> out;
  for (auto& e : entries_)
    if (e.seq > since) out.push_back(e);
  return out;
}

void VerbLog::Clear() {
  std::lock_guard g(mu_);
  // nextSeq_ keeps counting, so a LastSeq taken before the clear still works with Since.
  entries_.clear();
}

uint64_t VerbLog::LastSeq() const {
  std::lock_guard g(mu_);
  return nextSeq_ - 1;
}

}  // namespace jorv::platform::storageserver
