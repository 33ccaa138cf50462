/*
 * Builds the one shared value of each error kind that the store's code returns.
 */
#include "mount-agent/db/errors.h"

namespace jorv::mountagent::db {

// A namespace-scope const is local to its file by default; the header's extern declarations, seen
// first, give these external linkage.
const Error ErrNotFound = Error::Make<NotFoundError>();
const Error ErrDbNotSupport = Error::Make<DbNotSupportError>();
const Error ErrInvalidTxn = Error::Make<InvalidTxnError>();
const Error ErrInvalidStmt = Error::Make<InvalidStmtError>();
const Error ErrInvalidData = Error::Make<InvalidDataError>();
const Error ErrDuplicateKey = Error::Make<DuplicateKeyError>();

}  // namespace jorv::mountagent::db
