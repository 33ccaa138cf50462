// What the share and assignment operations share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "common/errors/errors.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/shares/share.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod::internal {

inline Error Coded(std::string text, int64_t code, bool print = true) {
  return errors::WithCode(errors::New(std::move(text)), code, print);
}

// The cached record, read through on a miss; null when there is none.
inline std::shared_ptr<Volume> CachedVolume(Pod& pod, int64_t id) {
  if (!pod.VolumesHM2) return nullptr;
  auto v = pod.VolumesHM2->TimeoutGet(id);
  return v.ok() && v->has_value() ? **v : nullptr;
}
inline std::shared_ptr<Share> CachedShare(Pod& pod, int64_t id) {
  if (!pod.SharesHM2) return nullptr;
  auto s = pod.SharesHM2->TimeoutGet(id);
  return s.ok() && s->has_value() ? **s : nullptr;
}

// Code 5, labelled, for an unstaged or inconsistent pool.
inline Error UsablePool(Pod& pod, const Poolv1& pool) {
  if (pool.IsUnstaged()) return Coded(pod.PodLog(fmt::format("Pool {} unstaged", pool.ID)), errors::GRC_INTERNAL_ERROR);
  if (pool.IsInconsistent())
    return Coded(pod.PodLog(fmt::format("Pool {} in inconsistent state. Reissue hardreset or restart central control agent "
                                        "to resolve the issue",
                                        pool.ID)),
                 errors::GRC_INTERNAL_ERROR);
  return {};
}

}  // namespace jorv::controlagent::pod::internal
