/*
 * Supplies the volume record's behaviour: its JSON form, its path and above all the chain of locks
 * around it. chainLock resolves every record it needs, builds an ordered list of links and hands
 * it to the shared holds object; chainUnlock gives back what was stored there. DeepCopy relies on
 * that chain to copy the fields while no writer can change them.
 */
#include "control-agent/pod/volumes/volume.h"

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

// Works for records without a pod as well: a null pod gives the "(CommonPod) " prefix, so log
// calls need no check of their own.
std::string internal::LabelOf(const Pod* pod, std::string_view msg) {
  return pod ? pod->PodLog(msg) : "(CommonPod) " + std::string(msg);
}

// Address and id are compared together, so one address with ids 1 and 2 yields two entries.
void VolumeDPO::AddRemoteCopy(RemoteCopy c) {
  for (const auto& r : RemoteCopiesA)
    if (r == c) return;
  RemoteCopiesA.push_back(std::move(c));
}

void to_json(nlohmann::ordered_json& j, const VolumeDPO& v) {
  // Starting from an explicit array makes a volume without copies serialise as [] and not as null.
  nlohmann::ordered_json copies = nlohmann::ordered_json::array();
  for (const auto& c : v.RemoteCopiesA) copies.push_back({{"remote_addr", c.RemoteAddr}, {"remote_id", c.RemoteId}});
  // The ordered type keeps the keys in the order written here. Sizes, KuvoId, PAId and nodeId are
  // left out of the reply.
  j = nlohmann::ordered_json{{"id", v.ID},
                             {"name", v.Name},
                             {"path", v.Path},
                             {"volume_type", v.Type},
                             {"pool_id", v.PoolId},
                             {"pool_name", v.PoolName},
                             {"is_clone", v.IsClone},
                             {"time_created", ReplyTime(v.TimeCreated)},
                             {"time_updated", ReplyTime(v.TimeUpdated)},
                             {"share_id", v.ShareId},
                             {"snapshot_id", v.SnapId},
                             {"proxy_addr", v.ProxyAgentAddr},
                             {"is_replica", v.IsReplica},
                             {"remote_copies", std::move(copies)}};
}

// Builds the front part of a chain, without locking anything. The order pool, credential, agent
// must stay the same for all users, or two chains could wait on each other. The agent is linked by
// raw pointer, so the caller keeps it alive until the release; the two texts are kept as pointers
// and must live as long.
std::vector<ChainLink> internal::PoolAgentLinks(const Pod* pod, Poolv1& pool, ProxyAgent* agent, const char* lockedText,
                                                const char* unlockedText) {
  std::vector<ChainLink> links;
  links.emplace_back(pool.rwMutex);
  links.emplace_back(pool.PrimaryCredential->rwMutex);
  if (agent) {
    ChainLink l(&agent->rwMutex);
    l.trace = [pod, addr = agent->Addr, lockedText, unlockedText](bool locked) {
      logs::LogDebug(logs::TrLock, internal::LabelOf(pod, locked ? lockedText : unlockedText),
                     {logs::String("proxy agent addr", addr)});
    };
    links.push_back(std::move(l));
  }
  return links;
}

// With bound path "/data", pool "p1", node 3 and name "v1" the result is "/data/p1/3/v1". The
// parts are joined as given, without any check.
std::string VolumePath(const Pod& pod, const std::string& poolName, int32_t nodeId, const std::string& name) {
  return pod.BoundPath + "/" + poolName + "/" + std::to_string(nodeId) + "/" + name;
}

bool Volume::chainLock(ProxyAgent* agent, bool write) {
  if (!pod) return false;
  auto pool = pod->PoolsHM.Load(PoolId);
  if (!pool) {
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Pool not found"), {logs::Int("id", PoolId)});
    return false;
  }
  // Both stay null for a base volume, which shortens its chain to pool, credential, optional agent
  // and the volume itself.
  std::shared_ptr<Snapshot> snap;
  std::shared_ptr<Volume> parent;
  if (SnapId > 0) {
    if (pod->SnapshotsHM2)
      if (auto s = pod->SnapshotsHM2->TimeoutGet(SnapId); s.ok() && s->has_value()) snap = **s;
    if (!snap) {
      logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Snapshot not found"), {logs::Int("id", SnapId)});
      return false;
    }
    if (pod->VolumesHM2)
      if (auto p = pod->VolumesHM2->TimeoutGet(snap->ParentID); p.ok() && p->has_value()) parent = **p;
    if (!parent) {
      logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Parent volume not found"), {logs::Int("id", snap->ParentID)});
      return false;
    }
  }
  std::vector<ChainLink> links = internal::PoolAgentLinks(pod, **pool, agent, "Proxy agent locked with read mutex",
                                                          "Proxy agent unlocked with read mutex");
  // The parent goes before the snapshot, and both before the clone's own lock, so locks run from
  // the source down to what was made from it.
  if (parent) {
    links.emplace_back(parent->rwMutex);
    links.emplace_back(snap->rwMutex);
  }
  // Only this last link follows the write flag; a writer on one volume therefore still shares the
  // pool with work on other volumes.
  ChainLink own(rwMutex, write);
  own.trace = [this, write](bool locked) {
    const char* msg = locked ? (write ? "Volume locked with write mutex" : "Volume locked with read mutex")
                             : (write ? "Volume unlocked with write mutex" : "Volume unlocked with read mutex");
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, msg), {logs::Int("id", ID)});
  };
  links.push_back(std::move(own));
  // Take is the first step that locks. The links are stored under the agent, which is how the
  // release finds them.
  holds->Take(agent, std::move(links));
  return true;
}

// Agent and mode must match those given to chainLock. Nothing is looked up in the pod's maps, so
// the release works even after the pool or snapshot has left them; a release without a matching
// hold is only logged.
void Volume::chainUnlock(ProxyAgent* agent, bool write) {
  if (!holds->Release(agent, write))
    logs::LogErrorWithMsg(internal::LabelOf(pod, "Volume chain released without a lock"), {logs::Int("id", ID)});
}

// Asks the cache by ID, so a failed lookup or a record without a pod also answers true.
bool Volume::IsDeleted() {
  if (pod && pod->VolumesHM2)
    if (auto v = pod->VolumesHM2->TimeoutGet(ID); v.ok() && v->has_value()) return false;
  logs::LogInfo(internal::LabelOf(pod, "Volume has already been deleted"), {logs::Int("volume id", ID)});
  return true;
}

std::shared_ptr<Volume> Volume::DeepCopy() {
  if (!RChainLock(nullptr)) {
    logs::LogError(errors::WithCode(errors::Errorf("Failed to lock source {}", ID), errors::GRC_INTERNAL_ERROR, false));
    // Handed over as it is: its pool is gone, so no chain below it can be
    // taken for writing any more.
    if (auto self = weak_from_this().lock()) return self;
    return std::make_shared<Volume>(*this);
  }
  // Copied before the chain is released, so the plain fields belong together. The id sets and the
  // mutex are shared with the source, so later changes to the sets show in the copy.
  auto copy = std::make_shared<Volume>(*this);
  RUnChainLock(nullptr);
  return copy;
}

}  // namespace jorv::controlagent::pod
