// Helpers shared by the files of the inode table.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/objects.h"
#include "api/session_pool.h"
#include "fuse/fuseops/ops.h"
#include "mount-agent/db/records.h"
#include "mount-agent/jorv/namespace/inode.h"

namespace jorv::mountagent::jorv {

inline db::Time toDbTime(fuse::fuseops::Time t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t);
}
inline fuse::fuseops::Time fromDbTime(db::Time t) {
  return std::chrono::time_point_cast<fuse::fuseops::Time::duration>(t);
}
inline fuse::fuseops::Time fromObjTime(const api::ObjTime& t) {
  return t.IsZero() ? fuse::fuseops::Time{} : t.utc.ToSys();
}

// A mode as the kernel is given it: the kind from isDir, only the permission
// bits from the server's (or the store's) value.
inline fuse::fuseops::FileMode objectMode(bool isDir, uint32_t mode) {
  return (isDir ? fuse::fuseops::ModeDir : 0) | (mode & fuse::fuseops::ModePerm);
}

// The object name as it would be shown; "//" is read as "/".
inline std::string objectHL(std::string_view hl) { return hl == "//" ? std::string("/") : std::string(hl); }

std::string withoutSlashes(std::string_view name);

// The directory-entry name of a server name: every "/" removed; none (and a
// warning naming `what`) for a name that cannot be an entry: empty, "." or
// "..", holding a NUL, or longer than 255 bytes.
std::optional<std::string> entryName(std::string_view serverName, std::string_view what);

// The attributes of a server object, owned by the agent's user and group.
fuse::fuseops::InodeAttributes objectAttributes(const api::StrivelObjectInfo& info, bool isDir);

// Extended attributes in their stored form: one JSON object, names in
// byte order, values in standard Base64, no white space, <, > and & escaped.
// The megablock holding the last byte of a file of size s (0 when empty).
inline int32_t lastMbSeq(uint64_t s, uint64_t mbSize) {
  if (s == 0) return 0;
  uint64_t q = s / mbSize;
  if (s % mbSize == 0) --q;
  return static_cast<int32_t>(q);
}

Result<std::string> encodeExtAttrMap(const std::map<std::string, std::string>& attrs);
Result<std::map<std::string, std::string>> decodeExtAttrMap(std::string_view json);

// The store's inode-cache row of an inode.
db::DbCacheInode inodeCacheRow(const inodeInfo& n);

// A session of the pool, given back on the way out with the outcome set by
// `result` (a sound session goes back with none).
class sessionLease {
 public:
  sessionLease(api::SessionPool& pool, const Context& ctx) : pool_(pool), ctx_(ctx) {
    Result<api::SessionPtr> r = pool.Session(ctx);
    if (r.ok()) s_ = std::move(*r);
    else borrowErr_ = r.error();
  }
  ~sessionLease() {
    if (s_) pool_.RecycleWithErr(ctx_, std::move(s_), result_);
  }
  sessionLease(const sessionLease&) = delete;
  sessionLease& operator=(const sessionLease&) = delete;

  // The pool's error when no session was lent.
  const Error& borrowError() const { return borrowErr_; }
  api::Session& operator*() const { return *s_; }
  const Error& result(Error e) {
    result_ = std::move(e);
    return result_;
  }

 private:
  api::SessionPool& pool_;
  Context ctx_;
  api::SessionPtr s_;
  Error borrowErr_;
  Error result_;
};

// Marks the calling thread as running an inode job while it lives.
class inodeJobScope {
 public:
  inodeJobScope();
  ~inodeJobScope();
  inodeJobScope(const inodeJobScope&) = delete;
  inodeJobScope& operator=(const inodeJobScope&) = delete;
  static bool active();
};

inline uint32_t entryType(bool isDir) { return isDir ? fuse::fuseutil::DT_Directory : fuse::fuseutil::DT_File; }

}  // namespace jorv::mountagent::jorv
