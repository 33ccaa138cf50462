/*
 * Creates and deletes relationships while keeping the server's sub-rule, the table, the pod's
 * cache and the ids held by group and volume in agreement. Creation checks its objects, reserves
 * the pair of group and volume, takes the locks, changes the sub-rule, commits the row and only
 * then publishes the record in memory; a failure once the locks are held undoes the server step.
 * Deletion takes the locks in the same order and also goes from the server to the table to memory.
 * In both, the group's NumVolumes decides whether the sub-rule as a whole or just one file space
 * is concerned.
 */
#include "control-agent/pod/replication/relationship_ops.h"

#include <optional>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/db/schema.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/repl_internal.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"

namespace jorv::controlagent::pod {

namespace {

using RelOut = std::pair<std::shared_ptr<Relationship>, Error>;

// A failed look-up gives an error and an absent relationship gives a null pointer, so callers have
// to test both.
Result<std::shared_ptr<Relationship>> FindRelationship(Pod& pod, int64_t id) {
  if (!pod.RelationHM2) return std::shared_ptr<Relationship>();
  auto r = pod.RelationHM2->TimeoutGet(id);
  if (!r.ok()) return r.error();
  // The first star opens the Result, the second the optional inside it.
  return r->has_value() ? **r : std::shared_ptr<Relationship>();
}

// LoadRelationships derives the name in the same way when it checks a sub-rule; if the two
// differed, the next start would not find what was defined here.
std::string SubRuleOf(const Poolv1& pool) { return util::TranslateUserToSubrule(pool.PrimaryCredential->User); }

// The volume's remote copy of a deleted relationship leaves its list, unless
// another relationship of the volume names the same copy.
void DropRemoteCopy(Pod& pod, const Volume& vol, const Relationship& gone) {
  const RemoteCopy copy{gone.RemoteAddr, gone.RemoteVolId};
  for (int64_t other : internal::RelationshipIds(vol)) {
    // DeleteRelationship calls this while the deleted id is still in the volume's map, so without
    // this test the relationship would match its own copy and nothing would be removed.
    if (other == gone.ID) continue;
    auto r = FindRelationship(pod, other);
    if (r.ok() && *r && (*r)->RemoteAddr == copy.RemoteAddr && (*r)->RemoteVolId == copy.RemoteId) return;
  }
  ChangeRemoteCopies(pod, vol.ID, [&](std::vector<RemoteCopy>& list) {
    for (auto it = list.begin(); it != list.end(); ++it)
      if (*it == copy) {
        // One matching entry goes. The loop must not go on, as erase has invalidated the iterator;
        // true tells ChangeRemoteCopies to publish the shortened list.
        list.erase(it);
        return true;
      }
    return false;
  });
}

}  // namespace

std::mutex& RemoteCopiesMutex() {
  // One mutex serves the volumes of every pod in the process.
  static std::mutex mu;
  return mu;
}

bool ChangeRemoteCopies(Pod& pod, int64_t volId, const std::function<bool(std::vector<RemoteCopy>&)>& change) {
  // The lock spans look-up to insert: two changes starting from the same record would otherwise
  // each publish a copy, and the later one would lose the earlier. The change function must not
  // call back into ChangeRemoteCopies, since this mutex cannot be taken twice by one thread.
  std::lock_guard l(RemoteCopiesMutex());
  // The current record: another change may have published one since.
  std::shared_ptr<Volume> current = internal::CachedVolume(pod, volId);
  if (!current) return false;
  // The change is made on a copy that then replaces the cached record, so a reader that holds the
  // old record does not see its list move. If the function returns false, the copy is dropped and
  // the cache stays as it was.
  auto next = std::make_shared<Volume>(*current);
  if (!change(next->RemoteCopiesA)) return false;
  pod.VolumesHM2->Insert(next->ID, next);
  return true;
}

void Relationship::Rollback() {
  constexpr const char* kFailed = "Failed to rollback Storage Strivel server component, potential inconsistent state";
  std::shared_ptr<VolumeGroup> group;
  std::shared_ptr<Poolv1> pool;
  if (auto g = pod->VGHM.Load(VGId)) group = *g;
  if (group)
    if (auto p = pod->PoolsHM.Load(group->PoolID)) pool = *p;
  // Without the group there is no rule name and without the pool no sub-rule name, so no command
  // can be built.
  if (!group || !pool) {
    logs::LogErrorWithMsg(pod->PodLog(kFailed), {logs::Int("relationship id", ID)});
    return;
  }
  const std::string sub = SubRuleOf(*pool);
  // The caller holds membersMu: NumVolumes is read as it is.
  const bool first = group->NumVolumes == 0;
  auto [r, e] = first ? internal::ReplExec(*pod, fmt::format("DELETE SUBRULE {} {}", group->stgruleName, sub),
                                           {api::ADMCMDRC_ITEM_NOT_FOUND})
                      : internal::ReplExec(*pod,
                                           fmt::format("UPDATE SUBRULE {} {} remfilespace={} nametype=fsid", group->stgruleName,
                                                       sub, static_cast<uint32_t>(fsId)),
                                           {api::ADMCMDRC_ITEM_NOT_FOUND, api::ADMCMDRC_SYNTAX_ERROR});
  if (e) logs::LogErrorWithMsg(pod->PodLog(kFailed), {logs::Int("relationship id", ID), logs::Err(e)});
}

// The caller sets VGId and VolId; RemoteVolId and LastSnapshot are stored as given, and the other
// fields are filled in here. On success the same object becomes the cached record.
RelOut CreateRelationship(Pod& pod, const Context* ctx, std::shared_ptr<Relationship> rel) {
  logs::LogDebug(logs::TrApi, "Creating relationship", {logs::Int("volume id", rel->VolId), logs::String("pod", pod.Label())});
  internal::ScopeExit exitRecord{[&] { logs::LogDebug(logs::TrApi, "Created relationship", {logs::String("pod", pod.Label())}); }};

  auto groupE = pod.VGHM.Load(rel->VGId);
  if (!groupE)
    return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Volume group {} not found", rel->VGId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  std::shared_ptr<VolumeGroup> group = *groupE;
  auto partnerE = pod.PartnerHM.Load(group->PartnerId);
  if (!partnerE)
    return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Partner {} not found", group->PartnerId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  std::shared_ptr<Volume> vol = internal::CachedVolume(pod, rel->VolId);
  if (!vol) return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Volume {} not found", rel->VolId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  // Members of a sub-rule are named by file space id, so a volume that has none yet cannot join.
  if (!vol->HasFilespace())
    return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Volume {} not found on Storage Strivel server", rel->VolId),
                                 errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  auto poolE = pod.PoolsHM.Load(vol->PoolId);
  if (!poolE) return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Pool {} not found", vol->PoolId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  std::shared_ptr<Poolv1> pool = *poolE;
  if (Error e = internal::ReplPoolState(pod, *pool, vol->PoolId)) return RelOut{nullptr, e};

  // Group 7 and volume 42 give "/relationship/7/42". A second creation of the same pair is refused
  // while the first one runs; other pairs are not held up.
  const std::string key = fmt::format("/relationship/{}/{}", rel->VGId, rel->VolId);
  if (!pod.ongoingRes.Add(key))
    return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Failed to add relationship for volume {} with volume gruop {} to list",
                                                  rel->VolId, rel->VGId),
                                 errors::GRC_OBJECT_EXISTS)};
  // Set up only after Add succeeded, so that a refused request does not remove the key of the one
  // that holds it.
  internal::ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("Relationship removed from resource list"),
                   {logs::Int("vg id", rel->VGId), logs::Int("vol id", rel->VolId)});
  }};

  // Checked with the key held, so no other creation of this pair can slip in between the check and
  // the insert. An id whose record cannot be read stops the creation, as it might belong to this
  // very group.
  for (int64_t id : internal::RelationshipIds(*vol)) {
    auto r = FindRelationship(pod, id);
    if (!r.ok() || !*r)
      return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Relationship {} for volume {} not found", id, rel->VolId), errors::GRC_INTERNAL_ERROR)};
    // The one failure that also hands back a record: the existing relationship is returned beside
    // the error.
    if ((*r)->VGId == rel->VGId)
      return RelOut{*r, internal::ReplCoded(pod, fmt::format("Relationship for volume {} with volume group {} already exists", rel->VolId, rel->VGId),
                              errors::GRC_OBJECT_EXISTS)};
  }

  // The order is group chain, volume, membersMu, the same as in DeleteRelationship, so that
  // neither holds a lock the other needs while waiting for its next one.
  ReplChain groupChain = group->ChainLockAndVerify();
  if (!groupChain)
    return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Volume group {} cannot be locked for relationship creation", rel->VGId),
                                 errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  if (!vol->RChainLockAndVerify(nullptr))
    return RelOut{nullptr, internal::ReplCoded(pod, fmt::format("Volume {} cannot be locked for relationship creation", rel->VolId),
                                 errors::GRC_DEPENDENT_OBJECT_NOT_FOUND)};
  // The volume's lock is not released by an object as the group's chain is, so this guard pairs it
  // with its unlock on each return below.
  internal::ScopeExit unlockVolume{[&] { vol->RUnChainLock(nullptr); }};
  std::unique_lock members(*group->membersMu);

  // Set ahead of the guard below, because Rollback reads the pod and the file space id.
  rel->pod = &pod;
  rel->nodeId = vol->nodeId;
  rel->fsId = vol->KuvoId;
  bool ok = false;
  std::optional<internal::RequestTxn> txn;
  // Declared after members and so run before that lock is released, which Rollback requires. An
  // open transaction is rolled back first, then the server side is undone.
  internal::ScopeExit rollback{[&] {
    if (ok) return;
    if (txn) txn->Rollback();
    rel->Rollback();
  }};

  const std::string sub = SubRuleOf(*pool);
  const std::string node = pool->PrimaryCredential->User;
  bool define = false;
  // A count of 0 does not prove that the server has no such sub-rule, so it is asked. One that is
  // still there is updated instead of defined again; with members counted, the question is spared.
  if (group->NumVolumes == 0) {
    auto [r, e] = internal::ReplExec(
        pod,
        fmt::format("SELECT SUBRULE_ID FROM SUBRULES WHERE PARENTRULENAME='{}' AND SUBRULENAME='{}' FETCH FIRST ROW ONLY",
                    internal::SqlLiteral(group->stgruleName), internal::SqlLiteral(sub)),
        {api::ADMCMDRC_ITEM_NOT_FOUND});
    if (e) return RelOut{nullptr, e};
    define = !internal::HasRow(r);
  }
  // DEFINE creates the sub-rule together with its first file space, whereas UPDATE adds one to a
  // sub-rule that exists.
  const std::string command =
      define ? fmt::format("DEFINE SUBRULE {} {} {} filespace={} nametype=fsid ACTION={}", group->stgruleName, sub, node,
                           vol->KuvoFsid(), kSubRuleAction)
             : fmt::format("UPDATE SUBRULE {} {} addfilespace={} nametype=fsid", group->stgruleName, sub, vol->KuvoFsid());
  // An "already exists" answer is accepted as success.
  if (auto [r, e] = internal::ReplExec(pod, command, {api::ADMCMDRC_ITEM_ALREADY_EXISTS}); e) return RelOut{nullptr, e};

  auto partner = *partnerE;
  rel->RemoteAddr = partner->RemoteAddr;
  rel->VolName = vol->Name;
  // Drawn after the server has accepted the command, so a creation refused earlier uses up no id.
  rel->ID = pod.resHWM->NextId(db::KindRelationship);
  rel->TimeCreated = rel->TimeUpdated = WholeSeconds(jorv::util::Time::Now());
  // A copied record shares its source's mutex, so the new relationship gets one of its own before
  // it is published.
  rel->rwMutex = std::make_shared<ChainRWMutex>();
  rel->Type = group->Type;
  rel->PartnerId = group->PartnerId;
  rel->LastReplStatus = true;

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return RelOut{nullptr, internal::DBErr(begun.error())};
  txn.emplace(std::move(*begun));
  // The literal 1 stores LastReplStatus as true. The last value is the pod's start time, which
  // makes the row one of this run for RelationshipIterateFromDB.
  auto ins = pod.DbHandle->ExecStmt(txn->get(), db::StmtInsertRelationship,
                                    {rel->VGId, rel->ID, rel->VolId, rel->RemoteVolId, rel->LastSnapshot, 1,
                                     ToDBTime(rel->TimeCreated), ToDBTime(rel->TimeUpdated), ToDBTime(pod.StartTime)});
  if (!ins.ok()) return RelOut{nullptr, internal::DBErr(ins.error())};
  if (Error e = txn->CommitOwn()) return RelOut{nullptr, internal::DBErr(e)};
  // From the commit on, the guard must not undo anything. The maps and the count follow only now,
  // so no reader finds a relationship whose row could still be rolled back.
  ok = true;
  pod.RelationHM2->Insert(rel->ID, rel);
  group->fsToRelHM->Store(rel->fsId, rel->ID);
  group->NumVolumes++;
  vol->relationshipsHM->Store(rel->ID, true);
  logs::LogDebug(logs::TrApi, pod.PodLog("Relationship was created successfully"), {logs::Int("id", rel->ID)});
  return RelOut{rel, Error()};
}

// With isSelfCleanup a missing relationship is a success and the pool's state is not checked. With
// lockChain false the group and volume locks are left to the caller, but membersMu is taken here
// either way, so the caller must not hold it.
Error DeleteRelationship(Pod& pod, const Context*, int64_t id, bool isSelfCleanup, bool lockChain) {
  auto found = FindRelationship(pod, id);
  if (!found.ok() || !*found) {
    if (isSelfCleanup) return {};
    return internal::ReplCoded(pod, fmt::format("Relationship {} not found", id), errors::GRC_OBJECT_NOT_FOUND);
  }
  std::shared_ptr<Relationship> rel = *found;
  auto groupE = pod.VGHM.Load(rel->VGId);
  if (!groupE) return internal::ReplCoded(pod, fmt::format("Volume group {} not found", rel->VGId), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  std::shared_ptr<VolumeGroup> group = *groupE;
  auto poolE = pod.PoolsHM.Load(group->PoolID);
  if (!poolE) return internal::ReplCoded(pod, fmt::format("Pool {} not found", group->PoolID), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
  if (!isSelfCleanup)
    if (Error e = internal::ReplPoolState(pod, **poolE, group->PoolID)) return e;
  std::shared_ptr<Volume> vol = internal::CachedVolume(pod, rel->VolId);
  // A missing volume does not stop the deletion: the server step is skipped, while the row, the
  // cache entry and the group's count are still cleared.
  if (!vol) logs::LogWarning(pod.PodLog("Volume not found for relationship"), {logs::Int("volume id", rel->VolId)});

  ReplChain groupChain;
  bool volumeLocked = false;
  internal::ScopeExit unlockVolume{[&] {
    if (volumeLocked) vol->RUnChainLock(nullptr);
  }};
  if (lockChain) {
    groupChain = group->ChainLockAndVerify();
    if (!groupChain)
      return internal::ReplCoded(pod, fmt::format("Failed to lock volume group {} for relationship deletion", rel->VGId),
                      errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
    if (vol) {
      if (!vol->RChainLockAndVerify(nullptr))
        return internal::ReplCoded(pod, fmt::format("Failed to lock volume {} for relationship deletion", rel->VolId),
                        errors::GRC_DEPENDENT_OBJECT_NOT_FOUND);
      volumeLocked = true;
    }
  }
  std::unique_lock members(*group->membersMu);
  if (vol) {
    const std::string sub = SubRuleOf(**poolE);
    // The relationship being deleted is still counted, so the last one is seen at 1, not at 0 as
    // in Rollback: a count of 1 deletes the sub-rule, a count of 3 removes one file space and
    // leaves two.
    auto [r, e] = group->NumVolumes == 1
                      ? internal::ReplExec(pod, fmt::format("DELETE SUBRULE {} {}", group->stgruleName, sub),
                                           {api::ADMCMDRC_ITEM_NOT_FOUND})
                      : internal::ReplExec(pod,
                                           fmt::format("UPDATE SUBRULE {} {} remfilespace={} nametype=fsid", group->stgruleName,
                                                       sub, vol->KuvoFsid()),
                                           {api::ADMCMDRC_ITEM_NOT_FOUND, api::ADMCMDRC_SYNTAX_ERROR});
    // Nothing local has changed yet, so after a server failure the deletion can simply be asked
    // for again.
    if (e) return e;
    DropRemoteCopy(pod, *vol, *rel);
    vol->relationshipsHM->Delete(id);
  }
  // A failed row deletion is only logged, because the file space has already left the sub-rule.
  // The next LoadRelationships gets "not found" for it, leaves the row unstamped and sweeps it.
  if (auto n = pod.DbHandle->ExecStmt(nullptr, db::StmtDeleteRelationship, {id}); !n.ok())
    logs::LogErrorWithMsg(pod.PodLog("Relationship is in inconsistent state, it will be reconciled on the next startup"),
                          {logs::Int("relationship id", id), logs::Err(n.error())});
  pod.RelationHM2->Del(id);
  // Lowered only now, under membersMu, since the choice of command above needed the old count.
  group->NumVolumes--;
  group->fsToRelHM->Delete(rel->fsId);
  logs::LogDebug(logs::TrApi, pod.PodLog("Relationship was deleted successfully"), {logs::Int("id", id)});
  return {};
}

Error DeleteRelationshipByVol(Pod& pod, const Context* ctx, int64_t volid, const std::string& reltype) {
  std::shared_ptr<Volume> vol = internal::CachedVolume(pod, volid);
  if (!vol) return internal::ReplCoded(pod, fmt::format("Volume {} not found", volid), errors::GRC_OBJECT_NOT_FOUND);
  int deleted = 0;
  for (int64_t id : internal::RelationshipIds(*vol)) {
    auto r = FindRelationship(pod, id);
    // The first failure ends the loop; relationships deleted before it stay deleted.
    if (!r.ok() || !*r) return internal::ReplCoded(pod, fmt::format("Relationship {} not found", id), errors::GRC_OBJECT_NOT_FOUND);
    // Relationships of another type are left alone: with types A, B, A and reltype A, the first
    // and third go.
    if ((*r)->Type != reltype) continue;
    if (Error e = DeleteRelationship(pod, ctx, id, false, true)) return e;
    ++deleted;
  }
  // No match is an error even when the volume has relationships of other types.
  if (deleted == 0)
    return errors::WithCode(errors::Errorf("Relationship not found for volume {}", volid), errors::GRC_OBJECT_NOT_FOUND, false);
  return {};
}

}  // namespace jorv::controlagent::pod
