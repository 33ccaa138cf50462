/*
 * Brings the volume rows and the cache in line with the file spaces the server reports for one
 * node of a pool. The server pass matches or inserts a row for each file space and starts threads
 * that query the volumes' snapshots. A full load then takes in the volumes known only from the
 * table and deletes rows not marked in this run. Row writes are committed in batches, so an error
 * loses the current batch and not the earlier ones. The node stays locked until the snapshot
 * threads have been joined.
 */
#include "control-agent/pod/volumes/volume_fetch.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/admin_command.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/command_text.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/pod/volumes/volume_cache.h"
#include "control-agent/util/server_values.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;
using internal::TextCell;

// FILESPACE_ID: an unsigned 32-bit number, kept in the record's 32 bits; 0
// when it is not one.
int32_t FilespaceID(const std::optional<std::string>& text) {
  if (!text) return 0;
  auto n = util::ParseDecimal(*text);
  if (!n.ok() || *n < 0 || *n > 0xFFFFFFFFLL) return 0;
  // Goes through uint32_t so that the bits are kept: 3000000000 becomes -1294967296, and a cast
  // back to unsigned restores it. 4294967296 has already been turned into 0 by the range check.
  return static_cast<int32_t>(static_cast<uint32_t>(*n));
}

std::string Trimmed(std::string name) {
  const size_t b = name.find_first_not_of('/');
  // A name of slashes alone becomes empty. Otherwise only the ends are cut, so "/a/b/" gives
  // "a/b".
  if (b == std::string::npos) return "";
  const size_t e = name.find_last_not_of('/');
  return name.substr(b, e - b + 1);
}

// A snapshot query that fails leaves the volume's rows as they were: they
// are marked as this run's, so that the stale-row sweep keeps them with
// their ids (which clones refer to), and the volume lists them.
void KeepSnapshotRows(Pod& pod, Volume& v) {
  const std::string& s = pod.DbHandle->Schema;
  // Runs outside the fetch's transaction, since this is called on a snapshot thread while the
  // fetch goes on using its own.
  auto r = pod.DbHandle->Exec(nullptr, fmt::format("update {}.snapshots set starttime=? where volid=?", s),
                              {ToDBTime(pod.StartTime), v.ID});
  Error err = r.ok() ? Error() : r.error();
  if (!err)
    err = pod.DbHandle->Query(nullptr, fmt::format("select id, snapshotname from {}.snapshots where volid=?", s), {v.ID},
                              [&](const db::Cursor& c) {
                                v.snapshotsHM->Store(c.Int(0), c.IsNull(1) ? "" : c.Text(1));
                                return true;
                              });
  if (err && !db::IsNoRowErr(err))
    logs::LogErrorWithMsg(pod.PodLog("snapshot rows of volume could not be kept"),
                          {logs::Int("volume id", v.ID), logs::Err(err)});
}

}  // namespace

// A full load needs a zero hwm. With one set, the server query leaves out file spaces without a
// newer snapshot, their rows are not marked, and the sweep at the end would delete those that date
// from an earlier run.
Error FetchVolumes(Poolv1& pool, PoolCredential& credential, jorv::util::Time hwm, bool isIncrementalLoad,
                   bool volumeOnly) {
  Pod& pod = *pool.pod;
  std::string poolName;
  {
    std::lock_guard l(pool.mu);
    poolName = pool.Name;
  }
  // Each error return assigns this first, so that the exit trace, which runs last, can report it.
  Error result;
  logs::Entry(logs::TrApi, {logs::String("pool name", poolName), logs::String("node name", credential.User),
                            logs::String("hwm", hwm.FormatRFC3339Nano()), logs::Bool("isIncrementalLoad", isIncrementalLoad)});
  ScopeExit exitTrace{[&] { logs::Exit(logs::TrApi, logs::ErrIfAny(result)); }};

  if (!pool.ChainLock(&credential))
    return result = errors::WithCode(errors::Errorf("locking node {} for writing failed", credential.User),
                                     errors::GRC_INTERNAL_ERROR, true);
  ScopeExit unlock{[&] { pool.UnChainLock(&credential); }};

  std::string query = "SELECT FILESPACE_NAME, FILESPACE_ID, LAST_SNAPSHOT_COMPLETE FROM FILESPACES WHERE NODE_NAME=" +
                      kuvo::QuotedLiteral(credential.User);
  if (!hwm.IsZero()) {
    const std::string t = hwm.FormatRFC3339Nano();
    // Characters 0 to 9 of the text are the day and 11 to 18 the time. The T between them becomes
    // a space, and the fraction and zone are dropped, which rounds the bound down to the whole
    // second.
    query += " AND LAST_SNAPSHOT_COMPLETE>" + kuvo::QuotedLiteral(t.substr(0, 10) + " " + t.substr(11, 8));
  }
  if (!pod.Admc) return result = errors::WithCode(errors::New("no administrator client"), errors::GRC_KUVO_INTERNAL_ERROR, true);
  auto [reply, qerr] = pod.Admc->ExecSync(false, query, true, true, {api::ADMCMDRC_ITEM_NOT_FOUND});
  if (qerr) return result = qerr;

  const std::string& schema = pod.DbHandle->Schema;
  db::TxnPtr txn;
  // Holds txn by reference, so it covers whichever transaction is current after a batch commit has
  // replaced the first. One that is already done is left alone.
  ScopeExit rollback{[&] {
    if (txn && !txn->Done()) (void)txn->Rollback();
  }};
  auto begin = [&]() -> Error {
    auto t = pod.DbHandle->GetTxn(nullptr);
    if (!t.ok()) return t.error();
    txn = t->txn;
    return {};
  };
  if (Error e = begin()) return result = e;

  std::vector<std::jthread> snapshotThreads;
  auto waitSnapshots = [&] { snapshotThreads.clear(); };  // joins
  // Declared after the lock and rollback guards, so it runs before them on every way out: the
  // threads use credential by reference and must end before the node is unlocked.
  ScopeExit joinAll{waitSnapshots};
  auto startSnapshots = [&](std::shared_ptr<Volume> v) {
    // The shared pointer is captured by value, so the volume lives at least as long as its thread.
    snapshotThreads.emplace_back([&pod, &credential, v, isIncrementalLoad] {
      if (Error e = v->QuerySnapshots(credential, isIncrementalLoad)) {
        logs::LogErrorWithMsg(pod.PodLog("snapshots for volume are not successfully loaded into control agent"),
                              {logs::Err(e), logs::Int("volume id", v->ID)});
        // Only a full load sweeps rows in this function, so only then are they marked here. The
        // failed query itself is logged and does not fail the fetch.
        if (!isIncrementalLoad) KeepSnapshotRows(pod, *v);
      }
    });
  };

  int64_t total = 0;
  int counter = 0;
  auto commitBatch = [&](int limit, bool waitThreads) -> Error {
    // Called before a row is handled, so the commit comes with the row after a full batch. With a
    // limit of 100, calls 1 to 100 return here; call 101 commits 100 rows, and the counter
    // restarts at 1 for the row about to be handled.
    if (++counter <= limit) return {};
    // Joining here also keeps the number of running snapshot threads within one batch of volumes.
    if (waitThreads) waitSnapshots();
    logs::LogInfo(pod.PodLog(fmt::format("Reconciled {} volumes and their associated snapshots with kuvo", total)));
    logs::LogDebug(logs::TrDetail1, pod.PodLog("committing txn"), {logs::Int("amount", counter - 1)});
    if (Error e = txn->Commit()) return internal::DBErr(e);
    if (Error e = begin()) return e;
    counter = 1;
    return {};
  };
  // Fills only what the passes have in common; file space id, type and times are left to the
  // caller.
  auto newVolume = [&](int64_t id, std::string name) {
    auto v = std::make_shared<Volume>();
    v->ID = id;
    v->Name = std::move(name);
    v->PoolId = pool.ID;
    v->PoolName = poolName;
    v->nodeId = credential.ID;
    v->Path = VolumePath(pod, poolName, credential.ID, v->Name);
    v->pod = &pod;
    return v;
  };

  // The server pass.
  const std::vector<api::TableOut> none;
  // A reply without a result is read as an empty list of tables, and the pass then does nothing.
  for (const auto& t : reply.Res ? reply.Res->Tables : none)
    for (const auto& row : t.Rows) {
      if (Error e = commitBatch(kServerPassBatch, true)) return result = e;
      ++total;
      const std::string name = Trimmed(TextCell(row, "FILESPACE_NAME").value_or(""));
      if (isIncrementalLoad) {
        // A known volume keeps its record and row as they are, and at most its snapshots are
        // queried. If no id is found or the record does not load, the row is handled as in a full
        // load.
        if (int64_t known = VolNameNodeToId(pod, name, credential.ID)) {
          if (auto v = pod.VolumesHM2->TimeoutGet(known); v.ok() && v->has_value()) {
            logs::LogDebug(logs::TrDetail1, pod.PodLog("volume is found by name and nodeid"),
                           {logs::String("name", name), logs::Int("node id", credential.ID)});
            if (!volumeOnly) startSnapshots(**v);
            continue;
          }
        }
      }
      auto v = newVolume(0, name);
      v->KuvoId = FilespaceID(TextCell(row, "FILESPACE_ID"));
      v->IsReplica = credential.IsReplica;
      bool found = false;
      // The name is not among the parameters: a row is looked for by node and file space id, with
      // the two zeros that the insert below also writes for a base volume. Returning false stops
      // at the first row.
      Error e = pod.DbHandle->QueryStmt(txn.get(), 5, {credential.ID, v->KuvoId, 0, 0}, [&](const db::Cursor& c) {
        v->ID = c.Int(0);
        v->Type = c.IsNull(1) ? "" : c.Text(1);
        v->TimeCreated = c.IsNull(2) ? jorv::util::Time() : FromDBTime(c.DateTime(2));
        v->TimeUpdated = c.IsNull(3) ? jorv::util::Time() : FromDBTime(c.DateTime(3));
        found = true;
        return false;
      });
      if (e && !db::IsNoRowErr(e)) return result = internal::DBErr(e);
      if (!found) {
        v->ID = pod.resHWM->NextId(db::KindVolume);
        v->Type = "filesystem";
        v->TimeCreated = v->TimeUpdated = WholeSeconds(jorv::util::Time::Now());
        auto r = pod.DbHandle->ExecStmt(txn.get(), 0,
                                        {v->ID, v->PoolId, credential.ID, v->KuvoId, 0, 0, v->Name, v->Type,
                                         ToDBTime(v->TimeCreated), ToDBTime(v->TimeUpdated), ToDBTime(pod.StartTime)});
        if (!r.ok()) return result = internal::DBErr(r.error());
      } else {
        // A known row keeps its id, type and times. Only its mark is renewed, without which the
        // sweep would delete a row left by an earlier run.
        auto r = pod.DbHandle->Exec(txn.get(), fmt::format("update {}.volumes set starttime=? where id=?", schema),
                                    {ToDBTime(pod.StartTime), v->ID});
        if (!r.ok()) return result = internal::DBErr(r.error());
      }
      if (Error le = LoadRemoteCopies(pod, txn.get(), *v)) return result = le;
      pod.VolumesHM2->Insert(v->ID, v);
      logs::LogDebug(logs::TrDetail1, pod.PodLog("added volume to pod"), {logs::String("name", v->Name)});
      if (!volumeOnly) startSnapshots(v);
    }

  if (!isIncrementalLoad) {
    // The node's volumes without file space, then its clones.
    struct Pass {
      // Both queries give seven columns in one order, the first with literal zeros for file space
      // and snapshot id, so one callback reads either.
      const char* sql;
      bool clone;
    } passes[] = {
        {"select id, volname, type, ctime, utime, 0, 0 from {}.volumes where poolid=? and nodeid=? and snapshotid=0 and fsid=0", false},
        {"select id, volname, type, ctime, utime, fsid, snapshotid from {}.volumes where poolid=? and nodeid=? and snapshotid>0", true},
    };
    for (const auto& pass : passes) {
      Error inner;
      Error e = pod.DbHandle->Query(
          nullptr, fmt::format(fmt::runtime(pass.sql), schema), {pool.ID, credential.ID}, [&](const db::Cursor& c) {
            // The callback can only say stop or go on, so its own error travels in inner. The
            // query runs outside txn, so a batch commit does not end a transaction it is reading
            // in. No threads are waited for, since these passes start none.
            if ((inner = commitBatch(kDBPassBatch, false))) return false;
            ++total;
            auto v = newVolume(c.Int(0), c.IsNull(1) ? "" : c.Text(1));
            v->Type = c.IsNull(2) ? "" : c.Text(2);
            v->TimeCreated = c.IsNull(3) ? jorv::util::Time() : FromDBTime(c.DateTime(3));
            v->TimeUpdated = c.IsNull(4) ? jorv::util::Time() : FromDBTime(c.DateTime(4));
            v->KuvoId = static_cast<int32_t>(c.Int(5));
            v->SnapId = c.Int(6);
            v->IsClone = pass.clone;
            if (!pass.clone && (inner = LoadRemoteCopies(pod, nullptr, *v))) return false;
            auto r = pod.DbHandle->Exec(txn.get(), fmt::format("update {}.volumes set starttime=? where id=?", schema),
                                        {ToDBTime(pod.StartTime), v->ID});
            if (!r.ok()) {
              inner = internal::DBErr(r.error());
              return false;
            }
            pod.VolumesHM2->Insert(v->ID, v);
            return true;
          });
      // Looked at first, because it holds the cause when the callback itself stopped the query.
      if (inner) return result = inner;
      if (e && !db::IsNoRowErr(e)) return result = internal::DBErr(e);
    }
    // Must follow both passes, which mark the rows to keep. With a start at second 1000 the bound
    // is 999: a row stamped 1000 stays and one stamped 500 goes. Volumes made by CreateVol during
    // this run carry the same mark and stay too.
    auto r = pod.DbHandle->Exec(txn.get(), fmt::format("delete from {}.volumes where starttime<? and nodeid=?", schema),
                                {ToDBTime(jorv::util::Time::FromUnix(pod.StartTime.Unix() - 1)), credential.ID});
    if (!r.ok()) return result = internal::DBErr(r.error());
  }
  if (Error e = txn->Commit()) return result = internal::DBErr(e);
  logs::LogDebug(logs::TrDetail1, pod.PodLog("Waiting for snapshot queries to be done for all the volumes..."));
  logs::LogInfo(pod.PodLog(fmt::format("Reconciled {} volumes and their associated snapshots with kuvo", total)));
  // Success is returned only once the snapshot threads have ended, so the caller finds no query of
  // this fetch still running.
  waitSnapshots();
  return {};
}

}  // namespace jorv::controlagent::pod
