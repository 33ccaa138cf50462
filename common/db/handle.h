// CommonMySqlHandle: what the table optimizer (and other shared code) needs
// from a database handle, and MysqlHandle, a handle over one connection.
//
// Statements are prepared and their arguments bound, never spliced into the
// text. Result columns are returned as text (or null).
//
// Thread safety: MysqlHandle serialises its statements on its one
// connection; it may be shared between threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/db/dsn.h"
#include "common/errors/errors.h"

namespace jorv::db {

// An argument: null, integer, unsigned, floating point or text.
using SqlArg = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;
// A result row: one entry per column, nothing for SQL NULL.
using SqlRow = std::vector<std::optional<std::string>>;

// "sql: no rows in result set"
class NoRowsError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "sql: no rows in result set"; }
};

// A database error as the server or the client library reported it.
class MysqlError final : public errors::ErrorBase {
 public:
  MysqlError(unsigned code, std::string state, std::string msg)
      : code_(code), state_(std::move(state)), msg_(std::move(msg)) {}
  std::string Message() const override;
  unsigned Number() const { return code_; }

 private:
  unsigned code_;
  std::string state_, msg_;
};

class CommonMySqlHandle {
 public:
  virtual ~CommonMySqlHandle() = default;
  // Runs a statement; any result rows are discarded.
  virtual Error Exec(std::string_view query, const std::vector<SqlArg>& args) = 0;
  virtual Result<std::vector<SqlRow>> Query(std::string_view query, const std::vector<SqlArg>& args) = 0;
  // The first row; NoRowsError when there is none.
  virtual Result<SqlRow> QueryRow(std::string_view query, const std::vector<SqlArg>& args) = 0;
};

// A column of a row as an unsigned 64-bit integer (null or text that is not
// a number fails).
Result<uint64_t> ColumnUint64(const SqlRow& row, size_t i);

class MysqlHandle final : public CommonMySqlHandle {
 public:
  // Connects lazily with cfg; a connection that fails its liveness test is
  // replaced before the next statement.
  explicit MysqlHandle(MysqlDSNConfig cfg) : cfg_(std::move(cfg)) {}
  MysqlHandle(const MysqlHandle&) = delete;
  MysqlHandle& operator=(const MysqlHandle&) = delete;

  Error Exec(std::string_view query, const std::vector<SqlArg>& args) override;
  Result<std::vector<SqlRow>> Query(std::string_view query, const std::vector<SqlArg>& args) override;
  Result<SqlRow> QueryRow(std::string_view query, const std::vector<SqlArg>& args) override;

 private:
  Result<std::vector<SqlRow>> run(std::string_view query, const std::vector<SqlArg>& args,
                                  size_t maxRows);

  const MysqlDSNConfig cfg_;
  std::mutex mu_;  // guards conn_ and serialises statements
  MysqlConn conn_;
};

}  // namespace jorv::db
