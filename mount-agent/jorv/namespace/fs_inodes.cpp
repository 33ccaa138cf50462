// Megablock lists of server objects and their stored extended attributes.
#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/object_meta_ops.h"
#include "api/retrieve.h"
#include "common/logs/logs.h"
#include "fuse/errno.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/namespace/namespace.h"
#include "mount-agent/jorv/namespace/snap_mount.h"
#include "security/sec/base64.h"

namespace jorv::mountagent::jorv {

namespace {
// Reads of a megablock list that uploads finishing meanwhile may send round
// again before it gives up.
constexpr int kMbListAttempts = 8;
}  // namespace

Result<std::string> encodeExtAttrMap(const std::map<std::string, std::string>& attrs) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : attrs) j[name] = sec::Base64Encode(value);
  std::string text;
  try {
    text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return errors::Errorf("failed to encode extended attributes: {}", e.what());
  }
  // Only names can hold these; escaped as the stored form has them.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> decodeExtAttrMap(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("extended attributes are not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : j.items()) {
    if (!value.is_string()) return errors::Errorf("extended attribute {} is not a Base64 text", name);
    Result<std::string> bytes = sec::Base64Decode(value.get<std::string>());
    if (!bytes.ok()) return bytes.error();
    out.emplace(name, std::move(*bytes));
  }
  return out;
}

std::pair<std::shared_ptr<api::MbList>, Error> Namespace::queryMbForObjWithLock(const Context& ctx,
                                                                                api::Session* session, uint32_t fsID,
                                                                                int64_t snapID, uint64_t inodeID,
                                                                                uint64_t objID, bool needLock) {
  std::optional<sessionLease> lease;
  if (!session) {
    lease.emplace(*owner_.recordSessions(), owner_.recordContext());
    if (lease->borrowError()) return {nullptr, lease->borrowError()};
    session = &**lease;
  }
  auto fail = [&](Error e) -> std::pair<std::shared_ptr<api::MbList>, Error> {
    if (lease) lease->result(e);
    return {nullptr, e};
  };
  // A queued megablock whose upload ends while the server's list is read
  // is in neither the list nor the queue: the list is read again until
  // every megablock queued before it is still queued after it.
  const std::string tag = GetRegisteredLocation(lockUploadCacheMb_QueryMbForObj);
  for (int attempt = 1;; ++attempt) {
    db::Partial<std::vector<db::DbUploadInode>> before = dbHandle()->UploadCacheQueryMbListForInode(fsID, inodeID);
    if (before.err && !db::IsNotFound(before.err)) return fail(before.err);
    auto [list, err] = api::QueryMbForObj(*session, ctx, fsID, snapID, inodeID, objID);
    if (err) return fail(err);
    if (!list) list = std::make_shared<api::MbList>();
    if (mbListQueriedHook) mbListQueriedHook(inodeID);
    // A list whose upload-cache checks did not all succeed could name a
    // stale server copy of a queued megablock: it is never handed out.
    db::Partial<std::vector<db::DbUploadInode>> rows = dbHandle()->UploadCacheQueryMbListForInode(fsID, inodeID);
    if (rows.err && !db::IsNotFound(rows.err)) return fail(rows.err);
    std::set<int32_t> queued;
    for (const db::DbUploadInode& row : rows.value) {
      if (needLock && !lockUploadCacheMb(inodeID, row.MbSeq, tag)) return fail(ErrLockFailed);
      // Still queued: its server copy, if any, is stale.
      Result<db::DbUploadInode> again = dbHandle()->UploadCacheQueryByID(fsID, inodeID, row.MbSeq);
      if (needLock) unlockUploadCacheMb(inodeID, row.MbSeq);
      if (again.ok()) {
        list->Set(row.MbSeq, 0);
        queued.insert(row.MbSeq);
      } else if (!db::IsNotFound(again.error())) {
        return fail(again.error());
      }
    }
    const bool settled = std::all_of(before.value.begin(), before.value.end(),
                                     [&](const db::DbUploadInode& r) { return queued.contains(r.MbSeq); });
    if (settled) {
      if (lease) lease->result({});
      return {list, {}};
    }
    if (attempt == kMbListAttempts)
      return fail(
          errors::Errorf("megablocks of inode {} kept finishing their uploads while its list was read", inodeID));
  }
}

std::pair<std::shared_ptr<std::map<std::string, std::string>>, Error> Namespace::queryExtAttrFromMb(
    const Context& ctx, const api::Filespace& filesp, uint64_t inodeID, uint64_t mbID, uint32_t extAttrSize,
    bool qryServer) {
  if (!qryServer) {
    std::shared_ptr<SnapMount> mount = snapMountOf(filesp);
    if (!mount) return {nullptr, fuse::Errno(EIO)};
    Result<std::string> text = owner_.readCloneExtAttrs(mount->InodeID, inodeID, extAttrSize);
    if (!text.ok()) return {nullptr, text.error()};
    Result<std::map<std::string, std::string>> attrs = decodeExtAttrMap(*text);
    if (!attrs.ok()) return {nullptr, attrs.error()};
    return {std::make_shared<std::map<std::string, std::string>>(std::move(*attrs)), {}};
  }
  sessionLease s(*owner_.recordSessions(), owner_.recordContext());
  if (s.borrowError()) return {nullptr, s.borrowError()};
  api::StrivelClient::Credential cred = owner_.recordClient()->ReadCredential();
  owner_.recordClient()->CompleteCredentialUse();
  api::Object obj;
  obj.ObjectName = {"/jorv", std::to_string(inodeID)};
  obj.Filespace = filesp;
  obj.User = cred.node;
  obj.Size = extAttrSize;
  obj.ObjectID = mbID;
  std::string buf;
  buf.reserve(extAttrSize);
  Error err = api::RetrieveByObjID(*s, ctx, obj, mbID, true, [&buf](api::ByteView b) -> Error {
    buf.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  if (err) return {nullptr, s.result(err)};
  Result<std::map<std::string, std::string>> attrs = decodeExtAttrMap(buf);
  if (!attrs.ok()) return {nullptr, attrs.error()};
  return {std::make_shared<std::map<std::string, std::string>>(std::move(*attrs)), {}};
}

}  // namespace jorv::mountagent::jorv
