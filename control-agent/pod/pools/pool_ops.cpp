/*
 * Carries out the pool routes on the pod's registry and hands back values or errors that translate
 * to HTTP statuses. The operations that take an id resolve it through Find and then work on the
 * shared Poolv1 record, so an id is found only after a load or a refresh has registered it.
 * Listing refreshes first and returns copies of the records.
 */
#include "control-agent/pod/pools/pool_ops.h"

#include <fmt/format.h>

#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool_discovery.h"

namespace jorv::controlagent::pod {

namespace {

Result<std::shared_ptr<Poolv1>> Find(Pod& pod, int64_t id) {
  auto p = pod.PoolsHM.Load(id);
  if (!p || !*p) return errors::WithCode(errors::Errorf("Pool {} not found", id), errors::GRC_POOL_NOT_FOUND, false);
  return *p;
}

}  // namespace

Result<std::vector<std::shared_ptr<Poolv1>>> ListPools(Pod& pod) {
  const jorv::util::Time t = jorv::util::Time::Now();
  if (Error e = RefreshForNewPoolsAt(pod, t)) return e;
  // What this refresh reported: stamps only move forward, so a refresh
  // running beside this one cannot hide a pool from this list.
  std::vector<std::shared_ptr<Poolv1>> out;
  pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
    if (p->LastRefreshed() >= t) out.push_back(p->DeepCopy());
    return true;
  });
  return out;
}

Result<std::vector<PoolDirv1>> ListPoolDirs(Pod& pod, int64_t id) {
  auto p = Find(pod, id);
  if (!p.ok()) return p.error();
  if (Error e = RefreshPoolForStgdirs(pod, *p)) return e;
  // The refresh replaces Dirs under this same mutex, so the copy for the return is made while it
  // is held.
  std::lock_guard l((*p)->mu);
  return (*p)->Dirs;
}

Result<int> AddPool(Pod& pod, int64_t id) {
  auto p = Find(pod, id);
  if (!p.ok()) return p.error();
  // The status comes from translating e, so an e that maps to 201 is turned into a value here and
  // not returned as an error.
  Error e = (*p)->CreateCredential();
  const int status = errors::TranslateCodeToHTTPStatus(e);
  if (status == 200 || status == 201) return status;
  return e;
}

Error DeletePool(Pod& pod, int64_t id, bool hardreset) {
  auto p = Find(pod, id);
  if (!p.ok()) return p.error();
  // Tested before the primary's state, so a reset can also be queued for a pool whose primary node
  // is not usable.
  if (hardreset) return (*p)->ReqHardReset();
  if ((*p)->IsPrimaryValid()) return (*p)->StageUnstagePool(1);
  return errors::WithCode(errors::Errorf("Pool {} cannot be deleted: unstaged {}", id, (*p)->Unstaged.load()),
                          errors::GRC_NOT_SUPPORTED, false);
}

bool QueryFlagOn(std::string_view firstValue) { return firstValue == "yes" || firstValue == "y"; }

}  // namespace jorv::controlagent::pod
