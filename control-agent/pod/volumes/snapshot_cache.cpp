/*
 * Fills and empties the pod's snapshot cache. NewSnapshotCache ties three functions to it:
 * SnapshotReadFromDB loads one record on a miss, SnapshotIterateFromDB streams the table's current
 * rows into a queue, and SnapshotExpireAction decides whether an idle record may go. Both readers
 * share one column reader and complete the record from its pool and parent volume. The
 * ReturnSnapshots functions are the consumers: one fetches a volume's snapshots by id, the other
 * drains the stream.
 */
#include "control-agent/pod/volumes/snapshot_cache.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {

namespace {

// A null column becomes the zero Time.
jorv::util::Time TimeAt(const db::Cursor& c, size_t i) {
  return c.IsNull(i) ? jorv::util::Time() : FromDBTime(c.DateTime(i));
}

// The first seven columns of both reads: id, volid, kuvosnapshotid,
// snapshotname, size, ctime, rtime.
void ReadSnapshotColumns(const db::Cursor& c, Snapshot& s) {
  // Positions are fixed: both select lists must begin with these seven columns in this order, and
  // further columns start at index 7.
  s.ID = c.Int(0);
  s.ParentID = c.Int(1);
  s.KuvoId = c.Int(2);
  s.Name = c.IsNull(3) ? "" : c.Text(3);
  s.SizeUsed = c.IsNull(4) ? 0 : c.Int(4);
  s.TimeCreated = TimeAt(c, 5);
  s.TimeReplicated = TimeAt(c, 6);
}

}  // namespace

// A missing pool or credential is only logged and gives an empty name; the callers still build the
// version id with it.
std::string NodeNameOf(Pod& pod, int64_t poolId, int32_t nodeId) {
  if (auto pool = pod.PoolsHM.Load(poolId))
    if (auto c = (*pool)->Credentials.Load(nodeId)) return (*c)->User;
  logs::LogErrorWithMsg(pod.PodLog(fmt::format("node {} not found", nodeId)));
  return "";
}

Result<std::optional<SnapshotCache::Record>> SnapshotReadFromDB(Pod& pod, int64_t id) {
  using Out = std::optional<SnapshotCache::Record>;
  // A negative id is an error, while id 0 or a pod without a database is answered as not found.
  if (id < 0) return errors::WithCode(errors::New(pod.PodLog("parameter 1st is negative")), errors::GRC_INTERNAL_ERROR, true);
  if (id == 0 || !pod.DbHandle) return Out();
  const std::string& schema = pod.DbHandle->Schema;
  auto s = std::make_shared<Snapshot>();
  s->pod = &pod;
  Error err = pod.DbHandle->QueryRow(
      nullptr,
      fmt::format("select id, volid, kuvosnapshotid, snapshotname, size, ctime, rtime from {}.snapshots where id=?", schema),
      {id}, [&](const db::Cursor& c) {
        ReadSnapshotColumns(c, *s);
      });
  // Not found and failed must stay distinct here: LinkCloneWithSnapshot deletes a clone when its
  // snapshot is reported missing, but keeps it when the read fails.
  if (err && db::IsNoRowErr(err)) return Out();
  if (err) return internal::DBErr(err);
  std::shared_ptr<Volume> parent;
  if (pod.VolumesHM2)
    if (auto p = pod.VolumesHM2->TimeoutGet(s->ParentID); p.ok() && p->has_value()) parent = **p;
  // The row exists, so a missing parent is reported as an error and not as a missing snapshot.
  if (!parent)
    return errors::WithCode(errors::New(pod.PodLog(fmt::format("volume {} can not be found ", s->ParentID))),
                            errors::GRC_INTERNAL_ERROR, true);
  // The snapshot's row is read without names, pool or node, so these come from the parent.
  s->ParentName = parent->Name;
  s->PoolId = parent->PoolId;
  s->PoolName = parent->PoolName;
  s->nodeId = parent->nodeId;
  if (!pod.PoolsHM.Load(s->PoolId))
    return errors::WithCode(errors::New(pod.PodLog(fmt::format("pool {} can not be found ", s->PoolId))),
                            errors::GRC_INTERNAL_ERROR, true);
  s->VersionId = util::SythethizeVersionID(NodeNameOf(pod, s->PoolId, s->nodeId), s->ParentName, s->Name);
  // The clone set is rebuilt from the volumes that name this snapshot. If volumes 30 and 31 have
  // snapshotid 12, snapshot 12 gets the set 30, 31 and HasClones is true.
  err = pod.DbHandle->Query(nullptr, fmt::format("select id from {}.volumes where snapshotid=?", schema), {id},
                            [&](const db::Cursor& c) {
                              s->cloneVolsHM->Store(c.Int(0), true);
                              return true;
                            });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  s->HasClones = s->cloneVolsHM->Size() > 0;
  // As wherever a snapshot is built from a row: a record read back equals
  // the one the load or the creation cached.
  s->TimeUpdated = s->TimeCreated;
  logs::LogDebug(logs::TrDetail1, pod.PodLog(fmt::format("Snapshot {} was loaded into memory successfully",
                                                         static_cast<const void*>(s.get()))));
  // A single read belongs to no iteration, so the record carries no exit signal.
  return Out(SnapshotCache::Record{id, s, nullptr});
}

void SnapshotIterateFromDB(Pod& pod, SnapshotCache::Queue& ch) {
  if (!pod.DbHandle) return;
  const std::string& schema = pod.DbHandle->Schema;
  // Only rows stamped in the current run are streamed. With a start at 1000 the limit is 999, so a
  // row stamped 1000 by QuerySnapshots passes and one left from an earlier run does not.
  const auto since = ToDBTime(jorv::util::Time::FromUnix(pod.StartTime.Unix() - 1));
  const auto idle = std::chrono::minutes(pod.IterationTimeoutHM2);
  // One signal serves the whole walk and travels with each record, so the consumer can ask the
  // producer to stop.
  auto exit = hashmap::NewIterExit();
  Error err = pod.DbHandle->Query(
      nullptr,
      fmt::format("select snap.id, snap.volid, snap.kuvosnapshotid, snap.snapshotname, snap.size, snap.ctime, "
                  "snap.rtime, vol.volname, vol.poolid, vol.nodeid from {0}.snapshots snap inner join {0}.volumes "
                  "vol on (snap.volid=vol.id) where snap.starttime>?",
                  schema),
      {since}, [&](const db::Cursor& c) {
        auto s = std::make_shared<Snapshot>();
        ReadSnapshotColumns(c, *s);
        s->ParentName = c.IsNull(7) ? "" : c.Text(7);
        s->PoolId = c.Int(8);
        s->nodeId = static_cast<int32_t>(c.Int(9));
        auto pool = pod.PoolsHM.Load(s->PoolId);
        // A row whose pool is unknown is logged and left out, and the walk goes on with the next
        // one.
        if (!pool) {
          logs::LogErrorWithMsg(pod.PodLog(fmt::format("pool {} not found", s->PoolId)));
          return true;
        }
        {
          // The pool's mutex is held for the name alone and released before the count query and
          // the push, which may wait.
          std::lock_guard l((*pool)->mu);
          s->PoolName = (*pool)->Name;
        }
        s->TimeUpdated = s->TimeCreated;
        s->VersionId = util::SythethizeVersionID(NodeNameOf(pod, s->PoolId, s->nodeId), s->ParentName, s->Name);
        // Clones are only counted here. HasClones is right, but the record's clone set stays
        // empty; the ids are filled in by SnapshotReadFromDB.
        int64_t clones = 0;
        Error e = pod.DbHandle->QueryRow(nullptr, fmt::format("select count(*) from {}.volumes where snapshotid=?", schema),
                                         {s->ID}, [&](const db::Cursor& r) { clones = r.Int(0); });
        if (e && !db::IsNoRowErr(e)) {
          logs::LogErrorWithMsg(pod.PodLog("snapshot iteration failed"), {logs::Err(e)});
          return false;
        }
        s->HasClones = clones > 0;
        // Read before the pointer is moved into the record.
        const int64_t id = s->ID;
        // A push that finds room never looks at the signal: look first.
        if (exit->Closed()) {
          logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for snapshot is requested to end"));
          return false;
        }
        // The deadline is set anew for each record, so a long table may take longer than the idle
        // time as long as the consumer keeps up. A timeout or a closed queue ends the walk.
        switch (ch.Push(SnapshotCache::Record{id, std::move(s), exit}, &exit->context(), sync::Clock::now() + idle)) {
          case sync::QueueStatus::Ok:
            return true;
          case sync::QueueStatus::Timeout:
            logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for snapshot is not consumed in given time, exit iteration"));
            return false;
          default:
            logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for snapshot is requested to end"));
            return false;
        }
      });
  if (err && !db::IsNoRowErr(err)) logs::LogErrorWithMsg(pod.PodLog("snapshot iteration failed"), {logs::Err(err)});
}

bool SnapshotExpireAction(SnapshotCache& hm, Pod& pod, int64_t id) {
  // Until the HTTP server exists the pod is still starting, and records stay in the cache.
  if (!pod.S.HttpSrv) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("initialization is not done yet, expiration is disabled"));
    return false;
  }
  auto s = hm.UnsafeCacheGet(id);
  if (!s) {
    logs::LogErrorWithMsg(pod.PodLog(fmt::format("snapshot {} can not be found", id)));
    return false;
  }
  // A snapshot with clones stays cached. DeleteVol clears the flag when the last clone is deleted,
  // and a later expiry can then succeed.
  if ((*s)->HasClones.load()) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("snapshot with clone volumes is not allowed to remove from hashmap at this moment"),
                   {logs::String("name", (*s)->Name)});
    return false;
  }
  // The removal is not done here but queued as a resource write; true tells the cache that it was
  // queued, not that the record is gone.
  QueueResourceWrite(pod, NewResourceWrite(kRWKindHM2, kRWActionHM2Remove, hm2resource{HM2Of(hm), id}));
  logs::LogDebug(logs::TrDetail1, pod.PodLog(fmt::format("snapshot {} is queued for removal from hashmpa2",
                                                         static_cast<const void*>(s->get()))));
  return true;
}

std::shared_ptr<SnapshotCache> NewSnapshotCache(Pod& pod, hashmap::HashMap2Options options) {
  // Ten times the configured size: a setting of 500 gives a bound of 5000 records.
  int64_t bound = 10 * pod.S.HM2CacheSize;
  auto timeout = std::chrono::minutes(pod.S.HM2ExpInterval);
  // With caching disabled the cache still exists, since other code reaches snapshots through it,
  // but it is bounded to a single record.
  if (pod.DisableCaching) {
    bound = 1;
    timeout = std::chrono::minutes(30);
  }
  // The three callbacks keep this raw pointer, so the pod must outlive the cache.
  Pod* p = &pod;
  return SnapshotCache::NewHashMap2(
      bound, pod.Label() + "snapshot", timeout, [p](const int64_t& id) { return SnapshotReadFromDB(*p, id); },
      [p](SnapshotCache::Queue& ch) { SnapshotIterateFromDB(*p, ch); },
      [p](SnapshotCache& hm, const int64_t& id) { return SnapshotExpireAction(hm, *p, id); }, std::move(options));
}

std::vector<std::shared_ptr<Snapshot>> ReturnSnapshots(Volume& v) {
  std::vector<std::shared_ptr<Snapshot>> out;
  if (!v.pod || !v.pod->SnapshotsHM2) return out;
  std::vector<int64_t> ids;
  v.snapshotsHM->Range([&](const int64_t& id, const std::string&) {
    ids.push_back(id);
    return true;
  });
  // An id that cannot be read or no longer exists is left out silently, so the result may be
  // shorter than the volume's map. The others are returned as copies made under the read chain.
  for (int64_t id : ids)
    if (auto s = v.pod->SnapshotsHM2->TimeoutGet(id); s.ok() && s->has_value()) out.push_back((**s)->DeepCopy());
  return out;
}

std::vector<std::shared_ptr<Snapshot>> ReturnSnapshots(Pod& pod) {
  std::vector<std::shared_ptr<Snapshot>> out;
  if (!pod.SnapshotsHM2) return out;
  // The queue is drained to its end, and the records are returned as delivered, without DeepCopy.
  auto q = pod.SnapshotsHM2->IterSlow();
  while (auto item = q->Pop()) out.push_back(item->Value);
  return out;
}

}  // namespace jorv::controlagent::pod
