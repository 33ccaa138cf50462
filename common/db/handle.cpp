/*
 * Runs SQL as prepared statements over one lazily opened connection and returns rows as optional
 * strings, where an absent value means NULL. Exec, Query and QueryRow all go through run() and
 * differ in how many rows they let it keep. A mutex is held for the whole of run(), so threads
 * sharing a handle take turns on its connection. Arguments are bound rather than spliced into the
 * text, so they need no quoting.
 */
#include "common/db/handle.h"

#include <charconv>
#include <memory>

#include "common/db/mysql.h"

namespace jorv::db {

std::string MysqlError::Message() const {
  return "Error " + std::to_string(code_) + " (" + state_ + "): " + msg_;
}

Result<uint64_t> ColumnUint64(const SqlRow& row, size_t i) {
  if (i >= row.size()) return errors::Errorf("sql: no column {}", i);
  if (!row[i]) return errors::Errorf("sql: column {} is NULL", i);
  uint64_t v = 0;
  const std::string& s = *row[i];
  // The whole text must be digits: "12x" stops early and is refused, as are "-5", an empty string
  // and a number above 2^64 - 1.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return errors::Errorf("sql: converting column {}: {:?} is not an unsigned integer", i, s);
  return v;
}

namespace {

struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};

// Storage for one bound argument.
struct ArgBuf {
  // MYSQL_BIND holds pointers, so the values need a home that lasts until the statement has
  // executed.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string s;
  unsigned long len = 0;
  my_bool isNull = 0;
};

}  // namespace

Result<std::vector<SqlRow>> MysqlHandle::run(std::string_view query, const std::vector<SqlArg>& args,
                                             size_t maxRows) {
  std::lock_guard g(mu_);
  // A failed ping drops the connection and the next step opens a new one, so session state such as
  // temporary tables does not carry over.
  if (conn_ && cfg_.Config.checkConnLiveness && mysql_ping(conn_.get()) != 0) conn_.reset();
  if (!conn_) {
    auto c = cfg_.Connect();
    // conn_ is still null here, so the next call tries to connect again.
    if (!c.ok()) return c.error();
    conn_ = std::move(c.value());
  }
  // Declared after the lock, so on each return the statement is closed before another thread can
  // use the connection.
  std::unique_ptr<MYSQL_STMT, StmtCloser> st(mysql_stmt_init(conn_.get()));
  if (!st) return errors::New("mysql_stmt_init failed");
  if (mysql_stmt_prepare(st.get(), query.data(), query.size()) != 0) return StmtError(st.get());
  if (mysql_stmt_param_count(st.get()) != args.size())
    return errors::Errorf("sql: expected {} arguments, got {}", mysql_stmt_param_count(st.get()), args.size());

  // Sized once and not grown afterwards, since reallocation would leave the pointers in binds
  // dangling.
  std::vector<ArgBuf> bufs(args.size());
  std::vector<MYSQL_BIND> binds(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    ArgBuf& a = bufs[i];
    b = MYSQL_BIND{};
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            a.isNull = 1;
            b.buffer_type = MYSQL_TYPE_NULL;
            b.is_null = &a.isNull;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            a.i = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &a.i;
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            a.u = v;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &a.u;
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<T, double>) {
            a.d = v;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &a.d;
          } else {
            a.s = v;
            a.len = a.s.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = a.s.data();
            b.buffer_length = a.len;
            b.length = &a.len;
          }
        },
        args[i]);
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.get(), binds.data()) != 0) return StmtError(st.get());
  if (mysql_stmt_execute(st.get()) != 0) return StmtError(st.get());

  std::vector<SqlRow> rows;
  unsigned cols = mysql_stmt_field_count(st.get());
  // Statements without a result set, such as INSERT or CREATE, have no columns and end here with
  // an empty list.
  if (cols == 0) return rows;

  std::vector<MYSQL_BIND> out(cols);
  // Columns of every type are requested as text, and the client library converts them. 256 bytes
  // is a first guess, not a limit.
  std::vector<std::string> colBuf(cols, std::string(256, '\0'));
  std::vector<unsigned long> lens(cols);
  std::vector<my_bool> nulls(cols);
  for (unsigned c = 0; c < cols; ++c) {
    out[c] = MYSQL_BIND{};
    out[c].buffer_type = MYSQL_TYPE_STRING;
    out[c].buffer = colBuf[c].data();
    out[c].buffer_length = colBuf[c].size();
    out[c].length = &lens[c];
    out[c].is_null = &nulls[c];
  }
  if (mysql_stmt_bind_result(st.get(), out.data()) != 0) return StmtError(st.get());
  for (;;) {
    int rc = mysql_stmt_fetch(st.get());
    if (rc == MYSQL_NO_DATA) break;
    // Truncation has its own return code, which is neither of these two; it falls through and is
    // recognised by length below.
    if (rc == 1) return StmtError(st.get());
    SqlRow row(cols);
    for (unsigned c = 0; c < cols; ++c) {
      if (nulls[c]) continue;
      if (lens[c] > colBuf[c].size()) {
        // Truncated: fetch the whole column into a buffer of its size.
        std::string big(lens[c], '\0');
        MYSQL_BIND b{};
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        unsigned long l = 0;
        b.length = &l;
        // Offset 0 rereads the column from its start: for a 100000-byte value, big already has
        // that size and receives all of it.
        if (mysql_stmt_fetch_column(st.get(), &b, c, 0) != 0) return StmtError(st.get());
        row[c] = std::move(big);
      } else {
        row[c] = colBuf[c].substr(0, lens[c]);
      }
    }
    // Rows past maxRows are still fetched but dropped, so the result is read to its end before the
    // connection is used again.
    if (rows.size() < maxRows) rows.push_back(std::move(row));
  }
  // Further result sets (procedures, some administrative statements).
  while (mysql_stmt_next_result(st.get()) == 0) {
  }
  return rows;
}

Error MysqlHandle::Exec(std::string_view query, const std::vector<SqlArg>& args) {
  // A limit of 0 discards the rows, so a SELECT works here too and just its success is reported.
  auto r = run(query, args, 0);
  return r.ok() ? Error() : r.error();
}

Result<std::vector<SqlRow>> MysqlHandle::Query(std::string_view query, const std::vector<SqlArg>& args) {
  return run(query, args, SIZE_MAX);
}

Result<SqlRow> MysqlHandle::QueryRow(std::string_view query, const std::vector<SqlArg>& args) {
  // Further rows are ignored without an error; QueryRow does not check that the match is unique.
  auto r = run(query, args, 1);
  if (!r.ok()) return r.error();
  if (r->empty()) return Error::Make<NoRowsError>();
  return std::move(r->front());
}

}  // namespace jorv::db
