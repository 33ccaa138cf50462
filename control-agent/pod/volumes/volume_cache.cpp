/*
 * Builds volume records from the database tables for the pod's volume cache, either one by id when
 * a lookup misses or row by row as a stream. Both ways take the same steps in the same order: the
 * row itself, then what the pool map adds, then partner copies, proxy agent and share.
 * NewVolumeCache ties the read, the stream and the expiry to the cache as callbacks on one pod.
 * The lookups by name go to the tables and return an id, with 0 standing for no volume.
 */
#include "control-agent/pod/volumes/volume_cache.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/kuvo/lookups.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"

namespace jorv::controlagent::pod {

namespace {

// ReadRow reads these by position, so a column added or moved here shifts the indexes there. The
// single read and the stream both select this list.
constexpr const char* kVolumeColumns = "id, poolid, nodeid, fsid, snapshotid, volname, type, ctime, utime";

// The columns of kVolumeColumns into the record.
void ReadRow(const db::Cursor& c, VolumeDPO& v) {
  v.ID = c.Int(0);
  v.PoolId = c.Int(1);
  v.nodeId = static_cast<int32_t>(c.Int(2));
  // The file space id is unsigned on the server but held in 32 signed bits, so a large one is
  // negative here: 4294967295 is held as -1.
  v.KuvoId = static_cast<int32_t>(c.Int(3));
  v.SnapId = c.Int(4);
  v.Name = c.IsNull(5) ? "" : c.Text(5);
  v.Type = c.IsNull(6) ? "" : c.Text(6);
  v.TimeCreated = c.IsNull(7) ? jorv::util::Time() : FromDBTime(c.DateTime(7));
  v.TimeUpdated = c.IsNull(8) ? jorv::util::Time() : FromDBTime(c.DateTime(8));
}

// Pool name, clone flag, path and replica flag from the pool map.
Error Derive(Pod& pod, VolumeDPO& v) {
  // Needs the row read first, since its pool, node and snapshot ids drive the steps below. A pool
  // missing from the map gives code 6, a missing credential a different one.
  auto pool = pod.PoolsHM.Load(v.PoolId);
  if (!pool) return errors::WithCode(errors::New(pod.PodLog(fmt::format("Pool {} not found", v.PoolId))), 6, true);
  {
    // The name is copied under the pool's mutex, and the lock is released before the path is built
    // and the credential looked up.
    std::lock_guard l((*pool)->mu);
    v.PoolName = (*pool)->Name;
  }
  v.IsClone = v.SnapId > 0;
  v.Path = VolumePath(pod, v.PoolName, v.nodeId, v.Name);
  auto cred = (*pool)->Credentials.Load(v.nodeId);
  if (!cred)
    return errors::WithCode(errors::New(pod.PodLog(fmt::format("Credential {} not found", v.nodeId))),
                            errors::GRC_INTERNAL_ERROR, true);
  v.IsReplica = (*cred)->IsReplica;
  // Emptied because LoadRemoteCopies, which both callers run next, adds to the list.
  v.RemoteCopiesA.clear();
  return {};
}

// The assignment and the share of the volume.
Error Attachments(Pod& pod, VolumeDPO& v) {
  const std::string& s = pod.DbHandle->Schema;
  // A volume without a proxy agent has no row here; that is no error, and PAId keeps the value it
  // had.
  Error err = pod.DbHandle->QueryRow(nullptr, fmt::format("select proxyid from {}.proxyvolume where volid=?", s),
                                     {v.ID}, [&](const db::Cursor& c) { v.PAId = c.Int(0); });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  // The agent's id stays on the record even when the agent is not in the map; only the address is
  // then not filled in.
  if (v.PAId)
    if (auto pa = pod.ProxyAgentsHM.Load(v.PAId)) {
      std::shared_lock l((*pa)->rwMutex);
      v.ProxyAgentAddr = (*pa)->Addr;
    }
  err = pod.DbHandle->QueryRow(nullptr, fmt::format("select id from {}.shares where volid=?", s), {v.ID},
                               [&](const db::Cursor& c) { v.ShareId = c.Int(0); });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  return {};
}

}  // namespace

Error LoadRemoteCopies(Pod& pod, db::Txn* txn, Volume& v, bool withRelationshipIds) {
  const std::string& s = pod.DbHandle->Schema;
  Error err = pod.DbHandle->Query(
      txn,
      fmt::format("select r.id, r.remotevolid, p.remoteaddr from {0}.relationships r inner join {0}.volumegroup vg "
                  "on (r.vgid=vg.id) inner join {0}.partners p on vg.partnerid=p.id where volid=?",
                  s),
      {v.ID}, [&](const db::Cursor& c) {
        // The pair is address first, then remote volume id, the reverse of the select order. A
        // null address becomes empty text and a null id 0, so the copy is still passed on.
        v.AddRemoteCopy({c.IsNull(2) ? "" : c.Text(2), c.IsNull(1) ? 0 : c.Int(1)});
        // The stream passes false and so leaves this set alone; records meant for the cache get it
        // filled.
        if (withRelationshipIds) v.relationshipsHM->Store(c.Int(0), true);
        return true;
      });
  if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  return {};
}

Result<std::optional<VolumeCache::Record>> VolumeReadFromDB(Pod& pod, int64_t id) {
  using Out = std::optional<VolumeCache::Record>;
  if (id < 0) return errors::WithCode(errors::New(pod.PodLog("First parameter is negative")), errors::GRC_INTERNAL_ERROR, true);
  // Id 0 and a pod without a database give an empty result and no error, so the caller sees a
  // plain miss.
  if (id == 0 || !pod.DbHandle) return Out();
  auto v = std::make_shared<Volume>();
  // A plain pointer, not ownership; Volume::rollback, for one, does nothing on a record without
  // it.
  v->pod = &pod;
  bool found = false;
  Error err = pod.DbHandle->QueryRow(
      nullptr, fmt::format("select {} from {}.volumes where id=?", kVolumeColumns, pod.DbHandle->Schema), {id},
      [&](const db::Cursor& c) {
        ReadRow(c, *v);
        found = true;
      });
  if (err && db::IsNoRowErr(err)) return Out();
  if (err) return internal::DBErr(err);
  if (!found) return Out();
  // Any failing step ends the read with its error, so a half-filled record is not handed out.
  if (Error e = Derive(pod, *v)) return e;
  if (Error e = LoadRemoteCopies(pod, nullptr, *v)) return e;
  if (Error e = Attachments(pod, *v)) return e;
  // Snapshot ids and names are listed for a base volume only; a clone skips the query.
  if (!v->IsClone) {
    err = pod.DbHandle->Query(nullptr, fmt::format("select id, snapshotname from {}.snapshots where volid=?", pod.DbHandle->Schema),
                              {id}, [&](const db::Cursor& c) {
                                v->snapshotsHM->Store(c.Int(0), c.IsNull(1) ? "" : c.Text(1));
                                return true;
                              });
    if (err && !db::IsNoRowErr(err)) return internal::DBErr(err);
  }
  logs::LogDebug(logs::TrDetail1, pod.PodLog(fmt::format("Volume {} was loaded into memory successfully",
                                                         static_cast<const void*>(v.get()))),
                 {logs::Int("volume id", id)});
  return Out(VolumeCache::Record{id, v, nullptr});
}

void VolumeIterateFromDB(Pod& pod, VolumeCache::Queue& ch) {
  if (!pod.DbHandle) return;
  // Rows of this run carry the pod's StartTime and the comparison is strict, so the bound lies one
  // second earlier. With a start at second 1000 it is 999: rows stamped 1000 pass, those of a run
  // begun at 500 do not.
  const auto since = ToDBTime(jorv::util::Time::FromUnix(pod.StartTime.Unix() - 1));
  const auto idle = std::chrono::minutes(pod.IterationTimeoutHM2);
  // One signal is shared by the records of this stream, so the consumer can close it through
  // whichever record it holds.
  auto exit = hashmap::NewIterExit();
  Error err = pod.DbHandle->Query(
      nullptr, fmt::format("select {} from {}.volumes where starttime>?", kVolumeColumns, pod.DbHandle->Schema),
      {since}, [&](const db::Cursor& c) {
        auto v = std::make_shared<Volume>();
        ReadRow(c, *v);
        // A row whose pool or node is not the pod's is left out, not the
        // rest of the list with it.
        if (Error e = Derive(pod, *v)) {
          logs::LogErrorWithMsg(pod.PodLog("volume left out of the iteration"),
                                {logs::Int("volume id", v->ID), logs::Err(e)});
          return true;
        }
        // An error from here on is a database failure and ends the stream, where a failed Derive
        // only skips its row.
        Error e = LoadRemoteCopies(pod, nullptr, *v, false);
        if (!e) e = Attachments(pod, *v);
        if (e) {
          logs::LogErrorWithMsg(pod.PodLog("volume iteration ends at a row that cannot be read"),
                                {logs::Int("volume id", v->ID), logs::Err(e)});
          return false;
        }
        logs::LogDebug(logs::TrDetail1, pod.PodLog("volume was queued for iteration"), {logs::Int("volume id", v->ID)});
        // Copied out first because v is moved into the record in the push below.
        const int64_t id = v->ID;
        // A push that finds room never looks at the signal: look first.
        if (exit->Closed()) {
          logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for volume is requested to end"));
          return false;
        }
        // The deadline is computed anew for each row, so it bounds the wait for one free place and
        // not the whole stream: with 5 minutes allowed, a hundred rows may wait 4 minutes each and
        // still pass.
        switch (ch.Push(VolumeCache::Record{id, std::move(v), exit}, &exit->context(), sync::Clock::now() + idle)) {
          case sync::QueueStatus::Ok:
            return true;
          case sync::QueueStatus::Timeout:
            logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for volume is not consumed in given time, exit iteration"));
            return false;
          default:
            logs::LogDebug(logs::TrDetail1, pod.PodLog("iteration channel of hashmap2 for volume is requested to end"));
            return false;
        }
      });
  // The function returns nothing, so a failed query shows only in the log.
  if (err && !db::IsNoRowErr(err)) logs::LogErrorWithMsg(pod.PodLog("volume iteration failed"), {logs::Err(err)});
}

bool VolumeExpireAction(VolumeCache& hm, Pod& pod, int64_t id) {
  if (!pod.S.HttpSrv) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("Initialization not done, expiration is disabled"));
    return false;
  }
  auto v = hm.UnsafeCacheGet(id);
  if (!v) {
    logs::LogErrorWithMsg(pod.PodLog(fmt::format("Volume {} not found", id)));
    return false;
  }
  if ((*v)->IsClone) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("Clone volume is not allowed to remove from hashmap at this moment"),
                   {logs::String("name", (*v)->Name)});
    return false;
  }
  // Nothing is erased here: true means that the removal was queued, not that it has been carried
  // out.
  QueueResourceWrite(pod, NewResourceWrite(kRWKindHM2, kRWActionHM2Remove, hm2resource{HM2Of(hm), id}));
  logs::LogDebug(logs::TrDetail1, pod.PodLog(fmt::format("Volume {} is queued for removal from hashmap2",
                                                         static_cast<const void*>(v->get()))),
                 {logs::Int("volume id", id)});
  return true;
}

// With caching off, both the caller's bound and the configured interval are ignored: a bound of
// 5000 becomes 1. Otherwise 5000 stays, and HM2ExpInterval is taken as minutes.
internal::CacheLimits internal::CacheLimitsOf(const Pod& pod, int64_t bound) {
  if (pod.DisableCaching) return {1, std::chrono::minutes(30)};
  return {bound, std::chrono::minutes(pod.S.HM2ExpInterval)};
}

std::shared_ptr<VolumeCache> NewVolumeCache(Pod& pod, hashmap::HashMap2Options options) {
  const auto limits = internal::CacheLimitsOf(pod, pod.S.HM2CacheSize);
  // The three callbacks hold this plain pointer for as long as the cache keeps them, so the pod
  // must outlive the cache.
  Pod* p = &pod;
  return VolumeCache::NewHashMap2(
      limits.bound, pod.Label() + "volume", limits.timeout, [p](const int64_t& id) { return VolumeReadFromDB(*p, id); },
      [p](VolumeCache::Queue& ch) { VolumeIterateFromDB(*p, ch); },
      [p](VolumeCache& hm, const int64_t& id) { return VolumeExpireAction(hm, *p, id); }, std::move(options));
}

// Asks the table and not the cache. CreateVol takes a result of 0 as a free name, and an
// incremental FetchVolumes takes it as a volume to add.
int64_t VolNameNodeToId(Pod& pod, const std::string& name, int32_t nodeid) {
  int64_t id = 0;
  if (pod.DbHandle) {
    Error err = pod.DbHandle->QueryRow(
        nullptr, fmt::format("select id from {}.volumes where volname=? and nodeid=?", pod.DbHandle->Schema),
        {name, nodeid}, [&](const db::Cursor& c) { id = c.Int(0); });
    if (err && !db::IsNoRowErr(err)) logs::LogErrorWithMsg(pod.PodLog("Translating to volume id failed"), {logs::Err(err)});
  }
  logs::LogDebug(logs::TrDetail1, "Translating to volume id",
                 {logs::String("name", name), logs::Int("nodeid", nodeid), logs::Int("id", id)});
  return id;
}

int64_t ReturnVolId(Pod& pod, const std::string& nodename, const std::string& volname) {
  std::optional<int64_t> node;
  pod.PoolsHM.Range([&](const int64_t&, const std::shared_ptr<Poolv1>& p) {
    // Both loops return !node, which stops them at the first credential whose User matches; the
    // server is asked only when none does.
    p->Credentials.Range([&](const int32_t& id, const std::shared_ptr<PoolCredential>& c) {
      if (c->User == nodename) node = id;
      return !node;
    });
    return !node;
  });
  if (!node) {
    if (!pod.Admc) return 0;
    auto found = kuvo::FindHuxNode(*pod.Admc, nodename);
    if (!found.ok()) {
      logs::LogErrorWithMsg(pod.PodLog("node lookup failed"), {logs::String("node", nodename), logs::Err(found.error())});
      return 0;
    }
    if (!*found) return 0;
    node = (*found)->ID;
  }
  return VolNameNodeToId(pod, volname, static_cast<int32_t>(*node));
}

std::vector<std::shared_ptr<Volume>> ListOpenedVols(Pod& pod) {
  std::vector<std::shared_ptr<Volume>> out;
  if (!pod.VolumesHM2) return out;
  auto q = pod.VolumesHM2->IterSlow();
  while (auto item = q->Pop()) out.push_back(item->Value);
  return out;
}

}  // namespace jorv::controlagent::pod
