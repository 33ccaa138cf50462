#include "mount-agent/jorv/namespace/mb_list_install.h"

#include <atomic>
#include <optional>

namespace jorv::mountagent::jorv {
namespace {
std::mutex installMu;
// Stamps of the ids set, across inodes; raised under installMu.
std::atomic<uint64_t> idsSet{0};

// The hook is copied out under its own lock: a test may set it while the
// agent's threads install lists.
std::mutex hookMu;
std::function<void(uint64_t)> hook;
std::atomic<bool> hookSet{false};

void runHook(uint64_t inodeID) {
  if (!hookSet.load(std::memory_order_acquire)) return;
  std::function<void(uint64_t)> h;
  {
    std::lock_guard<std::mutex> g(hookMu);
    h = hook;
  }
  if (h) h(inodeID);
}
}  // namespace

std::unique_lock<std::mutex> holdMbListInstalls() { return std::unique_lock<std::mutex>(installMu); }

void setMegablockID(inodeInfo& info, int32_t seq, uint64_t id) {
  info.MbIDsSet[seq] = {idsSet.fetch_add(1, std::memory_order_acq_rel) + 1, id};
  if (std::shared_ptr<api::MbList> list = std::atomic_load(&info.MbList)) list->Set(seq, id);
}

uint64_t mbListReadBegins() { return idsSet.load(std::memory_order_acquire); }

void installMbList(inodeInfo& info, const std::shared_ptr<api::MbList>& list, uint64_t readBegan) {
  runHook(info.ID);
  std::lock_guard<std::mutex> g(installMu);
  // Set after the read began: the read's queue check or the server's list
  // may predate it.
  for (const auto& [seq, set] : info.MbIDsSet)
    if (set.first > readBegan) list->Set(seq, set.second);
  // A queued megablock whose upload ended after list's queue check (its
  // row goes only after its id is set) holds 0 in list.
  if (const std::shared_ptr<api::MbList> current = std::atomic_load(&info.MbList); current && current != list)
    for (const auto& [seq, id] : current->Snapshot())
      if (id != 0 && list->Get(seq) == std::optional<uint64_t>(0)) list->Set(seq, id);
  std::atomic_store(&info.MbList, list);
}

namespace testing {
void SetMbListInstallHook(std::function<void(uint64_t)> h) {
  std::lock_guard<std::mutex> g(hookMu);
  hook = std::move(h);
  hookSet.store(static_cast<bool>(hook), std::memory_order_release);
}
}  // namespace testing

}  // namespace jorv::mountagent::jorv
