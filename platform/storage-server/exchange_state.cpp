/*
 * Keeps held_ and the shared tally in step: Add raises both by the chunks' decoded sizes, and Take
 * zeroes held_ so the destructor subtracts nothing twice.
 */
#include "platform/storage-server/exchange_state.h"

namespace jorv::platform::storageserver {

void ContainerUpload::Add(PendingContainer pc) {
  uint64_t n = 0;
  for (const auto& ch : pc.chunks) n += ch.size;
  held_ += n;
  tally_ += n;
  containers_.push_back(std::move(pc));
}

std::vector<PendingContainer> ContainerUpload::Take() {
  tally_ -= held_;
  held_ = 0;
  std::vector<PendingContainer> out = std::move(containers_);
  containers_.clear();
  return out;
}

}  // namespace jorv::platform::storageserver
