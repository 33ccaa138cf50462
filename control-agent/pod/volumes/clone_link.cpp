/*
 * Pairs clones with snapshots in two passes: the first copies the ids and name of each cached
 * volume whose SnapId is above 0, the second looks up each snapshot and marks it, skips the clone
 * or removes it.
 */
#include "control-agent/pod/volumes/clone_link.h"

#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

Error LinkCloneWithSnapshot(Pod& pod) {
  // A pod without these caches or a database has nothing to pair, which counts as success.
  if (!pod.VolumesHM2 || !pod.SnapshotsHM2 || !pod.DbHandle) return {};
  struct Clone {
    int64_t id, snapId;
    std::string name;
  };
  // The whole stream first: the rows are changed only once it is closed.
  std::vector<Clone> clones;
  auto q = pod.VolumesHM2->IterSlow();
  while (auto item = q->Pop())
    if (item->Value && item->Value->SnapId > 0) clones.push_back({item->Value->ID, item->Value->SnapId, item->Value->Name});

  for (const Clone& c : clones) {
    auto s = pod.SnapshotsHM2->TimeoutGet(c.snapId);
    // A failed read says nothing about whether the snapshot exists, so it must not lead to the
    // removal below.
    if (!s.ok()) {
      logs::LogErrorWithMsg(pod.PodLog("Snapshot of a clone volume could not be read, keeping the clone"),
                            {logs::Int("snapshot id", c.snapId), logs::Int("clone volume id", c.id), logs::Err(s.error())});
      continue;
    }
    if (s->has_value()) {
      (**s)->cloneVolsHM->Store(c.id, true);
      (**s)->HasClones = true;
      continue;
    }
    logs::LogWarning(pod.PodLog("Snapshot no longer exists on Storage Strivel server, removing clone volume"),
                     {logs::Int("snapshot id", c.snapId), logs::Int("clone volume id", c.id),
                      logs::String("clone volume name", c.name)});
    // The cache entry goes before the row. If the row delete then fails, the row remains and the
    // clones further down the list are not handled in this run.
    pod.VolumesHM2->Del(c.id);
    auto r = pod.DbHandle->Exec(nullptr, fmt::format("delete from {}.volumes where id=?", pod.DbHandle->Schema), {c.id});
    if (!r.ok()) return internal::DBErr(r.error());
  }
  return {};
}

}  // namespace jorv::controlagent::pod
