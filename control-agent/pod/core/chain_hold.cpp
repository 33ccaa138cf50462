/*
 * Take locks the links front to back and files them as one hold; Release removes a matching hold
 * from the list and unlocks its links back to front.
 */
#include "control-agent/pod/core/chain_hold.h"

#include <algorithm>

namespace jorv::controlagent::pod {

void ChainHolds::Take(const ProxyAgent* agent, std::vector<ChainLink> links) {
  for (const auto& l : links) {
    if (l.agent) l.agent->lock_shared();
    else if (l.write) l.m->lock();
    else l.m->lock_shared();
    if (l.trace) l.trace(true);
  }
  const bool write = !links.empty() && links.back().write;
  // Locked only after the links are taken: a Take waiting for a link while holding mu_ would block
  // the very Release that could free it.
  std::lock_guard g(mu_);
  holds_.push_back({std::this_thread::get_id(), agent, write, std::move(links)});
}

bool ChainHolds::Release(const ProxyAgent* agent, bool write) {
  std::vector<ChainLink> links;
  {
    std::lock_guard g(mu_);
    auto match = [&](const Hold& h, bool sameThread) {
      return h.agent == agent && h.write == write && (!sameThread || h.tid == std::this_thread::get_id());
    };
    auto it = std::find_if(holds_.begin(), holds_.end(), [&](const Hold& h) { return match(h, true); });
    // No hold of this thread matches, so the oldest from any thread is used.
    if (it == holds_.end()) it = std::find_if(holds_.begin(), holds_.end(), [&](const Hold& h) { return match(h, false); });
    if (it == holds_.end()) return false;
    links = std::move(it->links);
    holds_.erase(it);
  }
  for (auto l = links.rbegin(); l != links.rend(); ++l) {
    if (l->agent) l->agent->unlock_shared();
    else if (l->write) l->m->unlock();
    else l->m->unlock_shared();
    if (l->trace) l->trace(false);
  }
  return true;
}

}  // namespace jorv::controlagent::pod
