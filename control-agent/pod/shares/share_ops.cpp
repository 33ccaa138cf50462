/*
 * Makes and removes a volume's share while keeping four places in step: the export on the proxy
 * agent, the row in the shares table, the volume's ShareId and the SharesHM2 cache. NewShare works
 * outside in, with export, row and commit first and memory last, and its scope guards undo what
 * was done if a step fails. DeleteShare also begins with the export, but does not turn back once
 * that is gone. Taking a chain needs the agent, which is known only from the volume, so both
 * functions read the proxy id first, lock, compare and retry if it has changed.
 */
#include "control-agent/pod/shares/share_ops.h"

#include <optional>
#include <shared_mutex>

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/shares/share.h"
#include "control-agent/pod/shares/share_cache.h"
#include "control-agent/pod/shares/shares_internal.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"

namespace jorv::controlagent::pod {

namespace {

using internal::CachedShare;
using internal::CachedVolume;
using internal::Coded;
using internal::ScopeExit;

// The volume's proxy and share as its read chain shows them: both change
// only under its write chain.
struct Attached {
  // Zero stands for no proxy; AgentOf then gives null.
  int64_t paId = 0;
  int64_t shareId = 0;
};
// Only a snapshot: the chain is released before the return, so a caller that acts on the values
// has to compare them again under a lock. Nothing is returned when the read chain cannot be taken.
std::optional<Attached> ReadAttached(Volume& v) {
  if (!v.RChainLock(nullptr)) return std::nullopt;
  Attached a{v.PAId, v.ShareId};
  v.RUnChainLock(nullptr);
  return a;
}

std::shared_ptr<ProxyAgent> AgentOf(Pod& pod, int64_t id) {
  if (id <= 0) return nullptr;
  auto pa = pod.ProxyAgentsHM.Load(id);
  return pa ? *pa : nullptr;
}

}  // namespace

// The in-progress key keeps out a second creation for the same volume, and the volume's write
// chain keeps its proxy and ShareId still from the last check to the end. The guards depend on
// their order of declaration, since they run in reverse.
std::pair<std::shared_ptr<Share>, Error> NewShare(Pod& pod, const Context* ctx, int64_t volId, const std::string& t,
                                                  const util::SharedOptions& option) {
  using Out = std::pair<std::shared_ptr<Share>, Error>;
  logs::Entry(logs::TrApi, {logs::Int("vol id", volId), logs::String("type", t), logs::String("pod", pod.Label())});
  std::shared_ptr<Share> made;
  // Reads `made` when the function ends; it is set only on full success, so a reply that carries
  // an already existing share is traced without a name.
  ScopeExit exitTrace{[&] {
    if (made)
      logs::Exit(logs::TrApi, {logs::String("name", made->Name), logs::String("pod", pod.Label())});
    else
      logs::Exit(logs::TrApi, {logs::String("pod", pod.Label())});
  }};

  const std::string key = fmt::format("/share/{}", volId);
  if (!pod.ongoingRes.Add(key))
    return Out{nullptr, Coded(pod.PodLog(fmt::format("share for volume {} is being created", volId)), errors::GRC_OBJECT_EXISTS)};
  logs::LogDebug(logs::TrApi, pod.PodLog("share is added to ongoing resource list"), {logs::Int("volid", volId)});
  // Declared only after Add succeeded, so a refused request cannot drop the key of the creation
  // that is still running.
  ScopeExit removeKey{[&] {
    pod.ongoingRes.Delete(key);
    logs::LogDebug(logs::TrApi, pod.PodLog("share is removed from ongoing list for volume"), {logs::Int("volume id", volId)});
  }};

  auto vol = CachedVolume(pod, volId);
  if (!vol) return Out{nullptr, Coded("volume not found", errors::GRC_DEPENDENT_VOL_NOT_FOUND)};
  auto lockFailed = [&] {
    return Out{nullptr, Coded(fmt::format("Volume {} cannot be locked for share creation", volId), errors::GRC_DEPENDENT_VOL_NOT_FOUND)};
  };
  std::optional<Attached> at = ReadAttached(*vol);
  if (!at) return lockFailed();
  if (at->shareId != 0) {
    if (auto existing = CachedShare(pod, at->shareId))
      return Out{existing, Coded(fmt::format("share for volume {} already exists", volId), errors::GRC_SHARE_EXISTS, false)};
    return Out{nullptr, Coded(fmt::format("share id {} doesnt exist", at->shareId), errors::GRC_INTERNAL_ERROR)};
  }

  // Begun before the chain is taken, so on a failure the chain is released before the transaction
  // object goes away.
  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return Out{nullptr, begun.error()};
  internal::RequestTxn& txn = *begun;
  bool ok = false;

  auto share = std::make_shared<Share>();
  share->pod = &pod;
  share->ID = pod.resHWM->NextId(db::KindShare);
  share->Type = t;
  share->Options = std::make_shared<util::SharedOptions>(option);

  // The proxy is read again under the volume's write chain: an assignment
  // that changed it meanwhile makes the chain be taken with the new one.
  std::shared_ptr<ProxyAgent> agent;
  // Example: the snapshot says proxy 3 and an assignment moves the volume to 4 before the chain is
  // taken. The comparison fails, the chain is released with agent 3, and the next pass reads 4 and
  // locks with agent 4.
  for (;;) {
    agent = AgentOf(pod, at->paId);
    if (!agent) return Out{nullptr, Coded(fmt::format("proxy agent {} doesnt exist", at->paId), errors::GRC_SHARE_NOT_FOUND)};
    std::shared_ptr<Poolv1> pool;
    {
      // The pointer is copied under the agent's mutex and checked after its release; the copy
      // keeps the pool alive meanwhile. An agent without a pool skips the check.
      std::shared_lock l(agent->rwMutex);
      pool = agent->Pool;
    }
    if (pool)
      if (Error e = internal::UsablePool(pod, *pool)) return Out{nullptr, e};
    if (!vol->ChainLockAndVerify(agent.get())) return lockFailed();
    if (vol->PAId == at->paId && vol->ShareId == 0) break;
    // Released with the agent it was taken with, before the next pass replaces `agent`.
    vol->UnChainLock(agent.get());
    at = ReadAttached(*vol);
    if (!at) return lockFailed();
    if (at->shareId != 0) {
      if (auto existing = CachedShare(pod, at->shareId))
        return Out{existing, Coded(fmt::format("share for volume {} already exists", volId), errors::GRC_SHARE_EXISTS, false)};
      return Out{nullptr, Coded(fmt::format("share id {} doesnt exist", at->shareId), errors::GRC_INTERNAL_ERROR)};
    }
  }
  ScopeExit unlock{[&] { vol->UnChainLock(agent.get()); }};

  // Copied under the write chain and before Request() is built from the share, so export, row and
  // record describe the same state of the volume.
  share->PAId = vol->PAId;
  share->Name = vol->Name;
  share->VolId = vol->ID;
  // The row keeps whole seconds: a record read back equals this one.
  share->TimeCreated = share->TimeUpdated = WholeSeconds(jorv::util::Time::Now());
  share->path = vol->Path;

  if (Error e = proxies::MakeShareRest(*agent, volId, share->Request())) return Out{nullptr, e};
  // Placed after the successful call, so a failed export is not undone, and after the chain's
  // guard, so the removal runs while the chain is still held. Its own result is dropped to let the
  // first error reach the caller.
  ScopeExit undoExport{[&] {
    if (!ok) (void)proxies::DeleteShareRest(*agent, share->Request());
  }};

  const std::string options = EncodeSharedOptionsRaw(*share->Options);
  // The statement names no columns: the eight values must stay in the table's column order.
  auto r = pod.DbHandle->Exec(txn.get(), fmt::format("insert into {}.shares values (?,?,?,?,?,?,?,?)", pod.DbHandle->Schema),
                              {share->ID, share->VolId, share->Type, share->path, options, ToDBTime(share->TimeCreated),
                               ToDBTime(share->TimeUpdated), ToDBTime(pod.StartTime)});
  if (!r.ok()) return Out{nullptr, errors::WithCode(r.error(), errors::GRC_DB_ERROR, true)};
  if (Error e = txn.CommitOwn()) return Out{nullptr, e};
  // From here undoExport leaves the export in place, so this may be set only once the commit has
  // succeeded.
  ok = true;
  txn.Keep();
  // Memory changes after the commit, so an earlier failure leaves ShareId at 0 and nothing in the
  // cache to take back.
  vol->ShareId = share->ID;
  pod.SharesHM2->Insert(share->ID, share);
  logs::LogDebug(logs::TrApi, pod.PodLog("Share was added successfully"), {logs::Int("share id", share->ID)});
  made = share;
  return Out{share, Error()};
}

Error DeleteShare(Pod& pod, const Context* ctx, int64_t volId, int64_t shareId, bool lockChain, bool isSelfCleanup) {
  logs::Entry(logs::TrApi, {logs::Int("vol id", volId), logs::Int("share id", shareId), logs::String("pod", pod.Label())});
  ScopeExit exitTrace{[&] { logs::Exit(logs::TrApi, {logs::String("pod", pod.Label())}); }};

  // Without lockChain the caller holds the volume's write chain: its fields
  // are read as they are.
  auto attached = [&](Volume& v) -> std::optional<Attached> {
    if (!lockChain) return Attached{v.PAId, v.ShareId};
    return ReadAttached(v);
  };
  if (volId > 0) {
    auto vol = CachedVolume(pod, volId);
    std::optional<Attached> at = vol ? attached(*vol) : std::nullopt;
    if (!at) return Coded(fmt::format("volume {} does not exist", volId), errors::GRC_DEPENDENT_VOL_NOT_FOUND);
    // The volume's own share replaces the argument. A volume without one gives 0, which ends below
    // as share not found.
    shareId = at->shareId;
  }
  auto share = CachedShare(pod, shareId);
  if (!share) return Coded(fmt::format("share id {} doesnt exist", shareId), errors::GRC_SHARE_NOT_FOUND);

  // The proxy that serves the volume now exports the share.
  auto vol = CachedVolume(pod, share->VolId);
  std::shared_ptr<ProxyAgent> agent;
  bool locked = false;
  // With lockChain false one pass is enough, since the caller's chain keeps the proxy still.
  // Otherwise the share's chain is taken with the agent just read, and a pass is repeated if the
  // volume's PAId differs by then, as in NewShare.
  for (;;) {
    std::optional<Attached> at = vol ? attached(*vol) : std::nullopt;
    const int64_t paId = at ? at->paId : 0;
    agent = AgentOf(pod, paId);
    if (!lockChain) break;
    if (!share->ChainLockAndVerify(agent.get()))
      return Coded(fmt::format("share id {} can not be locked", share->ID), errors::GRC_INTERNAL_ERROR);
    locked = true;
    if (!vol || vol->PAId == paId) break;
    share->UnChainLock(agent.get());
    locked = false;
  }
  // Follows the flag, because the chain is normally released by hand before the end.
  ScopeExit unlock{[&] {
    if (locked) share->UnChainLock(agent.get());
  }};

  auto begun = internal::RequestTxn::Begin(*pod.DbHandle, ctx);
  if (!begun.ok()) return begun.error();
  internal::RequestTxn& txn = *begun;

  if (!isSelfCleanup) {
    if (agent) {
      // A proxy that fails ends the call before row, cache and ShareId are touched, so the share
      // is still whole here and the request can be repeated.
      if (Error e = proxies::DeleteShareRest(*agent, share->Request())) return e;
    } else {
      logs::LogInfo(pod.PodLog("no proxy agent serves the volume, the share is only forgotten here"),
                    {logs::Int("share id", share->ID), logs::Int("volume id", share->VolId)});
    }
  }
  txn.Keep();
  // Used where the export is past recall: the error is logged and the remaining steps still run.
  auto inconsistent = [&](const Error& e) {
    logs::LogErrorWithMsg(pod.PodLog("share is put in inconsistent state by error. it will be reconciled in the next startup"),
                          {logs::Int("share id", share->ID), logs::Err(e)});
  };
  auto r = pod.DbHandle->Exec(txn.get(), fmt::format("delete from {}.shares where id=?", pod.DbHandle->Schema), {share->ID});
  if (!r.ok()) inconsistent(r.error());
  if (Error e = txn.CommitOwn()) inconsistent(e);
  // Dropped after the row: a lookup that misses reads the database, so dropping it earlier could
  // bring the share back into the cache.
  pod.SharesHM2->Del(share->ID);
  // The share's chain holds the volume for reading, so it has to go before the volume's write
  // chain is asked for below. Clearing the flag keeps the guard from releasing it twice.
  if (locked) {
    share->UnChainLock(agent.get());
    locked = false;
  }
  if (vol) {
    // Readers copy the volume under its read chain: ShareId changes under
    // its write chain, the caller's or taken here.
    const bool take = lockChain && vol->ChainLock(nullptr);
    // Between the two chains the volume may have got another share: when 7 is deleted and ShareId
    // is already 9, the 9 stays.
    if (vol->ShareId == share->ID) vol->ShareId = 0;
    if (take) vol->UnChainLock(nullptr);
  }
  logs::LogDebug(logs::TrApi, pod.PodLog("Share was deleted successfully"), {logs::Int("share id", share->ID)});
  return {};
}

}  // namespace jorv::controlagent::pod
