// Volume::QuerySnapshots: the volume's snapshots brought in line with the
// server's snapshot table, in one transaction; the caches learn the rows
// only once they are committed.
#include <fmt/format.h>

#include "api/admin_command.h"
#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/snapshot_cache.h"
#include "control-agent/pod/volumes/snapshot_columns.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/names.h"
#include "control-agent/util/server_values.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;
using internal::IntCol;
using internal::RTime;
using internal::TextCell;
using internal::TimeCol;
using Row = internal::SnapshotRow;

}  // namespace

// Reads the server's rows for this node and file space, then matches them one by one against the
// database. A full load writes each usable row and afterwards deletes the rows it did not touch;
// an incremental load first looks for a known snapshot by name and deletes nothing. Records to
// publish collect in kept until the commit.
Error Volume::QuerySnapshots(PoolCredential& credential, bool isIncrementalLoad) {
  Pod& p = *pod;
  logs::Entry(logs::TrApi, {logs::Int("vol id", ID), logs::String("vol name", Name), logs::Int("nodeid", nodeId),
                            logs::Uint("fsid", KuvoFsid()), logs::Bool("isIncrementalLoad", isIncrementalLoad),
                            logs::String("pod", p.Label())});
  ScopeExit exit{[&] { logs::Exit(logs::TrApi, {logs::String("pod", p.Label())}); }};

  if (!p.Admc) return errors::WithCode(errors::New("no administrator client"), errors::GRC_KUVO_INTERNAL_ERROR, true);
  auto [reply, err] = p.Admc->ExecSync(
      false, fmt::format("SELECT * FROM JORVSNAPSHOTS WHERE NODEID={} AND FSID={}", nodeId, KuvoFsid()), true, true,
      {api::ADMCMDRC_ITEM_NOT_FOUND});
  if (err) return err;

  auto begun = p.DbHandle->GetTxn(nullptr);
  if (!begun.ok()) return begun.error();
  db::TxnPtr txn = begun->txn;
  // Each early return below undoes the row changes made so far through this guard; a finished
  // transaction is left alone by the Done test.
  ScopeExit rollback{[&] {
    if (txn && !txn->Done()) (void)txn->Rollback();
  }};
  const std::string& schema = p.DbHandle->Schema;
  const std::string nodeName = credential.User;

  // What the caches learn once the rows are committed.
  std::vector<std::shared_ptr<Snapshot>> kept;

  // Incremental: the known snapshot of that name and server id, refreshed
  // when its replication date moved forward. True when found.
  auto searchByName = [&](const Row& row, const std::string& desc) -> Result<bool> {
    // The ids are copied out first, so the cache lookups, which may read the database, run outside
    // the walk over the map.
    const int64_t snapid = IntCol(row, "SNAPID");
    std::vector<int64_t> ids;
    snapshotsHM->Range([&](const int64_t& id, const std::string&) {
      ids.push_back(id);
      return true;
    });
    for (int64_t id : ids) {
      std::shared_ptr<Snapshot> known;
      if (auto s = p.SnapshotsHM2->TimeoutGet(id); s.ok() && s->has_value()) known = **s;
      // A known id that cannot be read is passed over. If nothing else matches, the server row
      // takes the path of a new record, where the database is searched by the server's ids.
      if (!known) {
        logs::LogErrorWithMsg("snapshot not found", {logs::Int("snapshot id", id)});
        continue;
      }
      if (known->Name != desc) continue;
      // The name alone does not identify a snapshot. If "nightly" is cached with server id 41 and
      // the row says 57, the search goes on, and without another match the row becomes a record of
      // its own.
      if (known->KuvoId != snapid) {
        logs::LogWarning(p.PodLog("found snapshot with duplicate name but different snapid from Storage Strivel server"),
                         {logs::String("name", desc), logs::Int("current snapshot id", id),
                          logs::Int("current snapshot snap id", known->KuvoId), logs::Int("duplicate snapshot snap id", snapid)});
        continue;
      }
      auto repl = TimeCol(row, "REPLDATE");
      if (!repl.ok()) return repl.error();
      // Only a later replication date causes a write. With 10:00 cached, a row saying 10:00 counts
      // as found and changes nothing, while one saying 11:00 refreshes the record.
      if (*repl > known->TimeReplicated) {
        // A new record in place of the cached one: readers of the old one
        // never see it change.
        auto fresh = std::make_shared<Snapshot>(*known);
        // A missing SIZE or CRTDATE cell keeps the cached value instead of overwriting it with a
        // default.
        if (TextCell(row, "SIZE")) fresh->SizeUsed = IntCol(row, "SIZE");
        if (TextCell(row, "CRTDATE")) {
          auto crt = TimeCol(row, "CRTDATE");
          if (!crt.ok()) return crt.error();
          fresh->TimeCreated = *crt;
        }
        fresh->TimeUpdated = fresh->TimeCreated;
        fresh->TimeReplicated = *repl;
        // The starttime column is left as it is: the sweep further down that compares it runs on a
        // full load only.
        auto r = p.DbHandle->Exec(txn.get(), fmt::format("update {}.snapshots set size=?,ctime=?,rtime=? where id=?", schema),
                                  {fresh->SizeUsed, ToDBTime(fresh->TimeCreated), RTime(fresh->TimeReplicated), fresh->ID});
        if (!r.ok()) return internal::DBErr(r.error());
        kept.push_back(fresh);
      }
      logs::LogDebug(logs::TrApi, p.PodLog("snapshot found by name"), {logs::String("name", desc)});
      return true;
    }
    return false;
  };

  const std::vector<api::TableOut> noTables;
  // A reply without a result is treated as an empty table. On a full load that means no row is
  // stamped anew, so the volume's rows from earlier starts are deleted by the sweep.
  const auto& tables = reply.Res ? reply.Res->Tables : noTables;
  for (const auto& t : tables)
    for (const auto& row : t.Rows) {
      auto snapText = TextCell(row, "SNAPID");
      if (!snapText) {
        logs::LogWarning(p.PodLog("snapshot row without SNAPID left out"), {logs::Int("vol id", ID)});
        continue;
      }
      auto desc = TextCell(row, "DESC");
      // A row without DESC has no name to search by and goes straight to the database lookup, as
      // does each row of a full load.
      if (isIncrementalLoad && desc) {
        auto found = searchByName(row, *desc);
        if (!found.ok()) return found.error();
        if (*found) continue;
      }
      auto s = std::make_shared<Snapshot>();
      // The chain lock and IsDeleted reach the pool, the parent volume and the cache through this
      // pointer.
      s->pod = pod;
      auto n = util::ParseDecimal(*snapText);
      s->KuvoId = n.ok() ? *n : 0;
      if (desc) s->Name = *desc;
      else
        logs::LogDebug(logs::TrApi, p.PodLog("Description is NULL, no name for snapshot found"),
                       {logs::Int("snapshot id", s->KuvoId)});
      s->SizeUsed = IntCol(row, "SIZE");
      auto crt = TimeCol(row, "CRTDATE");
      if (!crt.ok()) return crt.error();
      s->TimeCreated = *crt;
      s->TimeUpdated = s->TimeCreated;
      auto repl = TimeCol(row, "REPLDATE");
      if (!repl.ok()) return repl.error();
      s->TimeReplicated = *repl;
      logs::LogDebug(logs::TrApi, p.PodLog("Replication date for snapshot"),
                     {logs::String("repl date", ReplyTime(s->TimeReplicated)), logs::String("name", s->Name)});
      // The server row carries none of the parent's data in the form the record needs, so the
      // volume, pool and node fields are taken from this volume.
      s->ParentID = ID;
      s->ParentName = Name;
      s->PoolId = PoolId;
      s->PoolName = PoolName;
      s->nodeId = nodeId;
      s->VersionId = util::SythethizeVersionID(nodeName, Name, s->Name);

      // The row is looked up by node, this volume's KuvoId and the snapshot's KuvoId. It stays 0
      // when there is none, and the callback stops after the first row.
      int64_t rowId = 0;
      Error e = p.DbHandle->QueryStmt(txn.get(), 7, {nodeId, KuvoId, s->KuvoId}, [&](const db::Cursor& c) {
        rowId = c.Int(0);
        return false;
      });
      if (e && !db::IsNoRowErr(e)) return internal::DBErr(e);
      // An existing row keeps its id: if row 88 is found, the record becomes 88 and only its
      // values are updated. Otherwise a new id is drawn and a row inserted. Both paths store the
      // pod's StartTime, which protects the row from the sweep below.
      if (rowId == 0) {
        s->ID = p.resHWM->NextId(db::KindSnapshot);
        auto r = p.DbHandle->ExecStmt(txn.get(), 1,
                                      {s->ID, ID, nodeId, KuvoId, s->KuvoId, s->Name, s->SizeUsed, ToDBTime(s->TimeCreated),
                                       RTime(s->TimeReplicated), ToDBTime(p.StartTime)});
        if (!r.ok()) return internal::DBErr(r.error());
      } else {
        s->ID = rowId;
        auto r = p.DbHandle->Exec(txn.get(),
                                  fmt::format("update {}.snapshots set size=?, ctime=?, rtime=?, starttime=? where id=?", schema),
                                  {s->SizeUsed, ToDBTime(s->TimeCreated), RTime(s->TimeReplicated), ToDBTime(p.StartTime), s->ID});
        if (!r.ok()) return internal::DBErr(r.error());
      }
      kept.push_back(s);
    }

  // A full load stamps the row of each snapshot the server lists with a SNAPID, so an old
  // starttime marks one it did not list. An incremental load leaves matched rows unstamped, and
  // the same test would delete live snapshots.
  if (!isIncrementalLoad) {
    // The stale rows are found by a plain read and deleted by id: a delete by
    // node and file space scans (and locks) the whole unindexed table, so
    // the volumes loaded side by side at start deadlock one another.
    std::vector<int64_t> stale;
    // The limit is one second before StartTime. With a start at 1000 the query takes rows below
    // 999, so rows stamped 1000 by this load are kept even if the stored time is slightly lower,
    // and a row from 500 is deleted.
    Error e = p.DbHandle->Query(
        txn.get(), fmt::format("select id from {}.snapshots where starttime<? and nodeid=? and fsid=?", schema),
        {ToDBTime(jorv::util::Time::FromUnix(p.StartTime.Unix() - 1)), nodeId, KuvoId}, [&](const db::Cursor& c) {
          stale.push_back(c.Int(0));
          return true;
        });
    if (e && !db::IsNoRowErr(e)) return internal::DBErr(e);
    for (int64_t id : stale) {
      auto r = p.DbHandle->Exec(txn.get(), fmt::format("delete from {}.snapshots where id=?", schema), {id});
      if (!r.ok()) return internal::DBErr(r.error());
    }
  }
  // Nothing has reached the caches yet, so a failed commit leaves them as they were.
  if (Error e = txn->Commit()) return internal::DBErr(e);

  for (const auto& s : kept) {
    // A record cached under that id keeps its clones.
    if (auto old = p.SnapshotsHM2->UnsafeCacheGet(s->ID); old && *old != s) {
      // The set, mutex and holds are taken over as one. A chain locked through the old record can
      // then be released through the new one, and clones registered on either are seen by both.
      s->cloneVolsHM = (*old)->cloneVolsHM;
      s->HasClones = (*old)->HasClones.load();
      s->rwMutex = (*old)->rwMutex;
      s->holds = (*old)->holds;
    }
    // The volume's map holds just the id and name; ReturnSnapshots walks these ids and fetches the
    // records from the pod's cache.
    snapshotsHM->Store(s->ID, s->Name);
    p.SnapshotsHM2->Insert(s->ID, s);
    logs::LogDebug(logs::TrApi, p.PodLog("Snapshot was created successfully"), {logs::Int("snapshot id", s->ID)});
  }
  return {};
}

}  // namespace jorv::controlagent::pod
