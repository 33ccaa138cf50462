// TableOptimizer: rebuilds watched tables whose free space has grown past
// both a byte threshold and a ratio of the table's size.
//
// While a table is rebuilt the optimizer holds the table-access lock
// exclusively; database code that must not run during a rebuild holds it
// shared around each operation (SharedTableAccess). The lock prefers the
// rebuild: once it waits, new shared holders wait behind it, so a steady
// stream of operations cannot starve it. A thread must not take the shared
// lock twice.
//
// Thread safety: Run is called once, in a thread of its own; the lock
// methods may be called from any thread.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/db/handle.h"
#include "common/errors/errors.h"

namespace jorv::db {

// A reader-writer lock that prefers writers.
class TableAccessLock {
 public:
  TableAccessLock();
  ~TableAccessLock();
  TableAccessLock(const TableAccessLock&) = delete;
  TableAccessLock& operator=(const TableAccessLock&) = delete;
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t rw_;
};

// Asked with true before each pass: whether the database is busy.
using IsDbBusyFunc = std::function<bool(bool)>;

// One watched table and its last statistics.
struct tableEntry {
  std::string schema, tableName;
  uint64_t dataFree = 0, dataLength = 0, indexLength = 0;
  double tableDFRatio = 0;

  Error getStats(CommonMySqlHandle& handle);
  Error rebuildTable(CommonMySqlHandle& handle) const;
};

class TableOptimizer {
 public:
  // Fails with "no tables to check", then "invalid db handle", then for a
  // schema or table name that is not a plain identifier. The first pass comes
  // one interval after construction. handle must outlive the optimizer.
  static Result<std::unique_ptr<TableOptimizer>> New(std::chrono::milliseconds checkInterval,
                                                     std::string schemaToCheck,
                                                     std::vector<std::string> tablesToCheck,
                                                     uint64_t dataFreeThreshold,
                                                     std::shared_ptr<CommonMySqlHandle> dbHandle,
                                                     double dataFreeRatio, IsDbBusyFunc isDbBusyFunc);
  TableOptimizer(const TableOptimizer&) = delete;
  TableOptimizer& operator=(const TableOptimizer&) = delete;

  // Passes, one interval apart (measured from the end of a pass), until stop
  // is requested (a running rebuild finishes first).
  void Run(std::stop_token stop);

  void LockTableAccess() { tableMutex_.lock(); }
  void UnLockTableAccess() { tableMutex_.unlock(); }
  void RLockTableAccess() { tableMutex_.lock_shared(); }
  void RUnLockTableAccess() { tableMutex_.unlock_shared(); }
  TableAccessLock& tableMutex() { return tableMutex_; }

  // The last statistics of a watched table (a copy), for inspection.
  std::optional<tableEntry> Entry(const std::string& table) const;

 private:
  TableOptimizer() = default;
  void pass();

  std::chrono::milliseconds tableCheckInterval_{};
  std::chrono::steady_clock::time_point nextPass_;  // the timer
  std::string schema_;
  std::vector<std::string> tables_;
  mutable std::mutex entriesMu_;  // guards tableMap_ for Entry()
  std::map<std::string, tableEntry> tableMap_;
  uint64_t dfThreshold_ = 0;
  double dfRatio_ = 0;
  std::shared_ptr<CommonMySqlHandle> handle_;
  TableAccessLock tableMutex_;
  IsDbBusyFunc isDbBusy_;
};

// Holds the table-access lock shared for one database operation.
class SharedTableAccess {
 public:
  explicit SharedTableAccess(TableOptimizer& o) : o_(o) { o_.RLockTableAccess(); }
  ~SharedTableAccess() { o_.RUnLockTableAccess(); }
  SharedTableAccess(const SharedTableAccess&) = delete;
  SharedTableAccess& operator=(const SharedTableAccess&) = delete;

 private:
  TableOptimizer& o_;
};

// `name` in backquotes when it is a plain identifier (letters, digits, "_",
// "$", at most 64), else an error.
Result<std::string> QuoteIdentifier(std::string_view name);

}  // namespace jorv::db
