// Thin, typed layer over Connector/C prepared statements, shared by the
// agents' database handles.
//
// `Value` is one bound parameter (it refers to, never copies, the caller's
// text and bytes: keep them alive for the call). `Conn` owns one MYSQL
// connection and the statements prepared on it, by statement id. `Cursor`
// streams the rows of one executed statement; while it is open its
// connection runs nothing else.
//
// Thread safety: a Conn, its statements and a Cursor are used by one thread
// at a time.
#pragma once

#include <mysql.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::db {

// Points in time as DATETIME columns are read and written (UTC). Microseconds, so
// that 9999-12-31 fits.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
Time Now();

// A SHA-1 digest, bound and read as 20 bytes.
inline constexpr size_t ChunkHashLen = 20;
using Digest = std::array<uint8_t, ChunkHashLen>;

// Bytes bound as a binary value.
struct Bytes {
  const void* data = nullptr;
  size_t size = 0;
};

class Value {
 public:
  enum class Kind { Null, Int, Uint, Double, Text, Blob, DateTime };

  Value() = default;  // NULL
  template <class T>
    requires std::is_integral_v<T>
  Value(T v) {  // NOLINT: implicit by design
    if constexpr (std::is_same_v<T, bool>) {
      kind_ = Kind::Int;
      i_ = v ? 1 : 0;
    } else if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::Int;
      i_ = v;
    } else {
      kind_ = Kind::Uint;
      u_ = v;
    }
  }
  Value(double v) : kind_(Kind::Double), d_(v) {}                                   // NOLINT
  Value(std::string_view s) : kind_(Kind::Text), data_(s.data()), size_(s.size()) {}  // NOLINT
  Value(const std::string& s) : Value(std::string_view(s)) {}                        // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}                               // NOLINT
  Value(Bytes b) : kind_(Kind::Blob), data_(b.data), size_(b.size) {}                // NOLINT
  Value(const Digest& d) : kind_(Kind::Blob), data_(d.data()), size_(d.size()) {}   // NOLINT
  Value(Time t);                                                                     // NOLINT

  // Fills `b` (whose buffers point into this Value).
  void Bind(MYSQL_BIND& b) const;

 private:
  Kind kind_ = Kind::Null;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const void* data_ = nullptr;
  size_t size_ = 0;
  MYSQL_TIME t_{};
  mutable unsigned long len_ = 0;
  mutable my_bool null_ = 0;
};

using Args = std::vector<Value>;

// Error of the last call on a connection or statement.
Error ConnError(MYSQL* my);
Error StmtError(MYSQL_STMT* st);
// True for client errors that mean the connection is unusable.
bool IsConnectionLost(const Error& err);
// The retry test: true only when err itself (not wrapped) is a server error
// 1205 (lock wait timeout) or 1213 (deadlock).
bool ErrIsDeadlockOrTimeout(const Error& err);
// True when err itself is server error 1329 (no data).
bool ErrIsNoRows(const Error& err);

class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;
  ~Cursor() { Close(); }

  // Executes `st` with args and prepares to stream its rows.
  static Result<std::unique_ptr<Cursor>> Open(MYSQL_STMT* st, const Args& args);

  // Next row: true with a row, false at the end or on an error (see err()).
  bool Next();
  const Error& err() const { return err_; }
  // Discards what is left of the rows; the statement can run again.
  void Close();

  size_t Columns() const { return cols_.size(); }
  bool IsNull(size_t i) const { return cols_[i].null; }
  int64_t Int(size_t i) const;
  uint64_t Uint(size_t i) const;
  std::string Text(size_t i) const;
  Time DateTime(size_t i) const;
  void Get(size_t i, int64_t& v) const { v = Int(i); }
  void Get(size_t i, int32_t& v) const { v = static_cast<int32_t>(Int(i)); }
  void Get(size_t i, int16_t& v) const { v = static_cast<int16_t>(Int(i)); }
  void Get(size_t i, int8_t& v) const { v = static_cast<int8_t>(Int(i)); }
  void Get(size_t i, uint64_t& v) const { v = Uint(i); }
  void Get(size_t i, uint32_t& v) const { v = static_cast<uint32_t>(Uint(i)); }
  void Get(size_t i, uint16_t& v) const { v = static_cast<uint16_t>(Uint(i)); }
  void Get(size_t i, uint8_t& v) const { v = static_cast<uint8_t>(Uint(i)); }
  void Get(size_t i, bool& v) const { v = Int(i) != 0; }
  void Get(size_t i, std::string& v) const { v = Text(i); }
  void Get(size_t i, Time& v) const { v = DateTime(i); }
  void Get(size_t i, Digest& v) const;
  // Reads the row's columns, in order, into the given variables.
  template <class... T>
  void Into(T&... out) const {
    size_t i = 0;
    (Get(i++, out), ...);
  }

 private:
  struct Col {
    enum class Kind { Int, Uint, Double, Text, DateTime } kind = Kind::Int;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::vector<char> buf;
    std::string big;  // a value longer than buf, fetched whole
    MYSQL_TIME t{};
    unsigned long len = 0;
    my_bool null = 0;
    my_bool error = 0;
  };
  MYSQL_STMT* st_ = nullptr;
  std::vector<Col> cols_;
  std::vector<MYSQL_BIND> binds_;
  Error err_;
  bool done_ = false;
};

// Executes a statement that returns no rows; gives the affected row count.
Result<uint64_t> ExecStmt(MYSQL_STMT* st, const Args& args);

// One open connection and its prepared statements, by id.
class Conn {
 public:
  explicit Conn(MYSQL* my) : my_(my) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  MYSQL* raw() const { return my_; }
  // The statement `id` with text `sql`, prepared on first use.
  Result<MYSQL_STMT*> Stmt(int id, std::string_view sql);
  // Runs a text-protocol statement without results (begin, commit, set).
  Error Query(std::string_view sql);

  bool broken() const { return broken_; }
  // Call after a failure: a lost connection is not given back to the pool.
  void NoteError(const Error& err) {
    if (IsConnectionLost(err)) broken_ = true;
  }
  void MarkBroken() { broken_ = true; }
  // False when the server has closed its end (checked without a round trip).
  bool LooksAlive() const;

  std::chrono::steady_clock::time_point idleSince;

 private:
  void CloseStatements();
  MYSQL* my_;
  std::unordered_map<int, MYSQL_STMT*> stmts_;
  bool broken_ = false;
};

}  // namespace jorv::db
