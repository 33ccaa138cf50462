/*
 * Copies, serialises and locks snapshot records. A reply is made by copying a record under its
 * read chain with DeepCopy, then turning its presentation part into JSON, with the clone ids added
 * by SnapshotDetail. The lock calls look up the pool and the parent volume through the pod before
 * they take anything, so a record without a pod cannot be locked.
 */
#include "control-agent/pod/volumes/snapshot.h"

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

// Written out by hand because the atomic HasClones has no copy of its own. The copy constructor
// also comes through here, so a field added to the struct must be added here too or copies will
// carry its default.
SnapshotDPO& SnapshotDPO::operator=(const SnapshotDPO& o) {
  ID = o.ID;
  Name = o.Name;
  HasClones = o.HasClones.load();
  ParentID = o.ParentID;
  ParentName = o.ParentName;
  PoolId = o.PoolId;
  PoolName = o.PoolName;
  SizeUsed = o.SizeUsed;
  TimeCreated = o.TimeCreated;
  TimeUpdated = o.TimeUpdated;
  TimeReplicated = o.TimeReplicated;
  VersionId = o.VersionId;
  KuvoId = o.KuvoId;
  nodeId = o.nodeId;
  return *this;
}

// KuvoId and nodeId are left out of the reply, and the ordered type keeps the keys in the sequence
// written here.
void to_json(nlohmann::ordered_json& j, const SnapshotDPO& s) {
  j = nlohmann::ordered_json{{"id", s.ID},
                             {"name", s.Name},
                             {"has_clones", s.HasClones.load()},
                             {"parent_id", s.ParentID},
                             {"parent_name", s.ParentName},
                             {"pool_id", s.PoolId},
                             {"pool_name", s.PoolName},
                             {"size_used", s.SizeUsed},
                             {"time_created", ReplyTime(s.TimeCreated)},
                             {"time_updated", ReplyTime(s.TimeUpdated)},
                             {"time_replicated", ReplyTime(s.TimeReplicated)},
                             {"version_id", s.VersionId}};
}

nlohmann::ordered_json SnapshotDetail(const Snapshot& s, const std::vector<int64_t>& clones) {
  // The cast selects the conversion for the presentation part, and the clone ids are appended as
  // the last key.
  nlohmann::ordered_json j = static_cast<const SnapshotDPO&>(s);
  j["clone_volumes"] = clones;
  return j;
}

// False means nothing was locked, and the caller must not release. The reason is logged for read
// locks only.
bool Snapshot::chainLock(ProxyAgent* agent, bool write) {
  if (!pod) return false;
  auto pool = pod->PoolsHM.Load(PoolId);
  if (!pool) {
    if (!write) logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "pool is not found"), {logs::Int("id", PoolId)});
    return false;
  }
  std::shared_ptr<Volume> parent;
  if (pod->VolumesHM2)
    if (auto p = pod->VolumesHM2->TimeoutGet(ParentID); p.ok() && p->has_value()) parent = **p;
  if (!parent) {
    if (!write) logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "parent volume is not found"), {logs::Int("id", ParentID)});
    return false;
  }
  // The links are listed in locking order, from the pool down to the snapshot; only the last one
  // can be a write lock.
  std::vector<ChainLink> links;
  links.emplace_back((*pool)->rwMutex);
  links.emplace_back((*pool)->PrimaryCredential->rwMutex);
  if (agent) links.emplace_back(&agent->rwMutex);
  links.emplace_back(parent->rwMutex);
  ChainLink own(rwMutex, write);
  // The trace captures this, so the record has to outlive the hold.
  own.trace = [this, write](bool locked) {
    const char* msg = locked ? (write ? "snapshot is locked with write mutex" : "snapshot is locked with read mutex")
                             : (write ? "snapshot is unlocked with write mutex" : "snapshot is unlocked with read mutex");
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, msg), {logs::Int("id", ID)});
  };
  links.push_back(std::move(own));
  holds->Take(agent, std::move(links));
  return true;
}

void Snapshot::chainUnlock(ProxyAgent* agent, bool write) {
  // The hold is found by agent and mode, so a release must name the same pair as its lock.
  if (!holds->Release(agent, write))
    logs::LogErrorWithMsg(internal::LabelOf(pod, "snapshot chain released without a lock"), {logs::Int("id", ID)});
}

bool Snapshot::IsDeleted() {
  if (pod && pod->SnapshotsHM2)
    if (auto s = pod->SnapshotsHM2->TimeoutGet(ID); s.ok() && s->has_value()) return false;
  logs::LogInfo(internal::LabelOf(pod, "snapshot has already been deleted"), {logs::Int("snapshot id", ID)});
  return true;
}

std::shared_ptr<Snapshot> Snapshot::DeepCopy() {
  // A failed lock is logged and the copy is made without it, so the caller gets a record in either
  // case.
  if (!RChainLock(nullptr)) {
    logs::LogError(errors::WithCode(errors::Errorf("source {} cant be locked", ID), errors::GRC_INTERNAL_ERROR, false));
    return std::make_shared<Snapshot>(*this);
  }
  // Plain fields are separate in the copy, but the clone set is shared, so later changes to it
  // show through the copy.
  auto copy = std::make_shared<Snapshot>(*this);
  RUnChainLock(nullptr);
  return copy;
}

std::vector<int64_t> Snapshot::ReturnAssociatedClones() const {
  std::vector<int64_t> out;
  cloneVolsHM->Range([&](const int64_t& id, const bool&) {
    out.push_back(id);
    return true;
  });
  return out;
}

}  // namespace jorv::controlagent::pod
