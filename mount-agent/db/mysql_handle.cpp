/*
 * Runs the mount agent's SQL over a MySQL connection pool: schema setup, transactions, statements
 * looked up by id, free-text queries and table monitoring. Opening a handle creates the schema
 * first, then the pool, then prepares the statements, which need the tables to exist. A statement
 * takes its connection from the pool or from a transaction, and the same helpers then drive it. A
 * Frame, or a row stream that takes over its share, holds a shared table lock that a rebuild can
 * wait on; this takes effect once monitoring has published the gate in access_. A transaction
 * keeps one connection until it ends, and TxnMap_ lists the open ones.
 */
#include "mount-agent/db/mysql_handle_internal.h"

#include <algorithm>

#include "api/instr/instr.h"
#include "common/db/optimizer.h"
#include "api/pctx/whereami.h"
#include "common/logs/logs.h"

namespace jorv::mountagent::db {

// The last whole second of MySQL's DATETIME range, 9999-12-31 23:59:59, held in microseconds.
const Time PlusInfiniteTime = std::chrono::time_point_cast<std::chrono::microseconds>(
    std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::hours{23} + std::chrono::minutes{59} +
    std::chrono::seconds{59});

// ---- transactions ----

namespace detail {

// Dropping the last reference to an unfinished transaction rolls it back, so an early return in a
// caller does not leave it open on the connection. An error from that rollback is discarded, as a
// destructor cannot return it.
Txn::~Txn() {
  if (!done_) End(false);
}

// CommitTxn, AbortTxn and the destructor all finish here. done_ is set before the server is asked,
// so a failed commit is not tried again: a second call gets ErrInvalidTxn, and the destructor
// sends no rollback.
Error Txn::End(bool commit) {
  if (done_) return ErrInvalidTxn;
  done_ = true;
  // The map's key is this object's raw address, so the entry must go while the object still
  // exists.
  h_->Forget(this);
  Error err;
  if (commit ? mysql_commit(conn_->raw()) : mysql_rollback(conn_->raw())) {
    // Read the error while the connection is still held; after Release it may belong to someone
    // else.
    err = ConnError(conn_->raw());
    conn_->NoteError(err);
    // The connection's transaction state is unknown after a failed end.
    conn_->MarkBroken();
  }
  conn_.Release();
  return err;
}

}  // namespace detail

// Takes txnMutex_, which is not recursive. A thread holding it must not drop the last reference to
// an open transaction, because ~Txn ends up here.
void mysqlHandle::Forget(detail::Txn* t) {
  std::lock_guard<std::mutex> l(txnMutex_);
  TxnMap_.erase(t);
}

namespace {
std::atomic<BeginHook> gBeginHook{nullptr};
}  // namespace

void SetBeginHook(BeginHook hook) { gBeginHook.store(hook); }

// Takes one connection for the whole life of the transaction. The order of the queries is fixed:
// SET TRANSACTION without SESSION or GLOBAL affects just the next transaction, so it has to run
// before START TRANSACTION on the same connection. caller is stored with the start time for
// GetTxnList.
Result<TxnToken> mysqlHandle::Begin(const Context& ctx, const TxnOptions& opts, std::string caller) {
  Result<PooledConn> c = pool_->Get(ctx);
  if (!c.ok()) return c.error();
  PooledConn conn = std::move(c.value());
  // Stays null for Default, so no SET is sent and the session's own level applies.
  const char* level = nullptr;
  switch (opts.Isolation) {
    case IsolationLevel::Default: break;
    case IsolationLevel::ReadUncommitted: level = "READ UNCOMMITTED"; break;
    case IsolationLevel::ReadCommitted: level = "READ COMMITTED"; break;
    case IsolationLevel::RepeatableRead: level = "REPEATABLE READ"; break;
    case IsolationLevel::Serializable: level = "SERIALIZABLE"; break;
  }
  // A connection whose start failed may keep what the failure left (the
  // level set for its next transaction, a transaction of some other kind):
  // it is not given back to the pool.
  if (level && opts.Isolation != sessionIsolation_) {
    if (Error e = conn->Query(std::string("SET TRANSACTION ISOLATION LEVEL ") + level)) {
      conn->MarkBroken();
      return e;
    }
  }
  // Loaded once into a local, so another thread that clears the hook cannot do so between the test
  // and the call.
  if (BeginHook hook = gBeginHook.load()) hook(*conn);
  if (Error e = conn->Query(opts.ReadOnly ? "START TRANSACTION READ ONLY" : "START TRANSACTION")) {
    conn->MarkBroken();
    return e;
  }
  // From here on the Txn owns the connection and rolls back if nobody ends it.
  auto txn = std::make_shared<detail::Txn>(this, std::move(conn));
  {
    // The lock covers the map insert alone. The queries above ran without it, so a slow server
    // does not hold up GetTxnList.
    std::lock_guard<std::mutex> l(txnMutex_);
    TxnMap_[txn.get()] = DbTxnDesc{std::move(caller), Now()};
  }
  return TxnToken(std::move(txn));
}

Result<TxnToken> mysqlHandle::StartTxn(const Context& ctx, const TxnOptions& opts, Loc loc) {
  return Begin(ctx, opts, api::pctx::WhereAmI(loc));
}

// A null token is refused here, whereas Resolve takes it to mean a pool connection outside any
// transaction.
Error mysqlHandle::CommitTxn(const TxnToken& txn) {
  if (!txn.txn_ || txn.txn_->done()) return ErrInvalidTxn;
  return txn.txn_->End(true);
}

Error mysqlHandle::AbortTxn(const TxnToken& txn) {
  if (!txn.txn_ || txn.txn_->done()) return ErrInvalidTxn;
  return txn.txn_->End(false);
}

// Copies the entries under the lock, so the result is a snapshot: a listed transaction may have
// ended by the time the caller looks.
std::vector<DbTxnDesc> mysqlHandle::GetTxnList() {
  std::lock_guard<std::mutex> l(txnMutex_);
  std::vector<DbTxnDesc> out;
  out.reserve(TxnMap_.size());
  for (auto& [t, d] : TxnMap_) out.push_back(d);
  return out;
}

// ---- the frame ----

mysqlHandle::Frame::Frame(mysqlHandle& h, bool share, bool timed) {
  if (share) {
    // The pointer is read once and kept, so the destructor releases the very lock taken here even
    // if access_ changes in between. Null means no gate is published, and then no share is held.
    share_ = h.access_.load(std::memory_order_acquire);
    if (share_) share_->RLockTableAccess();
  }
  if (timed) gid_ = api::InstrumentBegin(api::InstJournalDb);
}

mysqlHandle::Frame::~Frame() {
  api::InstrumentEnd(api::InstJournalDb, gid_);
  if (share_) share_->RUnLockTableAccess();
}

// Hands the share to an object that outlives the Frame. The destructor then finds null and
// releases nothing, so the new holder must release the share itself, once.
TableAccess* mysqlHandle::Frame::TakeShare() {
  TableAccess* s = share_;
  share_ = nullptr;
  return s;
}

namespace {
// Region shares this thread took, per lock: a region begun before the
// optimizer was installed must not release a share of someone else.
thread_local std::unordered_map<const TableAccess*, int64_t> tRegionShares;
}  // namespace

// Shares are counted per thread, so a region must be closed on the thread that opened it. Regions
// nest: two locks bring the count to 2, the first unlock leaves 1, the second erases the entry,
// and a third would release nothing.
void mysqlHandle::RLockTableAccess() {
  TableAccess* a = access_.load(std::memory_order_acquire);
  if (!a) return;
  a->RLockTableAccess();
  ++tRegionShares[a];
}

void mysqlHandle::RUnLockTableAccess() {
  TableAccess* a = access_.load(std::memory_order_acquire);
  if (!a) return;
  auto it = tRegionShares.find(a);
  if (it == tRegionShares.end() || it->second == 0) return;
  if (--it->second == 0) tRegionShares.erase(it);
  a->RUnLockTableAccess();
}

// ---- statements ----

Result<PooledConn> mysqlHandle::PoolConn() { return pool_->Get(Context::Background()); }

// Picks the connection for a statement: the transaction's own, which is borrowed, or a pool one,
// which the Target owns through pooled. The Target must therefore live until the statement is
// done. An ended transaction gives ErrInvalidTxn instead of falling back to the pool, where the
// statement would run outside the transaction.
Result<mysqlHandle::Target> mysqlHandle::Resolve(const TxnToken& txn) {
  Target t;
  if (txn.txn_) {
    if (txn.txn_->done()) return ErrInvalidTxn;
    t.conn = &txn.txn_->conn();
    return t;
  }
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  t.pooled = std::move(c.value());
  t.conn = &*t.pooled;
  return t;
}

// A null token gives a null Conn, which ExecStmtOrPool takes as the sign to use the pool. Any
// other token must carry one of ids, so one prepared for a different statement is refused, and its
// transaction must still be open. Both failures return the caller's own error, invalid.
Result<Conn*> mysqlHandle::ResolveStmt(const StmtToken& stmt, std::initializer_list<int> ids, const Error& invalid) {
  if (!stmt.stmt_) return static_cast<Conn*>(nullptr);
  bool known = false;
  for (int id : ids) known |= stmt.stmt_->id == id;
  // The token refers to the transaction weakly and cannot keep it open. This reference ends on
  // return, so the Conn handed out is good only while the transaction lives and has not ended.
  std::shared_ptr<detail::Txn> t = stmt.stmt_->txn.lock();
  if (!known || !t || t->done()) return invalid;
  return &t->conn();
}

Error mysqlHandle::ExecPool(int id, const Args& args) {
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  return Run(*c.value(), id, args).error();
}

Error mysqlHandle::ExecTxn(const TxnToken& txn, int id, const Args& args) {
  Result<Target> t = Resolve(txn);
  if (!t.ok()) return t.error();
  return Run(*t->conn, id, args).error();
}

Error mysqlHandle::ExecStmtOrPool(Conn* c, int id, const Args& args) {
  if (c) return Run(*c, id, args).error();
  return ExecPool(id, args);
}

// The text goes along with the id because this connection may not have prepared the statement yet.
// An execution error is also reported to the connection before it can go back to the pool.
Result<uint64_t> mysqlHandle::Run(Conn& c, int id, const Args& args) {
  Result<MYSQL_STMT*> st = c.Stmt(id, StmtText(id));
  if (!st.ok()) return st.error();
  Result<uint64_t> r = ExecStmt(st.value(), args);
  if (!r.ok()) c.NoteError(r.error());
  return r;
}

// Calls row for each row until it returns false or the rows run out. Stopping early is not an
// error in itself; the result is whatever the cursor reports.
Error mysqlHandle::Rows(Conn& c, int id, const Args& args, const std::function<bool(const Cursor&)>& row) {
  Result<MYSQL_STMT*> st = c.Stmt(id, StmtText(id));
  if (!st.ok()) return st.error();
  Result<std::unique_ptr<Cursor>> cur = Cursor::Open(st.value(), args);
  if (!cur.ok()) {
    c.NoteError(cur.error());
    return cur.error();
  }
  Cursor& k = *cur.value();
  while (k.Next()) {
    if (!row(k)) break;
  }
  // Next returns false both at the end of the rows and on a failure, and err() tells the two
  // apart. It is read before the cursor is closed.
  Error err = k.err();
  k.Close();
  if (err) c.NoteError(err);
  return err;
}

// Returning false from the callback stops Rows after one row, so further rows are ignored. With no
// row at all, fill is not called and the result is ErrNotFound.
Error mysqlHandle::First(Conn& c, int id, const Args& args, const std::function<void(const Cursor&)>& fill) {
  bool found = false;
  Error err = Rows(c, id, args, [&](const Cursor& k) {
    fill(k);
    found = true;
    return false;
  });
  if (err) return err;
  return found ? Error() : ErrNotFound;
}

Error mysqlHandle::RowsPool(int id, const Args& args, const std::function<bool(const Cursor&)>& row) {
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  return Rows(*c.value(), id, args, row);
}

Error mysqlHandle::FirstPool(int id, const Args& args, const std::function<void(const Cursor&)>& fill) {
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  return First(*c.value(), id, args, fill);
}

namespace {

// An open row stream on a pool connection, holding a table-access share.
class cursorIter final : public Iter {
 public:
  // The share was already locked by a Frame. It is not locked again here, and Close releases it.
  cursorIter(PooledConn conn, std::unique_ptr<Cursor> cur, TableAccess* share, mysqlHandle::DestCheck accepts,
             mysqlHandle::RowFill fill)
      : conn_(std::move(conn)), cur_(std::move(cur)), share_(share), accepts_(accepts), fill_(std::move(fill)) {}
  ~cursorIter() override { Close(); }

  // False can mean the end of the rows, a closed iterator, a dest that accepts_ refuses, a fill_
  // that fails, or a read error, which is also logged. A refused dest does not advance the cursor,
  // so the next row is still there for a call with a suitable one.
  bool Scan(ScanDest dest) override {
    int64_t gid = api::InstrumentBegin(api::InstJournalDb);
    bool ok = false;
    if (cur_ && accepts_(dest)) {
      if (cur_->Next()) {
        ok = fill_(*cur_, dest);
      } else if (cur_->err()) {
        conn_->NoteError(cur_->err());
        logs::LogError(cur_->err());
      }
    }
    api::InstrumentEnd(api::InstJournalDb, gid);
    return ok;
  }

  // May be called repeatedly, and the destructor calls it too: closed_ turns later calls into
  // no-ops, so the share is released once.
  Error Close() override {
    if (closed_) return Error();
    closed_ = true;
    int64_t gid = api::InstrumentBegin(api::InstJournalDb);
    // The order matters. The cursor reads from a statement of this connection, so it closes before
    // the connection goes back, and the share is released last, when the stream no longer touches
    // the tables.
    if (cur_) cur_->Close();
    cur_.reset();
    conn_.Release();
    api::InstrumentEnd(api::InstJournalDb, gid);
    if (share_) share_->RUnLockTableAccess();
    share_ = nullptr;
    return Error();
  }

 private:
  PooledConn conn_;
  std::unique_ptr<Cursor> cur_;
  TableAccess* share_;
  mysqlHandle::DestCheck accepts_;
  mysqlHandle::RowFill fill_;
  bool closed_ = false;
};

}  // namespace

// Until the cursor is open, the share stays with f, so an early error return leaves its release to
// the caller's Frame. After that the iterator holds both the connection and the share until Close,
// and a stream left open can hold up a rebuild.
Result<IterPtr> mysqlHandle::OpenIter(Frame& f, int id, const Args& args, DestCheck accepts, RowFill fill) {
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  PooledConn conn = std::move(c.value());
  Result<MYSQL_STMT*> st = conn->Stmt(id, StmtText(id));
  if (!st.ok()) return st.error();
  Result<std::unique_ptr<Cursor>> cur = Cursor::Open(st.value(), args);
  if (!cur.ok()) {
    conn->NoteError(cur.error());
    return cur.error();
  }
  return IterPtr(std::make_unique<cursorIter>(std::move(conn), std::move(cur.value()), f.TakeShare(), accepts,
                                              std::move(fill)));
}

// Prepares on the transaction's own connection but keeps just the id, not the statement handle; a
// later run finds the statement again by id. A transaction is required, so a null token is
// refused.
Result<StmtToken> mysqlHandle::PrepareIn(const TxnToken& txn, int id) {
  if (!txn.txn_ || txn.txn_->done()) return ErrInvalidTxn;
  Result<MYSQL_STMT*> st = txn.txn_->conn().Stmt(id, StmtText(id));
  if (!st.ok()) return st.error();
  auto s = std::make_shared<detail::TxnStmt>();
  s->txn = txn.txn_;
  s->id = id;
  return StmtToken(std::move(s));
}

// If the second statement fails, the first token is dropped and the caller gets the error alone,
// not half a pair.
Result<std::pair<StmtToken, StmtToken>> mysqlHandle::PrepareTwo(const TxnToken& txn, int first, int second) {
  Result<StmtToken> a = PrepareIn(txn, first);
  if (!a.ok()) return a.error();
  Result<StmtToken> b = PrepareIn(txn, second);
  if (!b.ok()) return b.error();
  return std::make_pair(std::move(a.value()), std::move(b.value()));
}

// ---- opening ----

namespace {

bool isKeptTable(std::string_view table) {
  return std::find(KeptTables.begin(), KeptTables.end(), table) != KeptTables.end();
}

// The table a reset or table statement names (its last word, without ';').
std::string_view tableOf(std::string_view stmt) {
  // For "DELETE FROM t1;" end is 13, the '1', and the last space is at 11, so substr(12, 2) gives
  // "t1". Without a space, start is npos and start + 1 wraps to 0, which yields the whole word.
  const size_t end = stmt.find_last_not_of("; \n");
  const size_t start = stmt.find_last_of(' ', end);
  return stmt.substr(start + 1, end - start);
}

// Whether the previous run's tables hold queued uploads; false when they
// cannot be read (not there yet, for one).
bool holdsQueuedUploads(Conn& conn) {
  if (mysql_real_query(conn.raw(), QueuedUploadsStmt.data(), static_cast<unsigned long>(QueuedUploadsStmt.size())))
    return false;
  // The whole result is fetched to the client, since the connection cannot take its next query
  // while rows are unread.
  MYSQL_RES* res = mysql_store_result(conn.raw());
  MYSQL_ROW row = res ? mysql_fetch_row(res) : nullptr;
  // The value is compared as text: "0" means nothing is queued, "3" means uploads are waiting. No
  // row or a NULL counts as nothing queued. The test must come before the result is freed, because
  // row points into it.
  const bool queued = row && row[0] && std::string_view(row[0]) != "0";
  if (res) mysql_free_result(res);
  return queued;
}

}  // namespace

// Works in a fixed order: probe for queued uploads, reset if asked, tables, indexes, then
// KeepStmts if uploads were found. The probe comes first because its answer decides which tables
// the reset and the creation skip. The first failing statement stops the run, and the message
// gives its zero-based index in its own list; nothing here undoes the statements before it.
Error InitSchema(const ConnPool::Opener& open, bool resetCache, StartState* found) {
  // A short-lived pool of its own: one connection is enough.
  ConnPool pool(open, 1, 1, std::chrono::seconds(1));
  Result<PooledConn> c = pool.Get(Context::Background());
  if (!c.ok()) return c.error();
  Conn& conn = *c.value();
  // What was acknowledged but not uploaded stays queued, whatever resetCache says.
  const bool keep = holdsQueuedUploads(conn);
  // Set before any schema statement runs, so the caller has the probe's answer even if a later
  // step fails.
  if (found) found->keptUploads = keep;
  if (resetCache) {
    for (size_t i = 0; i < ResetStmts.size(); ++i) {
      if (keep && isKeptTable(tableOf(ResetStmts[i]))) continue;
      if (Error e = conn.Query(ResetStmts[i])) {
        return errors::Errorf("Failure executing cache reset SQL statement {} with error {}", i, e.Message());
      }
    }
  }
  // TableStmts holds two statements for each entry of TableNames, in the same order: i of 6 and 7
  // both give name 3. A statement added outside this pairing would shift the match for those after
  // it.
  for (size_t i = 0; i < TableStmts.size(); ++i) {
    // A kept table stays as the previous run made it (the probe read it).
    if (keep && isKeptTable(TableNames[i / 2])) continue;
    if (Error e = conn.Query(TableStmts[i])) {
      return errors::Errorf("Failure executing table creation SQL statement {} with error {}", i, e.Message());
    }
  }
  for (size_t i = 0; i < IndexStmts.size(); ++i) {
    if (Error e = conn.Query(IndexStmts[i])) {
      return errors::Errorf("Failure executing index creation SQL statement {} with error {}", i, e.Message());
    }
  }
  // Runs last, so these statements find the tables and indexes in place.
  if (keep) {
    for (size_t i = 0; i < KeepStmts.size(); ++i) {
      if (Error e = conn.Query(KeepStmts[i])) {
        return errors::Errorf("Failure executing queued upload SQL statement {} with error {}", i, e.Message());
      }
    }
  }
  return Error();
}

mysqlHandle::mysqlHandle(std::unique_ptr<ConnPool> pool, std::string schema)
    : pool_(std::move(pool)), schema_(std::move(schema)) {}

mysqlHandle::~mysqlHandle() {
  // The optimizer's pass ends first; then no rebuild can wait on the gate.
  if (optimizerThread_.joinable()) {
    // Joined here rather than left to member destruction, because the thread works through this
    // handle and must be finished before the gate is freed.
    optimizerThread_.request_stop();
    optimizerThread_.join();
  }
  // Cleared before the gate is freed, so access_ does not point at a dead object. Frames and
  // iterators hold the gate by raw pointer and must be gone before the handle is destroyed.
  access_.store(nullptr);
  gate_.reset();
}

Result<std::unique_ptr<mysqlHandle>> mysqlHandle::Open(ConnPool::Opener open, std::string schema, bool resetCache,
                                                       StartState* found) {
  if (Error e = InitSchema(open, resetCache, found)) return e;
  auto pool = std::make_unique<ConnPool>(std::move(open), kMaxOpenConns, kMaxIdleConns, kConnMaxIdleTime);
  if (Error e = pool->Ping(Context::Background())) return e;
  std::unique_ptr<mysqlHandle> h(new mysqlHandle(std::move(pool), std::move(schema)));
  // A statement the server refuses makes Open fail here instead of at its first use.
  if (Error e = h->prepareStmts()) return e;
  return h;
}

// Stores the level that Begin compares against before it sends a SET. A text not listed below, or
// an empty result, leaves sessionIsolation_ as it was.
Error mysqlHandle::learnSessionIsolation(Conn& conn) {
  // Every connection of the pool comes from one opener with one setting.
  static constexpr std::string_view q = "SELECT @@session.tx_isolation";
  if (mysql_real_query(conn.raw(), q.data(), q.size())) return ConnError(conn.raw());
  MYSQL_RES* res = mysql_store_result(conn.raw());
  if (!res) return ConnError(conn.raw());
  MYSQL_ROW row = mysql_fetch_row(res);
  // Copied into a string because the row's memory goes away with mysql_free_result.
  const std::string level = row && row[0] ? row[0] : "";
  mysql_free_result(res);
  // The server reports levels with hyphens, "READ-COMMITTED", while the SET statement in Begin
  // needs spaces, "READ COMMITTED".
  if (level == "READ-UNCOMMITTED") sessionIsolation_ = IsolationLevel::ReadUncommitted;
  else if (level == "READ-COMMITTED") sessionIsolation_ = IsolationLevel::ReadCommitted;
  else if (level == "REPEATABLE-READ") sessionIsolation_ = IsolationLevel::RepeatableRead;
  else if (level == "SERIALIZABLE") sessionIsolation_ = IsolationLevel::Serializable;
  return Error();
}

Error mysqlHandle::prepareStmts() {
  // Prepared once here, on one connection; other connections prepare a
  // statement the first time they run it.
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  if (Error e = learnSessionIsolation(*c.value())) return e;
  // The loop index doubles as the id under which the connection keeps the statement, so the order
  // of PreparedStmts has to match the ids that callers pass.
  for (int i = 0; i < kPreparedStmtCount; ++i) {
    Result<MYSQL_STMT*> st = c.value()->Stmt(i, PreparedStmts[i]);
    if (!st.ok()) {
      logs::LogErrorWithMsg("Error while preparing statement",
                            {logs::String("statement", std::string(PreparedStmts[i])), logs::Err(st.error())});
      return st.error();
    }
  }
  return Error();
}

// ---- pool ----

Error mysqlHandle::CheckDBConnection(const Context& ctx) { return pool_->Ping(ctx); }

DbStats mysqlHandle::Stats() { return pool_->Stats(); }

bool mysqlHandle::ErrIsDeadlockOrTimeout(const Error& err) { return db::ErrIsDeadlockOrTimeout(err); }

// Serves free text that has no id: the statement is prepared, run and closed within the call, so
// repeating the same text prepares it again.
Result<uint64_t> mysqlHandle::ExecText(std::string_view query, const Args& args) {
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  Conn& conn = *c.value();
  MYSQL_STMT* st = mysql_stmt_init(conn.raw());
  if (!st) return ConnError(conn.raw());
  // A starting value only; both branches below assign the real result.
  Result<uint64_t> r = Error();
  if (mysql_stmt_prepare(st, query.data(), static_cast<unsigned long>(query.size()))) {
    // The error text belongs to the statement handle, so it has to be read before
    // mysql_stmt_close.
    r = StmtError(st);
  } else {
    r = ExecStmt(st, args);
  }
  if (!r.ok()) conn.NoteError(r.error());
  mysql_stmt_close(st);
  return r;
}

Error mysqlHandle::QueryText(std::string_view query, const Args& args,
                             const std::function<bool(const Cursor&)>& row) {
  Result<PooledConn> c = PoolConn();
  if (!c.ok()) return c.error();
  Conn& conn = *c.value();
  MYSQL_STMT* st = mysql_stmt_init(conn.raw());
  if (!st) return ConnError(conn.raw());
  Error err;
  if (mysql_stmt_prepare(st, query.data(), static_cast<unsigned long>(query.size()))) {
    err = StmtError(st);
  } else {
    // cur lives in this inner scope, so the cursor is destroyed before mysql_stmt_close frees the
    // statement it reads from.
    Result<std::unique_ptr<Cursor>> cur = Cursor::Open(st, args);
    if (!cur.ok()) {
      err = cur.error();
    } else {
      while (cur.value()->Next()) {
        if (!row(*cur.value())) break;
      }
      err = cur.value()->err();
      cur.value()->Close();
    }
  }
  if (err) conn.NoteError(err);
  mysql_stmt_close(st);
  return err;
}

namespace {

// Keeps the order of the input, since arguments bind by position. A monostate becomes a
// default-constructed argument; other alternatives pass their value on.
Args ToArgs(const std::vector<::jorv::db::SqlArg>& in) {
  Args a;
  a.reserve(in.size());
  for (const auto& v : in) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            a.emplace_back();
          } else {
            a.emplace_back(x);
          }
        },
        v);
  }
  return a;
}

::jorv::db::SqlRow ToRow(const Cursor& k) {
  ::jorv::db::SqlRow row;
  row.reserve(k.Columns());
  for (size_t i = 0; i < k.Columns(); ++i) {
    // NULL becomes nullopt, so a caller can tell it from an empty string.
    if (k.IsNull(i)) {
      row.emplace_back(std::nullopt);
    } else {
      row.emplace_back(k.Text(i));
    }
  }
  return row;
}

}  // namespace

Error mysqlHandle::Exec(std::string_view query, const std::vector<::jorv::db::SqlArg>& args) {
  Args a = ToArgs(args);
  return ExecText(query, a).error();
}

// Holds the whole result in memory. No rows gives an empty vector, and an error drops the rows
// read so far.
Result<std::vector<::jorv::db::SqlRow>> mysqlHandle::Query(std::string_view query,
                                                         const std::vector<::jorv::db::SqlArg>& args) {
  Args a = ToArgs(args);
  std::vector<::jorv::db::SqlRow> rows;
  Error err = QueryText(query, a, [&](const Cursor& k) {
    rows.push_back(ToRow(k));
    return true;
  });
  if (err) return err;
  return rows;
}

// Stops after the first row and ignores the rest. No row gives NoRowsError, unlike Query's empty
// vector; a row made up of NULLs still counts as a row.
Result<::jorv::db::SqlRow> mysqlHandle::QueryRow(std::string_view query, const std::vector<::jorv::db::SqlArg>& args) {
  Args a = ToArgs(args);
  std::optional<::jorv::db::SqlRow> row;
  Error err = QueryText(query, a, [&](const Cursor& k) {
    row = ToRow(k);
    return false;
  });
  if (err) return err;
  if (!row) return Error::Make<::jorv::db::NoRowsError>();
  return *row;
}

// tableRebuildInterval counts minutes: 5 becomes 300000 ms in the call below.
Error mysqlHandle::LaunchTableMonitoring(uint64_t tableRebuildThreshold, double tableRebuildRatio,
                                         uint64_t tableRebuildInterval, IsDbBusyFunc isDbBusyFunc) {
  return LaunchTableMonitoringEvery(std::chrono::minutes(tableRebuildInterval), tableRebuildThreshold,
                                    tableRebuildRatio, std::move(isDbBusyFunc));
}

// Can succeed once per handle, because a set tableOptimizer_ marks monitoring as launched. If
// TableOptimizer::New fails, the member stays null and a later call may try again. launchMu_ makes
// concurrent calls take turns, so two cannot both pass that check.
Error mysqlHandle::LaunchTableMonitoringEvery(std::chrono::milliseconds interval, uint64_t tableRebuildThreshold,
                                              double tableRebuildRatio, IsDbBusyFunc isDbBusyFunc) {
  if (schema_.empty()) return errors::New("uninitialized DSN configuration");
  std::lock_guard<std::mutex> l(launchMu_);
  if (tableOptimizer_) return errors::New("table monitoring already launched");
  std::vector<std::string> tables(MonitoredTables.begin(), MonitoredTables.end());
  // The optimizer runs on this handle, which outlives it: no ownership.
  std::shared_ptr<::jorv::db::CommonMySqlHandle> self(std::shared_ptr<void>(), this);
  Result<std::unique_ptr<::jorv::db::TableOptimizer>> opt = ::jorv::db::TableOptimizer::New(
      interval, schema_, std::move(tables), tableRebuildThreshold, self, tableRebuildRatio, std::move(isDbBusyFunc));
  if (!opt.ok()) return opt.error();
  tableOptimizer_ = std::move(opt.value());
  gate_ = std::make_unique<SharedTableGate>(*tableOptimizer_);
  ::jorv::db::TableOptimizer* o = tableOptimizer_.get();
  // The thread gets a raw pointer, which holds because the destructor joins it before the members
  // are destroyed.
  optimizerThread_ = std::jthread([o](std::stop_token st) { o->Run(st); });
  // The release store pairs with the acquire loads in Frame and RLockTableAccess: a thread that
  // sees the pointer also sees a fully built gate. Frames opened earlier took no share and will
  // release none.
  access_.store(gate_.get(), std::memory_order_release);
  return Error();
}

}  // namespace jorv::mountagent::db
