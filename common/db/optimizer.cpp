/*
 * Reclaims unused space in a fixed list of tables of one schema. New validates the names, Run
 * sleeps until the next pass is due, and pass measures each table and rebuilds those whose free
 * space reaches both thresholds. The latest figures live in tableMap_ under entriesMu_, from which
 * Entry hands out copies, while the SQL itself runs without that mutex.
 */
#include "common/db/optimizer.h"

#include <cctype>
#include <ctime>

#include "common/logs/logs.h"
#include "common/util/time.h"

namespace jorv::db {

// A waiting writer holds back new readers, so a steady stream of readers cannot starve it. The
// price is that a thread must not take the shared lock again while holding it: with a writer
// waiting in between, it would deadlock.
TableAccessLock::TableAccessLock() {
  pthread_rwlockattr_t a;
  pthread_rwlockattr_init(&a);
  pthread_rwlockattr_setkind_np(&a, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&rw_, &a);
  pthread_rwlockattr_destroy(&a);
}
TableAccessLock::~TableAccessLock() { pthread_rwlock_destroy(&rw_); }
void TableAccessLock::lock() { pthread_rwlock_wrlock(&rw_); }
void TableAccessLock::unlock() { pthread_rwlock_unlock(&rw_); }
void TableAccessLock::lock_shared() { pthread_rwlock_rdlock(&rw_); }
void TableAccessLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

// Names cannot be bound as statement arguments, so they are spliced into the text and held to a
// narrow set here: 1 to 64 letters, digits, underscores or dollar signs. A name such as a-b is an
// error.
Result<std::string> QuoteIdentifier(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 64;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$')) ok = false;
  if (!ok) return errors::Errorf("invalid identifier {:?}", std::string(name));
  return "`" + std::string(name) + "`";
}

namespace {
std::string Qualified(const std::string& schema, const std::string& table) {
  // Both were checked at construction.
  return *QuoteIdentifier(schema) + "." + *QuoteIdentifier(table);
}
}  // namespace

// ANALYZE runs first to refresh the statistics that information_schema reports. The fields change
// only after all three columns have parsed, so a failed call leaves the previous figures.
Error tableEntry::getStats(CommonMySqlHandle& handle) {
  if (Error e = handle.Exec("analyze table " + Qualified(schema, tableName) + ";", {}))
    return errors::WithMessagef(e, "error analyzing table {}.{} ", schema, tableName);
  auto row = handle.QueryRow(
      "select data_free, data_length, index_length from information_schema.tables where "
      "table_schema=? and table_name=?;",
      {schema, tableName});
  Error err = row.error();
  uint64_t vals[3] = {0, 0, 0};
  for (size_t i = 0; !err && i < 3; ++i) {
    auto v = ColumnUint64(*row, i);
    if (!v.ok()) err = v.error();
    else vals[i] = *v;
  }
  if (err) return errors::WithMessagef(err, "error getting size stats for table {}.{} ", schema, tableName);
  dataFree = vals[0];
  dataLength = vals[1];
  indexLength = vals[2];
  // The added 1 avoids dividing zero by zero when all sizes are 0. With 300 free, 600 data and 99
  // index bytes the ratio is 300/1000 = 0.3.
  tableDFRatio = static_cast<double>(dataFree) /
                 static_cast<double>(dataFree + dataLength + indexLength + 1);
  logs::LogDebug(logs::TrFsJournal, "Got size stats",
                 {logs::String("schema", schema), logs::String("table", tableName),
                  logs::Uint("data_free", dataFree), logs::Uint("data_length", dataLength),
                  logs::Uint("index_length", indexLength), logs::Float("tableDFRatio", tableDFRatio)});
  return Error();
}

// Altering an InnoDB table to InnoDB again rewrites it, which leaves the free space behind.
Error tableEntry::rebuildTable(CommonMySqlHandle& handle) const {
  if (Error e = handle.Exec("alter online table " + Qualified(schema, tableName) + " engine=innodb;", {}))
    return errors::WithMessagef(e, "error rebuilding table {}.{} ", schema, tableName);
  return Error();
}

Result<std::unique_ptr<TableOptimizer>> TableOptimizer::New(
    std::chrono::milliseconds checkInterval, std::string schemaToCheck,
    std::vector<std::string> tablesToCheck, uint64_t dataFreeThreshold,
    std::shared_ptr<CommonMySqlHandle> dbHandle, double dataFreeRatio, IsDbBusyFunc isDbBusyFunc) {
  if (tablesToCheck.empty()) return errors::New("no tables to check");
  if (!dbHandle) return errors::New("invalid db handle");
  if (auto q = QuoteIdentifier(schemaToCheck); !q.ok()) return q.error();
  for (const auto& t : tablesToCheck)
    if (auto q = QuoteIdentifier(t); !q.ok()) return q.error();

  std::unique_ptr<TableOptimizer> o(new TableOptimizer());
  o->tableCheckInterval_ = checkInterval;
  // The first pass falls due one interval after construction, however late Run is started.
  o->nextPass_ = std::chrono::steady_clock::now() + checkInterval;
  o->schema_ = std::move(schemaToCheck);
  o->tables_ = std::move(tablesToCheck);
  for (const auto& t : o->tables_) {
    tableEntry e;
    e.schema = o->schema_;
    e.tableName = t;
    o->tableMap_[t] = std::move(e);
  }
  o->dfThreshold_ = dataFreeThreshold;
  o->dfRatio_ = dataFreeRatio;
  o->handle_ = std::move(dbHandle);
  o->isDbBusy_ = std::move(isDbBusyFunc);
  return o;
}

std::optional<tableEntry> TableOptimizer::Entry(const std::string& table) const {
  std::lock_guard g(entriesMu_);
  auto it = tableMap_.find(table);
  if (it == tableMap_.end()) return std::nullopt;
  return it->second;
}

void TableOptimizer::Run(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock l(m);
      // The predicate is always false and nothing notifies cv, so only the deadline or a stop
      // request ends the wait.
      cv.wait_until(l, stop, nextPass_, [] { return false; });
      if (stop.stop_requested()) return;
    }
    logs::LogDebug(logs::TrFsJournal, "Table optimizer waking up",
                   {logs::String("time", util::Time::Now().FormatRFC3339Nano())});
    pass();
    // Counted from the end of the pass: with a 60 s interval and a 20 s pass, passes start 80 s
    // apart. A stop requested during a pass takes effect after it.
    nextPass_ = std::chrono::steady_clock::now() + tableCheckInterval_;
  }
}

void TableOptimizer::pass() {
  if (isDbBusy_) {
    bool busy = isDbBusy_(true);
    logs::LogDebug(logs::TrFsJournal, "TableOptimizer - database", {logs::Bool("isBusy", busy)});
    if (busy) return;
  }
  for (const auto& name : tables_) {
    tableEntry entry;
    {
      std::lock_guard g(entriesMu_);
      // Works on a copy so that Entry need not wait for entriesMu_ while the queries run.
      entry = tableMap_[name];
    }
    logs::Fields where = {logs::String("schema", entry.schema), logs::String("tablename", name)};
    logs::LogDebug(logs::TrFsJournal, "Collecting stats for table", where);
    Error err = entry.getStats(*handle_);
    {
      std::lock_guard g(entriesMu_);
      tableMap_[name] = entry;
    }
    if (err) {
      logs::LogError(err);
      continue;
    }
    // Both limits must be reached, so neither a high ratio on a few free bytes nor a large amount
    // that is a small share triggers a rebuild.
    if (entry.dataFree >= dfThreshold_ && entry.tableDFRatio >= dfRatio_) {
      logs::LogDebug(logs::TrFsJournal, "Rebuilding table to reclaim space", where);
      LockTableAccess();
      logs::LogInfo("TableOptimizer - database access suspended due to table rebuild", where);
      Error rebuilt = entry.rebuildTable(*handle_);
      logs::LogInfo("TableOptimizer - database access resumed after table rebuild", where);
      UnLockTableAccess();
      if (rebuilt) logs::LogError(rebuilt);
    }
  }
}

}  // namespace jorv::db
