// Error values of the mount metadata store.
//
// ErrNotFound, ErrInvalidTxn, ErrInvalidStmt and ErrDuplicateKey are
// compared by identity: each is its own kind, tested with Is<>() or with the
// helpers below. Database failures reach callers as MysqlError, which carries
// the server's (or the client library's) error number.
#pragma once

#include <string>

#include "common/db/handle.h"
#include "common/db/mysql.h"
#include "common/errors/errors.h"

namespace jorv::mountagent::db {

class NotFoundError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "Key not found"; }
};
class DbNotSupportError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "DB driver type not supported."; }
};
class InvalidTxnError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "Invalid transaction token"; }
};
class InvalidStmtError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "Invalid statement token"; }
};
class InvalidDataError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "Invalid SQL data"; }
};
class DuplicateKeyError final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "Duplicate key"; }
};

// The shared values; returning them keeps identity comparisons cheap.
extern const Error ErrNotFound;
extern const Error ErrDbNotSupport;
extern const Error ErrInvalidTxn;
extern const Error ErrInvalidStmt;
extern const Error ErrInvalidData;
extern const Error ErrDuplicateKey;

inline bool IsNotFound(const Error& e) { return e.Is<NotFoundError>(); }

// A failure reported by MariaDB (numbers below 2000) or by Connector/C
// (2000 and up, e.g. a lost connection): the shared database error kind,
// with the shared tests of its numbers (common/db/mysql.h).
using MysqlError = ::jorv::db::MysqlError;
using ::jorv::db::ErrIsDeadlockOrTimeout;
using ::jorv::db::ErrIsNoRows;

}  // namespace jorv::mountagent::db
