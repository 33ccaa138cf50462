// db-genpw: a new database password for the instance user, set in MariaDB
// through its `mysqladmin` and kept as "dbpw" in the primary's store.
//
// The store is edited only under its lock (control-agent/pod/store_lock.h),
// so a running agent refuses the command. The new password is written to the
// store (sealed) before MariaDB takes it; when MariaDB refuses, the store's
// previous entry is put back, so store and database never disagree after a
// failure that the command saw. The password reaches `mysqladmin` on its
// standard input only: never its command line, environment or a log.
//
// Thread safety: runs once, on the main thread, in a process of its own.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::service {

// The generated password's length. mysqladmin's password prompt keeps only
// the first 79 characters it reads, so a longer password would be cut there
// and MariaDB would hold another password than the store.
inline constexpr int kDBPasswordLength = 79;

// Runs db-genpw with the settings of the command line; every failure is
// logged and returned.
Error GenerateDBPassword();

// Sets password in MariaDB and in the store; the error says which step failed.
Error setDBPassword(const std::string& password);

}  // namespace jorv::service
