// ConnPool: a bounded pool of Connector/C connections.
//
// Connections are opened on demand up to `maxOpen`; a caller that finds all
// of them in use waits for one (counted in WaitCount / WaitDuration). Given
// back connections stay idle (at most `maxIdle`), most recently used first,
// and are closed after `idleTimeout` unused. An idle connection whose server
// end has gone is dropped when it is next taken. Each connection keeps the
// statements prepared on it.
//
// Thread safety: all operations may be called from any thread. The pool must
// outlive every PooledConn it lent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/db/dsn.h"
#include "common/db/mysql.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::db {

// The pool statistics record (the REST view writes it under these names).
struct DbStats {
  int64_t MaxOpenConnections = 0;
  int64_t OpenConnections = 0;
  int64_t InUse = 0;
  int64_t Idle = 0;
  int64_t WaitCount = 0;
  int64_t WaitDuration = 0;  // nanoseconds
  int64_t MaxIdleClosed = 0;
  int64_t MaxIdleTimeClosed = 0;
  int64_t MaxLifetimeClosed = 0;
};

class ConnPool;

// A connection lent by the pool; gives it back when destroyed.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(ConnPool* pool, std::unique_ptr<Conn> c) : pool_(pool), conn_(std::move(c)) {}
  PooledConn(PooledConn&& o) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  PooledConn(const PooledConn&) = delete;
  PooledConn& operator=(const PooledConn&) = delete;
  ~PooledConn() { Release(); }

  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();

 private:
  ConnPool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

class ConnPool {
 public:
  // Opens one new, configured connection.
  using Opener = std::function<Result<MYSQL*>()>;

  ConnPool(Opener open, int maxOpen, int maxIdle, std::chrono::steady_clock::duration idleTimeout);
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;
  ~ConnPool();

  // A connection, waiting while `maxOpen` are in use; a done context ends
  // the wait with its error.
  Result<PooledConn> Get(const Context& ctx);
  // Round trip to the server on one connection.
  Error Ping(const Context& ctx);
  DbStats Stats();

 private:
  friend class PooledConn;
  void Put(std::unique_ptr<Conn> c);
  void Clean(std::stop_token st);

  Opener open_;
  const int maxOpen_, maxIdle_;
  const std::chrono::steady_clock::duration idleTimeout_;

  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // back = most recently used
  int open_count_ = 0;
  int in_use_ = 0;
  int64_t waitCount_ = 0;
  std::chrono::nanoseconds waitDuration_{0};
  int64_t maxIdleClosed_ = 0, maxIdleTimeClosed_ = 0;

  std::condition_variable_any cleanerWake_;
  std::jthread cleaner_;  // last: stopped before the members it uses go
};

// A connection opener for pools over cfg.
ConnPool::Opener OpenerFor(const MysqlDSNConfig& cfg);

}  // namespace jorv::db
