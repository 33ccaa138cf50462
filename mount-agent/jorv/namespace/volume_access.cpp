// The volumes' write-access states and the gate of the changes let in.
#include "mount-agent/jorv/namespace/volume_access.h"

#include <fmt/format.h>

#include "common/logs/logs.h"

namespace jorv::mountagent::jorv {

bool ChangesVolume(FilesystemOpCode op) {
  switch (op) {
    case OpSetInodeAttributes: case OpMkDir: case OpMkNode: case OpCreateFile: case OpCreateSymlink:
    case OpCreateLink: case OpRename: case OpRmDir: case OpRemoveXattr: case OpSetXattr: case OpWriteFile:
      return true;
    default:
      return false;
  }
}

uint64_t ChangeGate::Enter() {
  std::lock_guard<std::mutex> l(mu_);
  ++open_[epoch_];
  return epoch_;
}

void ChangeGate::Leave(uint64_t epoch) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = open_.find(epoch);
  if (it == open_.end() || --it->second > 0) return;
  open_.erase(it);
  cv_.notify_all();
}

int64_t ChangeGate::UnderWay() {
  std::lock_guard<std::mutex> l(mu_);
  int64_t n = 0;
  for (const auto& [epoch, count] : open_) n += count;
  return n;
}

bool ChangeGate::WaitForEarlier(std::chrono::steady_clock::time_point deadline, int64_t* left) {
  std::unique_lock<std::mutex> l(mu_);
  const uint64_t until = ++epoch_;
  auto earlier = [&] {
    int64_t n = 0;
    for (auto it = open_.begin(); it != open_.end() && it->first < until; ++it) n += it->second;
    return n;
  };
  const bool done = cv_.wait_until(l, deadline, [&] { return earlier() == 0; });
  if (left) *left = earlier();
  return done;
}

bool VolumeAccess::WaitForChangesLetIn(std::chrono::steady_clock::time_point deadline, std::string_view before) {
  int64_t underWay = 0;
  if (changeGate.WaitForEarlier(deadline, &underWay)) return true;
  logs::LogErrorWithMsg(fmt::format("giving up waiting for changes under way before {}", before),
                        {logs::Int("changes under way", underWay)});
  return false;
}

}  // namespace jorv::mountagent::jorv
