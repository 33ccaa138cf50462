/*
 * Hands out ids from counters in memory and keeps a reserve ahead of them in the database. InitHWM
 * and ResetHWM both go through inTxn, which locks out NextId, makes the counters if needed and
 * runs a seeding function in one transaction. InitHWM applies its new counters after the commit,
 * while ResetHWM sets them during seeding. NextId takes a shared lock and one kind's mutex, and
 * stores a new mark when its counter reaches a multiple of the step.
 */
#include "control-agent/db/resource_hwm.h"

#include <array>
#include <functional>
#include <vector>
#include <utility>

#include "common/logs/logs.h"
#include "control-agent/db/fatal.h"

namespace jorv::controlagent::db {

namespace {

// WithSchema puts the database name in place of %s. The ifnull turns the null maximum of an empty
// table into 0, so that the first id is 1.
struct TableKind {
  int64_t kind;
  std::string_view maxIdSql;
};
constexpr std::array<TableKind, 8> kTableKinds = {{
    {KindVolume, "select ifnull(max(id),0)  from %s.volumes"},
    {KindSnapshot, "select ifnull(max(id),0) from %s.snapshots"},
    {KindShare, "select ifnull(max(id),0) from %s.shares"},
    {KindProxyAgent, "select ifnull(max(id),0) from %s.proxyattr"},
    {KindPartner, "select ifnull(max(id),0) from %s.partners"},
    {KindVolumeGroup, "select ifnull(max(id),0) from %s.volumegroup"},
    {KindRelationship, "select ifnull(max(id),0) from %s.relationships"},
    {KindReplSession, "select ifnull(max(id),0) from %s.sessions"},
}};

// The first multiple of step above n.
int64_t MarkAbove(int64_t n, int64_t step) { return step * (n / step + 1); }

}  // namespace

std::string ResourceHWM::podLog(const std::string& msg) const {
  std::string name = pod_.PodUserName();
  return "(" + (name.empty() ? std::string("CommonPod") : name) + ") " + msg;
}

// Filling the map only while it is empty lets the kinds without a table keep counting across a
// later InitHWM or ResetHWM. NextId searches the map under a shared lock, so entries may be added
// only under the exclusive one.
void ResourceHWM::makeCounters() {
  if (res_.empty())
    for (int64_t k = kMinResourceKind; k <= kMaxResourceKind; ++k) res_[k] = std::make_unique<resourcehwm>();
}

Result<int64_t> ResourceHWM::highestId(Txn& txn, DBHandle& db, std::string_view sql) {
  int64_t max = 0;
  Error err = db.QueryRow(&txn, WithSchema(sql, db.Schema), {}, [&](const Cursor& c) { max = c.Int(0); });
  if (err && !IsNoRowErr(err)) return errors::WithCode(err, errors::GRC_DB_ERROR, false);
  return max;
}

Error ResourceHWM::inTxn(const std::function<Error(Txn&, DBHandle&, int64_t)>& seed,
                         const std::function<void()>& committed) {
  // Held until the return, so no id is handed out between reading a table's highest id and setting
  // the counter from it.
  std::unique_lock rw(rwMutex_);
  makeCounters();
  std::shared_ptr<DBHandle> db = pod_.DbHandle();
  Result<DBHandle::TxnAndContext> t = db->GetTxn(nullptr);
  if (!t.ok()) return t.error();
  // Rolled back on every way out but the commit.
  if (Error e = seed(*t->txn, *db, pod_.IDIncStep())) return e;
  if (Error e = t->txn->Commit()) return errors::WithCode(e, errors::GRC_SYSTEM_ERROR, false);
  if (committed) committed();
  return Error();
}

Error ResourceHWM::InitHWM() {
  std::vector<std::pair<int64_t, int64_t>> next;  // kind, counter
  int64_t step = 0;
  return inTxn(
      [&](Txn& txn, DBHandle& db, int64_t s) {
        step = s;
        return seedInit(txn, db, step, next);
      },
      // Counters change only with the marks that cover them.
      [&] {
        step_ = step;
        for (auto [kind, counter] : next) res_[kind]->hwm = counter;
      });
}

// Take step 16 and a stored mark of 32. With a highest id of 20, m is 21, so the counter resumes
// at 32 and the mark becomes 48. With a highest id of 40, m is 41 and wins over the stored 32; the
// mark again becomes 48.
Error ResourceHWM::seedInit(Txn& txn, DBHandle& db, int64_t step, std::vector<std::pair<int64_t, int64_t>>& next) {
  logs::LogInfo(podLog(fmt::format("id hwm is growing at the pace of {}", step)));

  for (const TableKind& tk : kTableKinds) {
    Result<int64_t> max = highestId(txn, db, tk.maxIdSql);
    if (!max.ok()) return max.error();
    const int64_t m = *max + 1;
    std::optional<int64_t> stored;
    Error err = db.QueryRow(&txn, fmt::format("select hwm from {}.resourcehwm where type={}", db.Schema, tk.kind),
                             {}, [&](const Cursor& c) { stored = c.Int(0); });
    if (err && !IsNoRowErr(err))
      return Fatal("select from resourcehwm failure", {logs::Err(err), logs::Int("kind", tk.kind)});
    int64_t counter = m;
    if (!stored) {
      // The mark is strictly above m: with step 16, 15 gives 16 but 16 gives 32. So the first id
      // handed out lies below the mark even when m is a multiple of the step.
      int64_t mark = MarkAbove(m, step);
      Result<uint64_t> r = db.Exec(&txn, WithSchema("insert into %s.resourcehwm (type, hwm) values (?,?);", db.Schema),
                                    {tk.kind, mark});
      if (!r.ok()) return Fatal("insert into resourcehwm failure", {logs::Err(r.error())});
      logs::LogDebug(logs::TrApi, "reset hwm for resource",
                     {logs::Int("kind", tk.kind), logs::Int("hwm", mark), logs::Int("max id+1", m),
                      logs::Int("next id", m)});
    } else {
      // A mark at or above m is moved one step above its own value too:
      // the ids handed out from it stay below what is stored.
      if (*stored >= m) counter = *stored;
      int64_t mark = MarkAbove(counter, step);
      Result<uint64_t> r = db.ExecStmt(&txn, StmtUpdateHWM, {mark, tk.kind});
      if (!r.ok()) return Fatal("update resourcehwm failure", {logs::Err(r.error())});
      logs::LogDebug(logs::TrApi, "reset hwm for resource",
                     {logs::Int("kind", tk.kind), logs::Int("hwm", mark), logs::Int("old hwm", *stored),
                      logs::Int("max id+1", m), logs::Int("next id", counter)});
    }
    logs::LogDebug(logs::TrApi, "Calculated init hwm for resource",
                   {logs::Int("kind", tk.kind), logs::Int("maxid + 1", m), logs::Int("next id", counter)});
    next.emplace_back(tk.kind, counter);
  }
  return Error();
}

int64_t ResourceHWM::NextId(int64_t kind) {
  if (kind < kMinResourceKind || kind > kMaxResourceKind) logs::LogFatal("unknown kind", {logs::Int("kind", kind)});
  std::shared_lock rw(rwMutex_);
  auto it = res_.find(kind);
  if (it == res_.end())
    logs::LogFatal("resource is not initalized in the startup phase", {logs::Int("kind", kind)});
  resourcehwm& r = *it->second;
  // Held across the database write as well, so the marks of one kind are written in the order of
  // its ids.
  std::lock_guard g(r.mutex);
  int64_t id = r.hwm++;
  // The counter is already one past id here. With step 16, handing out 15 moves it to 16 and
  // writes 32 before 15 is returned, so ids 16 to 31 are covered in advance. With step 1 every
  // call writes.
  if (r.hwm % step_ == 0) {
    int64_t mark = r.hwm + step_;
    logs::LogDebug(logs::TrDetail1, podLog("increasing hwm in db"), {logs::Int("kind", kind), logs::Int("hwm", mark)});
    Result<uint64_t> w = pod_.DbHandle()->ExecStmt(nullptr, StmtUpdateHWM, {mark, kind});
    // A failed write does not take the id back; the next write is tried when the counter reaches
    // the following multiple of the step.
    if (!w.ok())
      logs::LogErrorWithMsg("persisting hwm for resource failed",
                            {logs::Err(w.error()), logs::Int("resource type", kind), logs::Int("hwm", mark),
                             logs::Int("next id", r.hwm)});
  }
  return id;
}

Error ResourceHWM::ResetHWM() {
  return inTxn([&](Txn& txn, DBHandle& db, int64_t step) { return seedReset(txn, db, step); }, nullptr);
}

Error ResourceHWM::seedReset(Txn& txn, DBHandle& db, int64_t step) {
  step_ = step;
  for (const TableKind& tk : kTableKinds) {
    Result<int64_t> max = highestId(txn, db, tk.maxIdSql);
    if (!max.ok()) return max.error();
    int64_t counter = *max + 1;
    res_[tk.kind]->hwm = counter;
    // The mark can go down here: for an emptied table the counter is 1, and with step 16 a stored
    // 48 becomes 16.
    int64_t mark = MarkAbove(counter, step);
    // No row is inserted: a kind without one keeps having none.
    Result<uint64_t> r = db.ExecStmt(&txn, StmtUpdateHWM, {mark, tk.kind});
    if (!r.ok()) return Fatal("update resourcehwm failure", {logs::Err(r.error())});
    logs::LogDebug(logs::TrApi, "reset hwm for resource",
                   {logs::Int("kind", tk.kind), logs::Int("hwm", mark), logs::Int("next id", counter)});
  }
  return Error();
}

}  // namespace jorv::controlagent::db
