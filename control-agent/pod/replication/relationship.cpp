/*
 * Keeps relationship records in step between the database table, the pod's cache and the server's
 * sub-rules. At start LoadRelationships fills the cache and stamps the rows it keeps with the
 * pod's start time; later the cache calls back here for a missed id, for a pass over the rows and
 * for the expiry of an idle entry. A record needs three sources before it is complete: its row,
 * its volume, and its group with the partner. The lock methods build a chain that ends at the
 * relationship, and the lists by group or by volume copy cached records under it.
 */
#include "control-agent/pod/replication/relationship.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/kuvo/tracer.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/sys_info.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/core/tracer.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/repl_internal.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {

namespace {

// ReadRelRow reads these columns by position, so this order and the indexes there must change
// together.
constexpr const char* kRelColumns = "vgid, id, volid, remotevolid, lastsnapshot, lastreplstatus, ctime, utime";

// NULL columns turn into 0, false or an unset time; id alone is read without a null check. Any
// non-zero lastreplstatus counts as true.
void ReadRelRow(const db::Cursor& c, Relationship& r) {
  r.VGId = c.IsNull(0) ? 0 : c.Int(0);
  r.ID = c.Int(1);
  r.VolId = c.IsNull(2) ? 0 : c.Int(2);
  r.RemoteVolId = c.IsNull(3) ? 0 : c.Int(3);
  r.LastSnapshot = c.IsNull(4) ? 0 : c.Int(4);
  r.LastReplStatus = !c.IsNull(5) && c.Int(5) != 0;
  r.TimeCreated = c.IsNull(6) ? jorv::util::Time() : FromDBTime(c.DateTime(6));
  r.TimeUpdated = c.IsNull(7) ? jorv::util::Time() : FromDBTime(c.DateTime(7));
}

// The volume's name, node and file space from its row.
Error ReadVolumeOf(Pod& pod, Relationship& r) {
  // Needs VolId from ReadRelRow first. A missing volume row comes back as an error, which fails a
  // single read and makes an iteration skip the record.
  return pod.DbHandle->QueryRow(nullptr, db::WithSchema("select volname, nodeid, fsid from %s.volumes where id=?", pod.DbHandle->Schema),
                                {r.VolId}, [&](const db::Cursor& c) {
                                  r.VolName = c.IsNull(0) ? "" : c.Text(0);
                                  r.nodeId = c.IsNull(1) ? 0 : static_cast<int32_t>(c.Int(1));
                                  r.fsId = c.IsNull(2) ? 0 : static_cast<int32_t>(c.Int(2));
                                });
}

// Type, partner and address from the group and its partner.
void FillFromGroup(Relationship& r, const VolumeGroup& g, const Partner& p) {
  // The row has no columns for these three, so a record built from a row lacks them until this
  // call.
  r.Type = g.Type;
  r.PartnerId = p.ID;
  r.RemoteAddr = p.RemoteAddr;
}

}  // namespace

// ---- locks ----

ReplChain Relationship::chain(bool write) {
  // An empty chain means that nothing is locked. The caller gets one when the record has no pod,
  // when its group is not registered and when the group's own chain cannot be taken.
  ReplChain held;
  std::shared_ptr<VolumeGroup> group;
  if (pod)
    if (auto g = pod->VGHM.Load(VGId)) group = *g;
  if (!group) {
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Volume group not found"), {logs::Int("id", VGId)});
    return held;
  }
  // The group is locked for reading even when a write chain is asked for: only this record's own
  // mutex becomes exclusive, so two relationships of one group can be changed at the same time.
  ReplChain above = group->RChainLock();
  if (!above) return held;  // its partner is not registered ("Partner not found")
  held = std::move(above);
  // The callback also reports the release, which comes after this method has returned, so it holds
  // copies of pod, id and write instead of references.
  AddLink(held, rwMutex, write, [pod = pod, id = ID, write](bool locked) {
    const char* msg = locked ? (write ? "Relationship locked with write mutex" : "Relationship locked with read mutex")
                             : (write ? "Relationship unlocked with write mutex" : "Relationship unlocked with read mutex");
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, msg), {logs::Int("id", id)});
  });
  return held;
}

ReplChain Relationship::RChainLock() { return chain(false); }
ReplChain Relationship::ChainLock() { return chain(true); }

bool Relationship::IsDeleted() const {
  // The test goes by id, not by pointer: if the cache meanwhile holds another object for the same
  // id, this record still counts as present. A record without a pod counts as deleted.
  if (pod && internal::CachedRelationship(*pod, ID)) return false;
  logs::LogInfo(internal::LabelOf(pod, "Relationship already deleted"), {logs::Int("id", ID)});
  return true;
}

ReplChain Relationship::RChainLockAndVerify() {
  ReplChain held = chain(false);
  // The check has to follow the lock, because DeleteRelationship may take the record out while
  // this call is still waiting. Releasing here hands back a chain that holds nothing, so a deleted
  // record looks to the caller like a failed lock.
  if (held && IsDeleted()) held.Release();
  return held;
}

ReplChain Relationship::ChainLockAndVerify() {
  // Same order as the read variant: lock, then verify. Only the last link, the relationship's own
  // mutex, is exclusive.
  ReplChain held = chain(true);
  if (held && IsDeleted()) held.Release();
  return held;
}

std::shared_ptr<Relationship> Relationship::DeepCopy() {
  ReplChain held = RChainLock();
  // The result is never null, but on this path it is the live record and not a copy, so a caller
  // must not take for granted that it may change what it gets.
  if (!held) {
    logs::LogError(errors::WithCode(errors::Errorf("Failed to lock source {}", ID), errors::GRC_INTERNAL_ERROR, false));
    return shared_from_this();
  }
  // The chain in held lasts until the return, so the fields are copied under the lock. The copy
  // keeps the source's pod and shares its rwMutex: its values are detached, yet locking the copy
  // locks the source's mutex.
  return std::make_shared<Relationship>(*this);
}

void to_json(nlohmann::ordered_json& j, const Relationship& r) {
  // The ordered type keeps the keys in the sequence written here, where plain json would sort them
  // by name.
  j = nlohmann::ordered_json{{"relationship_type", r.Type},
                             {"id", r.ID},
                             {"partner_id", r.PartnerId},
                             {"volume_group_id", r.VGId},
                             {"volume_id", r.VolId},
                             {"volume_name", r.VolName},
                             {"time_created", ReplyTime(r.TimeCreated)},
                             {"remote_addr", r.RemoteAddr},
                             {"remote_volume_id", r.RemoteVolId},
                             {"last_replication_successful", r.LastReplStatus},
                             {"last_success_snapshot_id", r.LastSnapshot}};
}

// ---- the cache ----

Result<std::optional<RelationshipCache::Record>> RelationshipReadFromDB(Pod& pod, int64_t id) {
  using Out = std::optional<RelationshipCache::Record>;
  if (id < 0) return errors::WithCode(errors::New(pod.PodLog("First parameter is negative")), errors::GRC_INTERNAL_ERROR, true);
  // An id of 0 and a pod without a database give an empty optional, the same answer as for a row
  // that is not there, and not an error.
  if (id == 0 || !pod.DbHandle) return Out();
  auto r = std::make_shared<Relationship>();
  r->pod = &pod;
  Error err = pod.DbHandle->QueryRow(
      nullptr, fmt::format("select {} from {}.relationships where id=?", kRelColumns, pod.DbHandle->Schema), {id},
      [&](const db::Cursor& c) { ReadRelRow(c, *r); });
  // This test must come before the general one, which would report a plain miss as a database
  // failure.
  if (err && db::IsNoRowErr(err)) return Out();
  if (err) return internal::DBErr(err);
  // The stored outcome of the last replication stands: an entry read back
  // after its expiry reports what the row holds.
  if (Error e = ReadVolumeOf(pod, *r)) return internal::DBErr(e);
  // A row whose group or partner is not registered is an error and not a miss, so the caller can
  // tell a dangling relationship from a deleted one.
  auto group = pod.VGHM.Load(r->VGId);
  if (!group)
    return errors::WithCode(errors::New(pod.PodLog(fmt::format("Volume group {} for relationship not found", r->VGId))),
                            errors::GRC_OBJECT_NOT_FOUND, true);
  auto partner = pod.PartnerHM.Load((*group)->PartnerId);
  if (!partner)
    return errors::WithCode(
        errors::New(pod.PodLog(fmt::format("Partner {} for relationship not found", (*group)->PartnerId))),
        errors::GRC_OBJECT_NOT_FOUND, true);
  FillFromGroup(*r, **group, **partner);
  logs::LogDebug(logs::TrDetail1,
                 pod.PodLog(fmt::format("Relationship {} was loaded into memory successfully", static_cast<const void*>(r.get()))),
                 {logs::Int("id", id)});
  // The third member is the exit of an iteration; a single read has none.
  return Out(RelationshipCache::Record{id, r, nullptr});
}

void RelationshipIterateFromDB(Pod& pod, RelationshipCache::Queue& ch) {
  if (!pod.DbHandle) return;
  // Kept and new rows carry the pod's start time. One second is taken off because the comparison
  // is strict: a start at 1000.4 s gives a bound of 999 s, so a stamp of 1000.4 passes, and so
  // would one stored as 1000.
  const auto since = ToDBTime(jorv::util::Time::FromUnix(pod.StartTime.Unix() - 1));
  const auto idle = std::chrono::minutes(pod.IterationTimeoutHM2);
  // One exit goes out with every record of the pass. When the consumer closes it, the loop stops
  // before the next push, and a push already waiting ends through its context.
  auto exit = hashmap::NewIterExit();
  // The rows are read first: the per-row volume look-up needs a connection
  // of its own, and a consumer may hold an item for long.
  std::vector<std::shared_ptr<Relationship>> rows;
  Error err = pod.DbHandle->Query(
      nullptr, fmt::format("select {} from {}.relationships where starttime>?", kRelColumns, pod.DbHandle->Schema), {since},
      [&](const db::Cursor& c) {
        auto r = std::make_shared<Relationship>();
        r->pod = &pod;
        ReadRelRow(c, *r);
        rows.push_back(std::move(r));
        return true;
      });
  if (err && !db::IsNoRowErr(err)) {
    logs::LogErrorWithMsg(pod.PodLog("relationship iteration failed"), {logs::Err(err)});
    return;
  }
  for (auto& r : rows) {
    // Any failure of the look-up, not just a missing volume row, leaves the record out. The row
    // itself stays in the table; this pass deletes nothing.
    if (Error e = ReadVolumeOf(pod, *r)) {
      logs::LogErrorWithMsg(pod.PodLog("Volume id for relationship not found, removing invalid relationship"),
                            {logs::Int("volume id", r->VolId), logs::Int("rel id", r->ID), logs::Err(e)});
      continue;
    }
    auto group = pod.VGHM.Load(r->VGId);
    if (!group) {
      logs::LogErrorWithMsg(pod.PodLog("Volume group for relationship not found, removing invalid relationship"),
                            {logs::Int("relationship id", r->ID), logs::Int("volume group id", r->VGId)});
      continue;
    }
    auto partner = pod.PartnerHM.Load((*group)->PartnerId);
    if (!partner) {
      logs::LogErrorWithMsg(pod.PodLog("Partner for relationship not found, removing invalid relationship"),
                            {logs::Int("relationship id", r->ID), logs::Int("partner id", (*group)->PartnerId)});
      continue;
    }
    FillFromGroup(*r, **group, **partner);
    const int64_t id = r->ID;
    if (exit->Closed()) {
      logs::LogDebug(logs::TrDetail1, pod.PodLog("Iteration channel of hashmap2 for relationship is requested to end"));
      return;
    }
    // The deadline is computed anew for each record, so it limits the wait for one push and not
    // the whole pass: with IterationTimeoutHM2 at 5, each record may wait up to 5 minutes. Any
    // status but Ok ends the pass, and the consumer then has only the records pushed so far.
    switch (ch.Push(RelationshipCache::Record{id, std::move(r), exit}, &exit->context(), sync::Clock::now() + idle)) {
      case sync::QueueStatus::Ok:
        continue;
      case sync::QueueStatus::Timeout:
        logs::LogDebug(logs::TrDetail1,
                       pod.PodLog("Iteration channel of hashmap2 for relationship is not consumed in given time, exit iteration"));
        return;
      default:
        logs::LogDebug(logs::TrDetail1, pod.PodLog("Iteration channel of hashmap2 for relationship is requested to end"));
        return;
    }
  }
}

bool RelationshipExpireAction(RelationshipCache& hm, Pod& pod, int64_t id) {
  // The HTTP server is set once the pod serves; until then the entry is refused for expiry and
  // stays cached.
  if (!pod.S.HttpSrv) {
    logs::LogDebug(logs::TrDetail1, pod.PodLog("Initialization not done, expiration is disabled"));
    return false;
  }
  // The look-up only confirms that the entry is cached and supplies the pointer for the log. The
  // queued job carries the id.
  auto r = hm.UnsafeCacheGet(id);
  if (!r) {
    logs::LogErrorWithMsg(pod.PodLog(fmt::format("Relationship {} not found", id)));
    return false;
  }
  // The entry stays cached until the central writer handles this job, so true means that the
  // removal was accepted, not that it is done.
  QueueResourceWrite(pod, NewResourceWrite(kRWKindHM2, kRWActionHM2Remove, hm2resource{HM2Of(hm), id}));
  logs::LogDebug(logs::TrDetail1,
                 pod.PodLog(fmt::format("Relationship {} is queued for removal from hashmap2", static_cast<const void*>(r->get()))),
                 {logs::Int("relationship id", id)});
  return true;
}

std::shared_ptr<RelationshipCache> NewRelationshipCache(Pod& pod, hashmap::HashMap2Options options) {
  int64_t bound = pod.S.HM2CacheSize;
  auto timeout = std::chrono::minutes(pod.S.HM2ExpInterval);
  // With caching off the cache still exists as the way to the table, but its bound is one entry.
  if (pod.DisableCaching) {
    bound = 1;
    timeout = std::chrono::minutes(30);
  }
  // The callbacks keep this plain pointer, as the records do, so the pod must outlive the cache.
  Pod* p = &pod;
  return RelationshipCache::NewHashMap2(
      bound, pod.Label() + "relationship", timeout, [p](const int64_t& id) { return RelationshipReadFromDB(*p, id); },
      [p](RelationshipCache::Queue& ch) { RelationshipIterateFromDB(*p, ch); },
      [p](RelationshipCache& hm, const int64_t& id) { return RelationshipExpireAction(hm, *p, id); }, std::move(options));
}

// ---- the lists ----

std::vector<std::shared_ptr<Relationship>> GetRelationships(Pod& pod, int64_t vgid) {
  std::vector<std::shared_ptr<Relationship>> out;
  // Group id 0 selects everything. These records are built new from the table by the iteration, so
  // they need no DeepCopy.
  if (vgid == 0) {
    if (!pod.RelationHM2) return out;
    auto q = pod.RelationHM2->IterSlow();
    while (auto item = q->Pop()) out.push_back(item->Value);
    return out;
  }
  auto group = pod.VGHM.Load(vgid);
  if (!group) {
    logs::LogErrorWithMsg(fmt::format("Volume group {} not found", vgid));
    return out;
  }
  // The ids are gathered first because looking up a record may read the database and copying it
  // locks the group; neither should happen while the map is being walked.
  std::vector<int64_t> ids;
  (*group)->fsToRelHM->Range([&](const int32_t&, const int64_t& id) {
    ids.push_back(id);
    return true;
  });
  for (int64_t id : ids) {
    // An id without a record is logged and skipped, so the result can be shorter than the group's
    // map.
    if (auto r = internal::CachedRelationship(pod, id))
      out.push_back(r->DeepCopy());
    else
      logs::LogErrorWithMsg(fmt::format("Relationship {} not found", id));
  }
  return out;
}

std::vector<std::shared_ptr<Relationship>> GetRelationshipsByVol(Pod& pod, int64_t volId) {
  std::vector<std::shared_ptr<Relationship>> out;
  std::shared_ptr<Volume> vol = internal::CachedVolume(pod, volId);
  // A volume that is not found and a volume without relationships both give an empty list; only
  // the debug log tells them apart.
  if (!vol) {
    logs::LogDebug(logs::TrApi, "Volume not found", {logs::Int("volid", volId)});
    return out;
  }
  for (int64_t id : internal::RelationshipIds(*vol)) {
    if (auto r = internal::CachedRelationship(pod, id))
      out.push_back(r->DeepCopy());
    else
      logs::LogWarning("Relationship not found for volume", {logs::Int("relationship id", id), logs::Int("volume id", volId)});
  }
  return out;
}

// ---- the load ----

Error LoadRelationships(Pod& pod) {
  logs::LogInfo(pod.PodLog("Reconciling relationships with Storage Strivel server"));
  // The guard below turns the tracer back on, whichever way the load ends.
  kuvo::specialTracer().QuiesceTracer(FTracer(), true);
  uint64_t count = 0;
  Error err;
  internal::ScopeExit done{[&] {
    logs::Fields f{logs::Uint("count", count)};
    if (err) f.push_back(logs::Err(err));
    logs::LogInfo(pod.PodLog("Reconciling relationship process done"), f);
    kuvo::specialTracer().QuiesceTracer(FTracer(), false);
  }};
  auto run = [&]() -> Error {
    if (!pod.DbHandle) return internal::DBErr(errors::New(pod.PodLog("no database handle")));
    db::DBHandle& h = *pod.DbHandle;
    auto tx = h.GetTxn(nullptr);
    if (!tx.ok()) return internal::DBErr(tx.error());
    db::TxnPtr txn = tx->txn;  // rolled back when dropped open

    std::vector<std::shared_ptr<Relationship>> rows;
    // The scan has no test on starttime, since the rows stamped by an earlier start are the very
    // ones to check. They are read in full before the loop starts to update the same table.
    Error qerr = h.Query(nullptr, fmt::format("select {} from {}.relationships", kRelColumns, h.Schema), {},
                         [&](const db::Cursor& c) {
                           auto r = std::make_shared<Relationship>();
                           r->pod = &pod;
                           ReadRelRow(c, *r);
                           rows.push_back(std::move(r));
                           return true;
                         });
    if (qerr && !db::IsNoRowErr(qerr)) return internal::DBErr(qerr);

    // This one value stamps each kept row and, less a second, is the limit of the sweep at the
    // end.
    const db::Time start = ToDBTime(pod.StartTime);
    for (auto& r : rows) {
      std::shared_ptr<Volume> vol = internal::CachedVolume(pod, r->VolId);
      if (!vol) {
        logs::LogErrorWithMsg(pod.PodLog("Volume for relationship not found, removing invalid relationship"),
                              {logs::Int("volume id", r->VolId), logs::Int("rel id", r->ID)});
        continue;
      }
      // Called where a row is rejected after its volume was found, so that the volume's cache
      // entry goes along with the relationship.
      auto dropVolume = [&] { pod.VolumesHM2->Del(r->VolId); };
      auto group = pod.VGHM.Load(r->VGId);
      if (!group) {
        logs::LogErrorWithMsg(pod.PodLog("Volume group for relationship not found, removing invalid relationship"),
                              {logs::Int("volume group", r->VGId), logs::Int("rel id", r->ID)});
        dropVolume();
        continue;
      }
      const VolumeGroup& g = **group;
      auto pool = pod.PoolsHM.Load(g.PoolID);
      if (!pool) {
        logs::LogErrorWithMsg(pod.PodLog("Pool for relationship not found, removing invalid relationship"),
                              {logs::Int("pool id", g.PoolID), logs::Int("rel id", r->ID)});
        dropVolume();
        continue;
      }
      auto partner = pod.PartnerHM.Load(g.PartnerId);
      if (!partner) {
        logs::LogErrorWithMsg(pod.PodLog("Partner for relationship not found, removing invalid relationship"),
                              {logs::Int("relationship id", r->ID), logs::Int("partner id", g.PartnerId)});
        dropVolume();
        continue;
      }
      // The cached volume supplies what ReadVolumeOf would otherwise query for.
      r->VolName = vol->Name;
      r->nodeId = vol->nodeId;
      r->fsId = vol->KuvoId;
      FillFromGroup(*r, g, **partner);

      const std::string sub = util::TranslateUserToSubrule((*pool)->PrimaryCredential->User);
      // The group's rule name is upper-cased for the comparison and its quotes are doubled. The
      // file space id is held signed but sent unsigned: a stored -1 goes out as 4294967295. No
      // return code is tolerated, so that "not found" arrives as an error for the test below.
      auto [res, e] = internal::ReplExec(
          pod,
          fmt::format("SELECT 1 FROM SUBRULES WHERE PARENTRULENAME='{}' and SUBRULENAME='{}' and NODEID={} and FSID={}",
                      internal::SqlLiteral(internal::Upper(g.stgruleName)), internal::SqlLiteral(sub), r->nodeId,
                      static_cast<uint32_t>(r->fsId)),
          {});
      if (internal::IsNotFound(e)) {
        logs::LogErrorWithMsg(pod.PodLog("Subrule for relationship, removing invalid relationship"),
                              {logs::String("volume", r->VolName), logs::Int("relationship id", r->ID)});
        dropVolume();
        continue;
      }
      // There is no continue here: after an unclear answer the record is still cached and stamped,
      // so the sweep spares its row.
      if (e)
        logs::LogWarning(pod.PodLog("Subrule for relationship could not be checked, keeping it until the next start"),
                         {logs::String("volume", r->VolName), logs::Int("relationship id", r->ID), logs::Err(e)});

      pod.RelationHM2->Insert(r->ID, r);
      // The stamp is what saves the row from the sweep. If one stamp fails, the load ends and the
      // dropped transaction undoes the stamps before it.
      auto n = h.Exec(txn.get(), db::WithSchema("update %s.relationships set starttime=? where id=?", h.Schema),
                      {start, r->ID});
      if (!n.ok()) return internal::DBErr(n.error());
      {
        // The count and the map change under one lock so that they agree. CreateRelationship and
        // DeleteRelationship later choose their sub-rule command by this count.
        std::lock_guard l(*(*group)->membersMu);
        (*group)->NumVolumes++;
        (*group)->fsToRelHM->Store(r->fsId, r->ID);
      }
      vol->AddRemoteCopy({r->RemoteAddr, r->RemoteVolId});
      vol->relationshipsHM->Store(r->ID, true);
      ++count;
      // The first 1024 kept rows are logged at debug level only; from the 1025th on, each one also
      // writes an info line.
      if (count > 1024)
        logs::LogInfo(pod.PodLog(fmt::format("Reconciled {} relationships with the Storage Strivel server", count)));
      logs::LogDebug(logs::TrApi, pod.PodLog("Loaded relationship into memory"), {logs::Int("id", r->ID)});
    }
    // With a start at 1000 s, rows older than 999 s go: a row stamped above stays, while one left
    // from a run started at 800 s is deleted. The second of slack covers a stamp stored without
    // its fraction.
    auto swept = h.Exec(txn.get(), db::WithSchema("delete from %s.relationships where starttime<?", h.Schema),
                        {start - std::chrono::seconds(1)});
    if (!swept.ok() && !db::IsNoRowErr(swept.error())) return internal::DBErr(swept.error());
    // Stamps and deletions take effect together here; a return before this point leaves the table
    // as it was.
    if (Error e = txn->Commit()) return internal::DBErr(e);
    return {};
  };
  err = run();
  return err;
}

}  // namespace jorv::controlagent::pod
