/*
 * Opens a pod's MariaDB database and runs statements on it, either on a connection borrowed from
 * the pool for one call or on the one a transaction holds. The statement methods all go through
 * onConn, which picks the connection, reports failures to it and puts the database error code on
 * them. Texts given by the caller are prepared and closed on each call, while the indexed ones
 * stay prepared on their connection. Opening runs in a strict order: server, database and tables,
 * pool, prepared statements, and last the optimizer thread, which the destructor stops first.
 */
#include "control-agent/db/handle.h"

#include <mysql.h>

#include "common/db/handle.h"
#include "common/db/optimizer.h"
#include "common/db/pool.h"
#include "common/logs/logs.h"
#include "common/util/scramble.h"
#include "common/util/time.h"
#include "control-agent/db/fatal.h"
#include "control-agent/db/start_internal.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::db {

namespace {

using ::jorv::db::Conn;
using ::jorv::db::PooledConn;

// GetTxn stores under this key and TxnOf reads it. Both must also agree on the stored type,
// TxnPtr, or the transaction would not be found.
constexpr const char* kTxnKey = "txn";
// The pool closes no connection for its age or idleness.
constexpr std::chrono::hours kNoIdleLimit{24 * 365 * 10};

Error Coded(const Error& err) { return errors::WithCode(err, errors::GRC_DB_ERROR, false); }

// A statement prepared for one use on c, closed afterwards.
Error WithTextStmt(Conn& c, std::string_view sql, const std::function<Error(MYSQL_STMT*)>& use) {
  MYSQL_STMT* st = mysql_stmt_init(c.raw());
  if (!st) return ::jorv::db::ConnError(c.raw());
  // The error is read from the statement, so it has to be taken before the close below frees it.
  Error err = mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0
                  ? ::jorv::db::StmtError(st)
                  : use(st);
  mysql_stmt_close(st);
  return err;
}

Error ReadRows(MYSQL_STMT* st, const Args& args, const DBHandle::RowFunc& row) {
  Result<std::unique_ptr<Cursor>> cur = Cursor::Open(st, args);
  if (!cur.ok()) return cur.error();
  while ((*cur)->Next())
    if (!row(**cur)) break;
  // Next returns false both at the end of the rows and on a failure; err tells them apart. A
  // callback that stops early is not an error.
  Error err = (*cur)->err();
  (*cur)->Close();
  return err;
}

}  // namespace

DBHandleReq DBHandleReq::From(const DBSettings& s, std::string accountSchema) {
  // Start is not among the settings and keeps its defaults; a caller who needs others sets it on
  // the result.
  DBHandleReq r;
  r.Driver = s.DBDriver;
  r.DBHost = s.DBHost;
  r.DBPort = s.DBPort;
  r.BinPath = s.DBBinPath;
  r.DataPath = s.DBDataDir;
  r.DBAlias = s.DBAlias;
  r.DBSchema = s.DBSchema;
  r.DBSchemaKuvo = s.DBSchemaKuvo;
  r.DBInstance = s.DBInstance;
  r.AccountSchema = std::move(accountSchema);
  return r;
}

Result<std::string> DatabaseName(std::string_view accountSchema) {
  // The common pod uses the bare name. With an account schema "ab" the result is that name
  // followed by "_ab".
  if (accountSchema.empty()) return std::string(::jorv::db::kDatabaseName);
  std::string name = std::string(::jorv::db::kDatabaseName) + "_" + std::string(accountSchema);
  // The name is put into statement texts.
  if (!::jorv::db::QuoteIdentifier(name).ok() || name.find('$') != std::string::npos)
    return Coded(errors::Errorf("invalid account schema name {}", accountSchema));
  return name;
}

// ---- Txn ----

Txn::~Txn() {
  // An error of this rollback is dropped, as a destructor cannot return it. Callers who need to
  // know call Rollback themselves.
  if (!done_) end(false);
}

Error Txn::Commit() { return end(true); }
Error Txn::Rollback() { return end(false); }

Error Txn::end(bool commit) {
  if (done_) return Coded(errors::New("sql: transaction has already been committed or rolled back"));
  // Set before the server is asked, so a commit that fails cannot be tried again and the
  // destructor does not touch the released connection.
  done_ = true;
  Error err;
  if (commit ? mysql_commit(conn_->raw()) : mysql_rollback(conn_->raw())) {
    err = ::jorv::db::ConnError(conn_->raw());
    // Its transaction state is unknown: the connection is not reused.
    conn_->MarkBroken();
  }
  // Gives the connection back at once, even if others still hold the TxnPtr. The error text was
  // read above, while the connection was still held.
  conn_.Release();
  return err ? Coded(err) : Error();
}

TxnPtr TxnOf(const Context& ctx) {
  std::optional<TxnPtr> t = ctx.ValueAs<TxnPtr>(kTxnKey);
  return t ? *t : nullptr;
}

// ---- DBHandle ----

DBHandle::DBHandle(std::unique_ptr<::jorv::db::ConnPool> pool, std::string database)
    : Driver(kMysqlDriver), DBAlias(database), Schema(database), pool_(std::move(pool)) {}

DBHandle::~DBHandle() {
  // The thread uses optimizer_ through a raw pointer, so it must have ended before the members are
  // destroyed. The join waits until the optimizer's Run returns.
  optimizerThread_.request_stop();
  if (optimizerThread_.joinable()) optimizerThread_.join();
}

Result<TxnPtr> DBHandle::Begin(const Context& ctx) {
  Result<PooledConn> c = pool_->Get(ctx);
  if (!c.ok()) return Coded(c.error());
  // Suspends autocommit on this connection until the commit or rollback, after which it serves
  // plain statements again.
  if (Error e = (*c)->Query("START TRANSACTION")) {
    (*c)->NoteError(e);
    return Coded(e);
  }
  return TxnPtr(new Txn(std::move(*c)));
}

Result<DBHandle::TxnAndContext> DBHandle::GetTxn(const Context* ctx) {
  if (!ctx) {
    Result<TxnPtr> t = Begin(Context::Background());
    if (!t.ok()) return t.error();
    return TxnAndContext{*t, std::nullopt};
  }
  // The carried transaction is returned without asking whether it is done; a finished one is
  // refused by onConn at its next statement.
  if (TxnPtr t = TxnOf(*ctx)) return TxnAndContext{t, *ctx};
  logs::LogDebug(logs::TrDetail1, "Begin new txn");
  Result<TxnPtr> t = Begin(*ctx);
  if (!t.ok()) return t.error();
  // The derived context shares ownership of the transaction, so dropping txn alone does not roll
  // it back while that context lives.
  return TxnAndContext{*t, Context::WithValue(*ctx, kTxnKey, *t)};
}

Error DBHandle::onConn(Txn* txn, const std::function<Error(Conn&)>& fn) {
  // Must come before conn_ is used below, since a finished transaction has already released its
  // connection.
  if (txn && txn->Done()) return Coded(errors::New("sql: transaction has already been committed or rolled back"));
  // Declared outside the branch so that the borrowed connection is held until fn has returned.
  PooledConn pooled;
  Conn* c = nullptr;
  if (txn) {
    c = &*txn->conn_;
  } else {
    Result<PooledConn> got = pool_->Get(Context::Background());
    if (!got.ok()) return Coded(got.error());
    pooled = std::move(*got);
    c = &*pooled;
  }
  Error err = fn(*c);
  if (err) {
    // The connection is shown the error as it came, before a code is put on it. A no-rows result
    // is passed on without the database code, as it is not a failure of the database.
    c->NoteError(err);
    return err.Is<::jorv::db::NoRowsError>() ? err : Coded(err);
  }
  return Error();
}

Result<uint64_t> DBHandle::Exec(Txn* txn, std::string_view sql, const Args& args) {
  uint64_t n = 0;
  Error err = onConn(txn, [&](Conn& c) {
    return WithTextStmt(c, sql, [&](MYSQL_STMT* st) {
      // The count leaves through n because the callbacks return only an Error, which is empty on
      // success.
      Result<uint64_t> r = ::jorv::db::ExecStmt(st, args);
      if (r.ok()) n = *r;
      return r.error();
    });
  });
  if (err) return err;
  return n;
}

Error DBHandle::Query(Txn* txn, std::string_view sql, const Args& args, const RowFunc& row) {
  // Without a transaction the connection stays borrowed while row is being called, so a statement
  // that row itself runs with nullptr takes a second one from the pool.
  return onConn(txn, [&](Conn& c) {
    return WithTextStmt(c, sql, [&](MYSQL_STMT* st) { return ReadRows(st, args, row); });
  });
}

Error DBHandle::QueryRow(Txn* txn, std::string_view sql, const Args& args,
                         const std::function<void(const Cursor&)>& fill) {
  bool found = false;
  // Returning false after the first row means fill runs at most once, however many rows match.
  // When there is no row it is not called and its targets keep their values.
  Error err = Query(txn, sql, args, [&](const Cursor& k) {
    fill(k);
    found = true;
    return false;
  });
  if (err) return err;
  if (!found) return Error::Make<::jorv::db::NoRowsError>();
  return Error();
}

Result<std::string_view> DBHandle::stmtText(int index) const {
  if (OpenStmts.empty()) return Coded(errors::New("the database handle has no prepared statements"));
  // Keeps the index within OpenStmts, which prepareStmts fills with exactly kPreparedStmtCount
  // texts. The returned view points into that vector, which does not change after opening.
  if (index < 0 || index >= kPreparedStmtCount) return Coded(errors::Errorf("no prepared statement {}", index));
  return std::string_view(OpenStmts[index]);
}

Result<uint64_t> DBHandle::ExecStmt(Txn* txn, int index, const Args& args) {
  Result<std::string_view> text = stmtText(index);
  if (!text.ok()) return text.error();
  uint64_t n = 0;
  Error err = onConn(txn, [&](Conn& c) -> Error {
    // The connection keeps the statement under its index for later calls, so unlike in
    // WithTextStmt it is not closed here.
    Result<MYSQL_STMT*> st = c.Stmt(index, *text);
    if (!st.ok()) return st.error();
    Result<uint64_t> r = ::jorv::db::ExecStmt(*st, args);
    if (r.ok()) n = *r;
    return r.error();
  });
  if (err) return err;
  return n;
}

Error DBHandle::QueryStmt(Txn* txn, int index, const Args& args, const RowFunc& row) {
  Result<std::string_view> text = stmtText(index);
  if (!text.ok()) return text.error();
  return onConn(txn, [&](Conn& c) -> Error {
    Result<MYSQL_STMT*> st = c.Stmt(index, *text);
    if (!st.ok()) return st.error();
    return ReadRows(*st, args, row);
  });
}

Error DBHandle::Ping(const Context& ctx) { return Coded(pool_->Ping(ctx)); }

DbStats DBHandle::Stats() { return pool_->Stats(); }

Error DBHandle::prepareStmts() {
  std::vector<std::string> texts;
  // The database name is fixed for the life of the handle, so it is put into the texts once and
  // not on each call.
  for (std::string_view s : PreparedStmts) texts.push_back(WithSchema(s, Schema));
  // Prepared once here so that a statement the tables cannot serve fails the
  // opening; every other connection prepares it on its first use.
  Result<PooledConn> c = pool_->Get(Context::Background());
  if (!c.ok()) return Coded(c.error());
  for (int i = 0; i < kPreparedStmtCount; ++i) {
    Result<MYSQL_STMT*> st = (*c)->Stmt(i, texts[i]);
    if (!st.ok())
      return Coded(errors::Errorf("Error encounter while preparing statement {}: {}", texts[i], st.error()));
  }
  // Stored only after every statement was prepared, so a failure leaves the handle without
  // statements.
  OpenStmts = std::move(texts);
  return Error();
}

Error DBHandle::RemoveStaleRecords(Txn* txn, Time cutoff) {
  logs::LogDebug(logs::TrDetail1, "Removing stale records off database",
                 {logs::String("starttime", util::Time::FromSys(cutoff).FormatRFC3339Nano())});
  for (std::string_view s : removeStableRecordsSqls) {
    // A no-rows result is passed over and the sweep goes on; another error ends it. Without a
    // transaction the statements that ran before the error keep their effect.
    Result<uint64_t> r = Exec(txn, WithSchema(s, Schema), {cutoff});
    if (!r.ok() && !IsNoRowErr(r.error())) return r.error();
  }
  return Error();
}

Error DBHandle::DeleteCATables(Txn* txn) {
  logs::LogDebug(logs::TrDetail1, "Deleting control agent tables off database", {logs::String("db schema", Schema)});
  for (std::string_view s : deleteCATablesSqls)
    if (Result<uint64_t> r = Exec(txn, WithSchema(s, Schema)); !r.ok()) return r.error();
  return Error();
}

Error DBHandle::DeleteMountAgentTables() {
  // These texts run as they stand, without WithSchema and outside any transaction, so an error
  // midway leaves the earlier ones in effect.
  for (std::string_view s : deleteMATablesSqls)
    if (Result<uint64_t> r = Exec(nullptr, s); !r.ok()) return r.error();
  return Error();
}

Error DBHandle::DestroyDBSchema(const QuarnSchema&) {
  // This handle is opened only with the mysql driver, so the call is refused whatever the schema
  // says. It carries the internal error code, not the database one.
  return errors::WithCode(errors::New("only quarn driver is supported"), errors::GRC_INTERNAL_ERROR, false);
}

Error DBHandle::DestroyTablespaces(const QuarnSchema&) {
  return errors::WithCode(errors::New("only quarn driver is supported"), errors::GRC_INTERNAL_ERROR, false);
}

bool IsNoRowErr(const Error& err) { return err.Is<::jorv::db::NoRowsError>(); }

// ---- opening ----

Result<std::shared_ptr<DBHandle>> NewMysqlHandleFor(const std::string& database, const std::string& dbBinPath,
                                                    const std::string& dbDataDir, const DBStartSettings& start,
                                                    bool prepareStmt, bool autoMonitor,
                                                    uint64_t tableRebuildThreshold, double tableRebuildRatio,
                                                    int64_t tableRebuildInterval) {
  Result<::jorv::db::MysqlDSNConfig> cfg = ::jorv::db::GlobalDSNConfig();
  if (!cfg.ok()) return Coded(cfg.error());
  // Changes only this local configuration, so handles on different databases can be opened from
  // the same process-wide settings.
  cfg->Config.database = database;
  // The server has to be up before mysqlInit can work on it, and both come before the pool, whose
  // connections use the named database.
  if (Error e = startMysql(*cfg, dbBinPath, dbDataDir, start)) return Coded(e);
  if (Error e = mysqlInit(*cfg)) return Coded(e);

  auto pool = std::make_unique<::jorv::db::ConnPool>(::jorv::db::OpenerFor(*cfg), kMaxOpenConns,
                                                         kMaxIdleConns, kNoIdleLimit);
  // Makes an unreachable database fail the opening here and not at the first statement.
  if (Error e = pool->Ping(Context::Background())) return Coded(e);
  std::shared_ptr<DBHandle> h(new DBHandle(std::move(pool), database));
  if (prepareStmt) {
    // The error already carries its code. Returning drops h, and with it the pool.
    if (Error e = h->prepareStmts()) return e;
  }
  if (autoMonitor) {
    std::vector<std::string> tables(tablesToMonitor.begin(), tablesToMonitor.end());
    // The optimizer's few statements run on a connection of their own.
    auto optHandle = std::make_shared<::jorv::db::MysqlHandle>(*cfg);
    // The interval is a count of minutes: 2 means a period of two minutes.
    Result<std::unique_ptr<::jorv::db::TableOptimizer>> o = ::jorv::db::TableOptimizer::New(
        std::chrono::minutes(tableRebuildInterval), database, std::move(tables), tableRebuildThreshold,
        std::move(optHandle), tableRebuildRatio, nullptr);
    if (!o.ok()) return Coded(o.error());
    h->optimizer_ = std::move(*o);
    // Started last, so none of the failures above has a running thread to stop. The raw pointer
    // stays valid because h owns the optimizer and joins the thread before releasing it.
    h->optimizerThread_ = std::jthread([opt = h->optimizer_.get()](std::stop_token st) { opt->Run(st); });
  }
  return h;
}

Result<std::shared_ptr<DBHandle>> NewMysqlHandle(const std::string& dbBinPath, const std::string& dbDataDir,
                                                 bool prepareStmt, bool autoMonitor, uint64_t tableRebuildThreshold,
                                                 double tableRebuildRatio, int64_t tableRebuildInterval) {
  return NewMysqlHandleFor(::jorv::db::kDatabaseName, dbBinPath, dbDataDir, DBStartSettings{}, prepareStmt,
                           autoMonitor, tableRebuildThreshold, tableRebuildRatio, tableRebuildInterval);
}

Result<std::shared_ptr<DBHandle>> NewDBHanlde(const DBHandleReq& req) {
  // Checked first, so an unknown driver is refused before the password is unwrapped.
  if (req.Driver != kMysqlDriver) return Coded(errors::Errorf("Unrecoginzied database driver {}", req.Driver));
  Result<std::string> database = DatabaseName(req.AccountSchema);
  if (!database.ok()) return database.error();
  Result<std::string> password = sec::UnwrapDBPassword();
  if (!password.ok()) return password.error();
  Result<std::string> user = OSUserName();
  if (!user.ok()) return user.error();
  ::jorv::db::BuildDSNConfig(req.DBHost, static_cast<int>(req.DBPort), *user, *password);
  // BuildDSNConfig has taken the password into the process-wide settings, from which
  // NewMysqlHandleFor reads it, so this copy is no longer needed.
  util::Wipe(*password);
  // Handles opened this way have prepared statements and, by the defaults, a running optimizer.
  return NewMysqlHandleFor(*database, req.BinPath, req.DataPath, req.Start, true, DefaultTableRebuildEnabled,
                           DefaultTableRebuildThreshold, DefaultTableRebuildRatio, DefaultTableRebuildInterval);
}

}  // namespace jorv::controlagent::db
