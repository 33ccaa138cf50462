// The closer of released handles whose write-back failed.
#include "mount-agent/jorv/ops/released_handles.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logs/logs.h"
#include "mount-agent/jorv/handles/handle.h"
#include "mount-agent/jorv/handles/handle_table.h"
#include "mount-agent/jorv/namespace/inode.h"
#include "mount-agent/jorv/ops/write_road.h"

namespace jorv::mountagent::jorv {

using logs::Uint;

void ReleasedHandles::retryReleasedHandle(const std::shared_ptr<Handle>& h, const Error& cause) {
  h->Released.store(true);
  std::call_once(releasedCloserOnce, [this] {
    releasedCloser = std::jthread([this](std::stop_token stop) { releasedHandleCloser(stop); });
  });
  {
    std::lock_guard<std::mutex> l(releasedMutex);
    releasedHandles.push_back(
        {h, std::chrono::seconds(1), std::chrono::steady_clock::now() + std::chrono::seconds(1), cause.Message()});
  }
  releasedCv.notify_all();
}

std::vector<UnstoredFile> ReleasedHandles::UnstoredFiles() {
  std::vector<UnstoredFile> out;
  auto add = [&](const releasedHandle& r) {
    const inodePlace p = r.h->Inode->place();
    out.push_back({r.h->Inode->Filespace.ID, r.h->Inode->ID, p.HL + p.LL, r.reason});
  };
  std::lock_guard<std::mutex> l(releasedMutex);
  for (const releasedHandle& r : releasedHandles) add(r);
  if (releasedInRetry) add(*releasedInRetry);
  return out;
}

void ReleasedHandles::stopReleasedHandleCloser() {
  // Once stopped, no later failed release starts it again.
  std::call_once(releasedCloserOnce, [] {});
  if (!releasedCloser.joinable()) return;
  releasedCloser.request_stop();
  releasedCloser.join();
  // An unmount soon after a failed close would otherwise drop what the
  // handle holds before its next retry is due: each gets one last try now.
  // They stay listed (UnstoredFiles) until stored.
  std::vector<releasedHandle> waiting;
  {
    std::lock_guard<std::mutex> l(releasedMutex);
    waiting = releasedHandles;
  }
  for (const releasedHandle& r : waiting) {
    Error e = writes_.needsWriteBack(*r.h) ? writes_.writeBackHandle(record_.recordContext(), r.h) : Error();
    {
      std::lock_guard<std::mutex> l(releasedMutex);
      auto it = std::find_if(releasedHandles.begin(), releasedHandles.end(),
                             [&](const releasedHandle& x) { return x.h == r.h; });
      if (it != releasedHandles.end()) {
        if (e) it->reason = e.Message();
        else releasedHandles.erase(it);
      }
    }
    if (e) {
      // Its bytes are in memory only and go with the process.
      logs::LogErrorWithMsg(uploadFailureText(*r.h->Inode) + ": the writes of a closed file are lost at the stop",
                            {Uint("fsID", r.h->Inode->Filespace.ID), Uint("inodeID", r.h->Inode->ID),
                             Uint("handle", r.h->HandleID), logs::Err(e)});
      continue;
    }
    handles_.closeHandle(record_.recordContext(), r.h);
  }
}

void ReleasedHandles::releasedHandleCloser(std::stop_token stop) {
  std::unique_lock<std::mutex> l(releasedMutex);
  while (!stop.stop_requested()) {
    if (releasedHandles.empty()) {
      releasedCv.wait(l, stop, [this] { return !releasedHandles.empty(); });
      continue;
    }
    auto next = std::min_element(releasedHandles.begin(), releasedHandles.end(),
                                 [](const releasedHandle& a, const releasedHandle& b) { return a.due < b.due; });
    const auto due = next->due;
    if (std::chrono::steady_clock::now() < due) {
      releasedCv.wait_until(l, stop, due, [] { return false; });
      continue;
    }
    releasedInRetry = std::move(*next);
    releasedHandles.erase(next);
    std::shared_ptr<Handle> h = releasedInRetry->h;
    l.unlock();
    Error e = writes_.needsWriteBack(*h) ? writes_.writeBackHandle(record_.recordContext(), h) : Error();
    if (!e) {
      handles_.closeHandle(record_.recordContext(), h);
      l.lock();
      releasedInRetry.reset();
      continue;
    }
    logs::LogWarning("released handle not written back yet",
                     {Uint("handle", h->HandleID), Uint("inodeID", h->Inode->ID), logs::Err(e)});
    l.lock();
    releasedHandle r = std::move(*releasedInRetry);
    releasedInRetry.reset();
    r.delay = std::min<std::chrono::seconds>(r.delay * 2, std::chrono::seconds(60));
    r.due = std::chrono::steady_clock::now() + r.delay;
    r.reason = e.Message();
    releasedHandles.push_back(std::move(r));
  }
}

}  // namespace jorv::mountagent::jorv
