/*
 * Runs prepared statements through Connector/C and turns their rows into C++ values. Conn prepares
 * a statement once per id and keeps owning it; ExecStmt or Cursor::Open then binds the arguments
 * and executes it. A Cursor reads rows straight off the connection into buffers bound at Open, and
 * the typed getters convert from those buffers. Close it before the connection runs another
 * statement. Failures reported by the client library become MysqlError values, whose numbers tell
 * lost connections, retryable conflicts and missing rows apart.
 */
#include "common/db/mysql.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>

#include "common/db/handle.h"

namespace jorv::db {

namespace {

constexpr size_t kInitialTextBuffer = 256;
// Caps the buffer set up for a text or blob column, so a LONGTEXT that declares 4 GiB costs 4096
// bytes up front. Cursor::Next fetches longer values separately.
constexpr size_t kMaxInitialTextBuffer = 4096;

// Flooring to days rounds toward the past, so the time of day is never negative, even before 1970:
// one microsecond before the epoch gives 1969-12-31 23:59:59.999999.
MYSQL_TIME ToMysqlTime(Time t) {
  using namespace std::chrono;
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss<microseconds> hms{t - days};
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
  m.month = static_cast<unsigned>(ymd.month());
  m.day = static_cast<unsigned>(ymd.day());
  m.hour = static_cast<unsigned>(hms.hours().count());
  m.minute = static_cast<unsigned>(hms.minutes().count());
  m.second = static_cast<unsigned>(hms.seconds().count());
  m.second_part = static_cast<unsigned long>(hms.subseconds().count());
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

Time FromMysqlTime(const MYSQL_TIME& m) {
  using namespace std::chrono;
  // A zero date reads as the zero time point.
  if (m.year == 0 && m.month == 0 && m.day == 0) return Time{};
  // The calendar types have no month or day zero, so a partial date reads as 1 there: 2024-00-00
  // becomes 2024-01-01.
  year_month_day ymd{year{static_cast<int>(m.year)}, month{m.month ? m.month : 1}, day{m.day ? m.day : 1}};
  return time_point_cast<microseconds>(sys_days{ymd}) + hours{m.hour} + minutes{m.minute} + seconds{m.second} +
         microseconds{m.second_part};
}

}  // namespace

Time Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

Value::Value(Time t) : kind_(Kind::DateTime), t_(ToMysqlTime(t)) {}

// The bind gets addresses inside this Value, not copies, so the Value must neither move nor die
// before the statement has executed. The const_casts satisfy the C interface, which only reads
// parameter buffers. Binding writes len_ and null_, so two threads must not bind one Value at
// once.
void Value::Bind(MYSQL_BIND& b) const {
  std::memset(&b, 0, sizeof b);
  null_ = 0;
  b.is_null = &null_;
  switch (kind_) {
    case Kind::Null:
      b.buffer_type = MYSQL_TYPE_NULL;
      null_ = 1;
      break;
    case Kind::Int:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(&i_);
      break;
    case Kind::Uint:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<uint64_t*>(&u_);
      b.is_unsigned = 1;
      break;
    case Kind::Double:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = const_cast<double*>(&d_);
      break;
    case Kind::Text:
    case Kind::Blob:
      b.buffer_type = kind_ == Kind::Text ? MYSQL_TYPE_STRING : MYSQL_TYPE_BLOB;
      b.buffer = const_cast<void*>(data_ ? data_ : "");
      len_ = static_cast<unsigned long>(size_);
      b.buffer_length = len_;
      b.length = &len_;
      break;
    case Kind::DateTime:
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = const_cast<MYSQL_TIME*>(&t_);
      break;
  }
}

Error ConnError(MYSQL* my) {
  return Error::Make<MysqlError>(mysql_errno(my), mysql_sqlstate(my), mysql_error(my));
}

Error StmtError(MYSQL_STMT* st) {
  // An error the server sends while rows are fetched (a deadlock raised by a
  // row's lock, say) is left on the connection, not on the statement.
  if (mysql_stmt_errno(st) == 0 && st->mysql && mysql_errno(st->mysql) != 0) return ConnError(st->mysql);
  return Error::Make<MysqlError>(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// CR_COMMANDS_OUT_OF_SYNC counts as lost although the socket may still be open: client and server
// no longer agree on whose turn it is, so the connection cannot be reused.
bool IsConnectionLost(const Error& err) {
  const MysqlError* m = err.As<MysqlError>();
  if (!m) return false;
  switch (m->Number()) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

namespace {
const MysqlError* Direct(const Error& err) { return dynamic_cast<const MysqlError*>(err.get()); }
}  // namespace

// InnoDB rolls back the whole transaction on 1213 but by default just the statement on 1205, so a
// retry should begin again from the start of the transaction.
bool ErrIsDeadlockOrTimeout(const Error& err) {
  const MysqlError* m = Direct(err);
  return m && (m->Number() == 1205 || m->Number() == 1213);
}

// NoRowsError from handle.h is a different type and does not match here.
bool ErrIsNoRows(const Error& err) {
  const MysqlError* m = Direct(err);
  return m && m->Number() == 1329;
}

namespace {
// The count is checked first because the library reads one bind per placeholder and would run past
// the end of a shorter vector. args must stay in place until the caller has executed the
// statement.
Error BindArgs(MYSQL_STMT* st, const Args& args, std::vector<MYSQL_BIND>& binds) {
  unsigned long want = mysql_stmt_param_count(st);
  if (want != args.size()) {
    return errors::Errorf("statement takes {} arguments, {} given", want, args.size());
  }
  binds.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) args[i].Bind(binds[i]);
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data())) return StmtError(st);
  return Error();
}
}  // namespace

Result<uint64_t> ExecStmt(MYSQL_STMT* st, const Args& args) {
  std::vector<MYSQL_BIND> binds;
  if (Error e = BindArgs(st, args, binds)) return e;
  if (mysql_stmt_execute(st)) return StmtError(st);
  my_ulonglong n = mysql_stmt_affected_rows(st);
  // A statement that unexpectedly returns rows must not leave them pending.
  if (mysql_stmt_field_count(st) > 0) mysql_stmt_free_result(st);
  // The library gives -1 when it has no count, as for a statement that returns rows; unconverted,
  // the caller would see 18446744073709551615.
  return static_cast<uint64_t>(n == static_cast<my_ulonglong>(-1) ? 0 : n);
}

Cursor::Cursor(Cursor&& o) noexcept { *this = std::move(o); }

// The statement holds addresses of elements inside cols_. Moving the vector hands over its heap
// block, so they stay valid. The source gives up st_, otherwise both cursors would free the same
// result.
Cursor& Cursor::operator=(Cursor&& o) noexcept {
  if (this != &o) {
    Close();
    st_ = o.st_;
    cols_ = std::move(o.cols_);
    binds_ = std::move(o.binds_);
    err_ = std::move(o.err_);
    done_ = o.done_;
    o.st_ = nullptr;
    o.done_ = true;
  }
  return *this;
}

// The cursor borrows st, which its Conn still owns, and frees just the result. Rows are not stored
// on the client, so they occupy the connection until read or dropped by Close.
Result<std::unique_ptr<Cursor>> Cursor::Open(MYSQL_STMT* st, const Args& args) {
  std::vector<MYSQL_BIND> pbinds;
  if (Error e = BindArgs(st, args, pbinds)) return e;
  if (mysql_stmt_execute(st)) return StmtError(st);
  auto c = std::make_unique<Cursor>();
  c->st_ = st;
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    c->done_ = true;
    return c;
  }
  unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  // Sized before the loop takes addresses of the elements; growing cols_ later would leave the
  // binds dangling.
  c->cols_.resize(n);
  c->binds_.resize(n);
  for (unsigned i = 0; i < n; ++i) {
    Col& col = c->cols_[i];
    MYSQL_BIND& b = c->binds_[i];
    std::memset(&b, 0, sizeof b);
    b.is_null = &col.null;
    b.error = &col.error;
    b.length = &col.len;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_BIT:
      case MYSQL_TYPE_DECIMAL:
      case MYSQL_TYPE_NEWDECIMAL:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        if (fields[i].flags & UNSIGNED_FLAG) {
          col.kind = Col::Kind::Uint;
          b.buffer = &col.u;
          b.is_unsigned = 1;
        } else {
          col.kind = Col::Kind::Int;
          b.buffer = &col.i;
        }
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        col.kind = Col::Kind::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &col.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_TIME:
        col.kind = Col::Kind::DateTime;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &col.t;
        break;
      default: {
        col.kind = Col::Kind::Text;
        // A column reporting 80 bytes gets a buffer of 80, one reporting 65535 gets 4096, and one
        // reporting 0 gets 256.
        size_t want = fields[i].length ? std::min<size_t>(fields[i].length, kMaxInitialTextBuffer)
                                       : kInitialTextBuffer;
        col.buf.resize(std::max<size_t>(want, 1));
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = col.buf.data();
        b.buffer_length = col.buf.size();
        break;
      }
    }
  }
  mysql_free_result(meta);
  if (n > 0 && mysql_stmt_bind_result(st, c->binds_.data())) {
    // The error is read before the result is freed, and st_ is cleared so the cursor's destructor
    // does not free it again.
    Error e = StmtError(st);
    mysql_stmt_free_result(st);
    c->st_ = nullptr;
    return e;
  }
  return c;
}

bool Cursor::Next() {
  if (done_ || !st_) return false;
  // Text prefers big over buf, so a long value left from the previous row would hide a shorter one
  // in this row.
  for (Col& c : cols_) c.big.clear();
  int rc = mysql_stmt_fetch(st_);
  if (rc == MYSQL_NO_DATA) {
    done_ = true;
    return false;
  }
  if (rc == 1) {
    err_ = StmtError(st_);
    done_ = true;
    return false;
  }
  if (rc == MYSQL_DATA_TRUNCATED) {
    for (size_t i = 0; i < cols_.size(); ++i) {
      Col& c = cols_[i];
      // Truncation is reported for the row as a whole, so each column is checked. With a 4096-byte
      // buffer, a 5000-byte value has len 5000 and is fetched again in full into big; a 4096-byte
      // one is already complete.
      if (c.kind != Col::Kind::Text || c.null || c.len <= c.buf.size()) continue;
      c.big.resize(c.len);
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_BLOB;
      b.buffer = c.big.data();
      b.buffer_length = c.len;
      unsigned long got = 0;
      b.length = &got;
      if (mysql_stmt_fetch_column(st_, &b, static_cast<unsigned>(i), 0)) {
        err_ = StmtError(st_);
        done_ = true;
        return false;
      }
    }
  }
  return true;
}

void Cursor::Close() {
  if (!st_) return;
  // Also reads and drops what is left of an unbuffered result, so the
  // connection can run its next statement.
  mysql_stmt_free_result(st_);
  st_ = nullptr;
  done_ = true;
}

// NULL and dates read as 0; IsNull tells NULL from zero. An unsigned value above the signed range
// wraps (18446744073709551615 gives -1), and text is parsed up to the first non-digit, so 12abc
// gives 12. The index is not range-checked.
int64_t Cursor::Int(size_t i) const {
  const Col& c = cols_[i];
  if (c.null) return 0;
  switch (c.kind) {
    case Col::Kind::Int: return c.i;
    case Col::Kind::Uint: return static_cast<int64_t>(c.u);
    case Col::Kind::Double: return static_cast<int64_t>(c.d);
    case Col::Kind::Text: return std::strtoll(Text(i).c_str(), nullptr, 10);
    case Col::Kind::DateTime: return 0;
  }
  return 0;
}

uint64_t Cursor::Uint(size_t i) const {
  const Col& c = cols_[i];
  if (c.null) return 0;
  switch (c.kind) {
    case Col::Kind::Int: return static_cast<uint64_t>(c.i);
    case Col::Kind::Uint: return c.u;
    case Col::Kind::Double: return static_cast<uint64_t>(c.d);
    case Col::Kind::Text: return std::strtoull(Text(i).c_str(), nullptr, 10);
    case Col::Kind::DateTime: return 0;
  }
  return 0;
}

std::string Cursor::Text(size_t i) const {
  const Col& c = cols_[i];
  if (c.null) return "";
  switch (c.kind) {
    case Col::Kind::Text:
      if (!c.big.empty() || c.len > c.buf.size()) return c.big;
      return std::string(c.buf.data(), c.len);
    case Col::Kind::Int: return std::to_string(c.i);
    case Col::Kind::Uint: return std::to_string(c.u);
    case Col::Kind::Double: return std::to_string(c.d);
    case Col::Kind::DateTime: return "";
  }
  return "";
}

Time Cursor::DateTime(size_t i) const {
  const Col& c = cols_[i];
  if (c.null || c.kind != Col::Kind::DateTime) return Time{};
  return FromMysqlTime(c.t);
}

// Shorter values are padded with zero bytes, longer ones are cut at 20, and NULL gives all zeros.
void Cursor::Get(size_t i, Digest& v) const {
  v.fill(0);
  std::string s = Text(i);
  std::memcpy(v.data(), s.data(), std::min(s.size(), v.size()));
}

// Statements go first because closing one sends a message over the connection.
Conn::~Conn() {
  CloseStatements();
  if (my_) mysql_close(my_);
}

// Invalidates the pointers Stmt has handed out, so no Cursor may be open and callers must ask Stmt
// again.
void Conn::CloseStatements() {
  for (auto& [id, st] : stmts_) mysql_stmt_close(st);
  stmts_.clear();
}

// The lookup goes by id alone and ignores sql once the id is known, so one id must stand for one
// text. At the server's statement limit, the first attempt closes this connection's other
// statements and tries again; a second failure is returned. Pointers from earlier calls may
// therefore be gone afterwards.
Result<MYSQL_STMT*> Conn::Stmt(int id, std::string_view sql) {
  if (auto it = stmts_.find(id); it != stmts_.end()) return it->second;
  for (int attempt = 0;; ++attempt) {
    MYSQL_STMT* st = mysql_stmt_init(my_);
    if (!st) return ConnError(my_);
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) == 0) {
      // Rows are streamed one by one: nothing is read ahead.
      stmts_.emplace(id, st);
      return st;
    }
    Error e = StmtError(st);
    unsigned no = mysql_stmt_errno(st);
    mysql_stmt_close(st);
    NoteError(e);
    // The server caps prepared statements overall; giving back this
    // connection's idle ones makes room.
    if (no == ER_MAX_PREPARED_STMT_COUNT_REACHED && attempt == 0 && !stmts_.empty()) {
      CloseStatements();
      continue;
    }
    return e;
  }
}

Error Conn::Query(std::string_view sql) {
  if (mysql_real_query(my_, sql.data(), static_cast<unsigned long>(sql.size()))) {
    Error e = ConnError(my_);
    NoteError(e);
    return e;
  }
  // Drain any result so the connection stays usable.
  do {
    if (MYSQL_RES* r = mysql_store_result(my_)) mysql_free_result(r);
  } while (mysql_next_result(my_) == 0);
  return Error();
}

// The zero timeout makes poll return at once, with 0 when nothing is pending. A failed poll (-1)
// also counts as not alive.
bool Conn::LooksAlive() const {
  if (broken_) return false;
  int fd = static_cast<int>(mysql_get_socket(my_));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  // An idle connection must have nothing to read: data or a hang-up means
  // the server closed it.
  return n == 0;
}

}  // namespace jorv::db
