// Helpers the volume-group and relationship files share.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/errors/errors.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod::internal {

// A replication command on the standard queue, commit and confirm set, the
// default time-out.
inline std::pair<kuvo::AdmResponse, Error> ReplExec(Pod& pod, std::string_view command,
                                                    const std::vector<uint16_t>& tolerated) {
  if (!pod.Admc)
    return {{}, errors::WithCode(errors::New(pod.PodLog("no administrator client")), errors::GRC_KUVO_INTERNAL_ERROR, true)};
  return pod.Admc->ExecSync(false, command, true, true, tolerated);
}

// The server answered that the object is not there (return code 11), as
// opposed to a failure that says nothing about it.
inline bool IsNotFound(const Error& e) {
  if (!e) return false;
  auto rc = e.As<kuvo::AdmRCError>();
  return rc && rc->ResultCode() == api::ADMCMDRC_ITEM_NOT_FOUND;
}

// Whether a SELECT's reply holds a row.
inline bool HasRow(const kuvo::AdmResponse& r) {
  if (!r.Res) return false;
  for (const auto& t : r.Res->Tables)
    if (!t.Rows.empty()) return true;
  return false;
}

// The pool's state checks of the replication operations, read without its
// lock: code 5 while unstaged or inconsistent.
inline Error ReplPoolState(Pod& pod, const Poolv1& pool, int64_t id) {
  if (pool.IsUnstaged())
    return errors::WithCode(errors::New(pod.PodLog(fmt::format("Pool {} unstaged", id))), errors::GRC_INTERNAL_ERROR, true);
  if (pool.IsInconsistent())
    return errors::WithCode(
        errors::New(pod.PodLog(fmt::format("Pool {} in inconsistent state. Reissue hardreset or restart central control "
                                           "agent to resolve the issue",
                                           id))),
        errors::GRC_INTERNAL_ERROR, true);
  return {};
}

// A coded error, logged where it is made; prefixed: with the pod's label.
inline Error ReplCoded(Pod& pod, const std::string& text, int64_t code, bool prefixed = false) {
  return errors::WithCode(errors::New(prefixed ? pod.PodLog(text) : text), code, true);
}

// The cached record (read through on a miss); none when absent or unread.
inline std::shared_ptr<Volume> CachedVolume(Pod& pod, int64_t id) {
  if (!pod.VolumesHM2) return nullptr;
  auto v = pod.VolumesHM2->TimeoutGet(id);
  return v.ok() && v->has_value() ? **v : nullptr;
}
inline std::shared_ptr<Relationship> CachedRelationship(Pod& pod, int64_t id) {
  if (!pod.RelationHM2) return nullptr;
  auto r = pod.RelationHM2->TimeoutGet(id);
  return r.ok() && r->has_value() ? **r : nullptr;
}

// The ids of a volume's relationships, taken out of its set.
inline std::vector<int64_t> RelationshipIds(const Volume& v) {
  std::vector<int64_t> ids;
  v.relationshipsHM->Range([&](const int64_t& id, const bool&) {
    ids.push_back(id);
    return true;
  });
  return ids;
}

inline std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Text inside a single-quoted literal of a server SELECT.
inline std::string SqlLiteral(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out;
}

}  // namespace jorv::controlagent::pod::internal
