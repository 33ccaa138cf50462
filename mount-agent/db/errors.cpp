#include "mount-agent/db/errors.h"

namespace jorv::mountagent::db {

const Error ErrNotFound = Error::Make<NotFoundError>();
const Error ErrDbNotSupport = Error::Make<DbNotSupportError>();
const Error ErrInvalidTxn = Error::Make<InvalidTxnError>();
const Error ErrInvalidStmt = Error::Make<InvalidStmtError>();
const Error ErrInvalidData = Error::Make<InvalidDataError>();
const Error ErrDuplicateKey = Error::Make<DuplicateKeyError>();

namespace {
const MysqlError* Direct(const Error& err) { return dynamic_cast<const MysqlError*>(err.get()); }
}  // namespace

bool ErrIsDeadlockOrTimeout(const Error& err) {
  const MysqlError* m = Direct(err);
  return m && (m->Number() == 1205 || m->Number() == 1213);
}

bool ErrIsNoRows(const Error& err) {
  const MysqlError* m = Direct(err);
  return m && m->Number() == 1329;
}

}  // namespace jorv::mountagent::db
