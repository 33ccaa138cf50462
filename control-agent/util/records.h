// The records of the proxy REST API, and of the primary's own and partner
// routes, with their JSON forms.
//
// Each record travels as a JSON object with exactly the keys noted beside
// its fields. Encoding writes every key; decoding takes a missing key or
// null as "keep the zero value" (absent for PoolReq's optional fields),
// ignores keys it does not know and refuses a value of the wrong type or
// range. Times are RFC 3339 text, with a fraction only when it is not zero.
// Validation of field contents is the receiving handler's.
//
// Value types; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "common/util/time.h"

namespace jorv::controlagent::util {

// POST proxy/system.
struct SysReq {
  bool Init = false;         // "init": take the proxy into service
  bool Cleanup = false;      // "cleanup": queue the clean-up of stale records
  jorv::util::Time Time;     // "syncup_time": the primary's synchronisation time
  std::string BoundPath;     // "bound_path": where the proxy binds volumes
};

// POST proxy/pool and PATCH proxy/pool/{id}; every field may be absent.
struct PoolReq {
  std::optional<int64_t> PoolId;         // "pool_id"
  std::optional<std::string> PoolName;   // "pool_name"
  std::optional<std::string> DomainName; // "domain_name"
  std::optional<std::string> NodeName;   // "node_name"
  std::optional<std::string> NodePass;   // "node_pwd": never logged
  std::optional<int64_t> NodeId;         // "node_id"
};

// POST proxy/volume.
struct VolReq {
  int64_t VolId = 0;         // "volume_id"
  std::string Name;          // "volume_name"
  std::string Type;          // "volume_type"
  int64_t PoolId = 0;        // "pool_id"
  int64_t SnapID = 0;        // "snapshot_id": source snapshot of a clone
  int32_t SnapKuvoID = 0;    // "snapshot_kuvoid"
  int32_t ParentKuvoID = 0;  // "parent_volume_kuvoid"
};

// POST proxy/volume/{id}/flush.
struct SnapReq {
  int64_t ID = 0;     // "snapshot_id"
  std::string Name;   // "snapshot_name"
};

// The options of a share (also stored with it).
struct SharedOptions {
  bool Readonly = false;           // "read_only"
  std::vector<std::string> Hosts;  // "allowed_hosts"
};

// POST proxy/volume/{id}/share.
struct ShareReq {
  int64_t ShareId = 0;    // "share_id"
  std::string T;          // "share_type"
  SharedOptions Options;  // "share_options"
};

// Reply of GET proxy/credentialvote.
struct PoolCredUpdateVote {
  bool Vote = false;  // "vote"
};

// One element of the replies of GET trace.
struct TraceRecord {
  std::string TraceClasses;  // "trace_classes"
  std::string LogPath;       // "log_path"
  std::string Account;       // "hux_identifier": "*" for the agent as a whole
  std::string Host;          // "host_addr"
  std::string Type;          // "type": "centra_ca", "proxy_ca" or "ma"
};

// The partner call POST internal/volumegroup.
struct VGReq {
  int64_t RemotePoolId = 0;  // "remote_pool_id"
  std::string NodeName;      // "node_name"
  std::string ServerName;    // "server_name"
};

// PUT partner/{id}; the secret is kept out of every log record.
struct UpdatePartner {
  std::string APIKey;     // "api_key"
  std::string APISecret;  // "api_secret"
};

// One snapshot of RemoteCopies.
struct RemoteCopy {
  int64_t ID = 0;              // "id"
  jorv::util::Time ReplTime;   // "repl_time"
};
// Reply of internal/volume/{id}/snapshot: by snapshot name.
using RemoteCopies = std::map<std::string, RemoteCopy>;

// Options of a volume deletion, from the query parameters "delete_shares"
// and "delete_relationships"; no JSON form.
struct ForceDelete {
  bool DelShares = false;
  bool DelRelationships = false;
};

void to_json(nlohmann::ordered_json& j, const SysReq& r);
void to_json(nlohmann::ordered_json& j, const PoolReq& r);
void to_json(nlohmann::ordered_json& j, const VolReq& r);
void to_json(nlohmann::ordered_json& j, const SnapReq& r);
void to_json(nlohmann::ordered_json& j, const SharedOptions& r);
void to_json(nlohmann::ordered_json& j, const ShareReq& r);
void to_json(nlohmann::ordered_json& j, const PoolCredUpdateVote& r);
void to_json(nlohmann::ordered_json& j, const TraceRecord& r);
void to_json(nlohmann::ordered_json& j, const VGReq& r);
void to_json(nlohmann::ordered_json& j, const UpdatePartner& r);
void to_json(nlohmann::ordered_json& j, const RemoteCopy& r);

// Reads a record from a JSON value; an error names the key at fault.
Error FromJSON(const nlohmann::ordered_json& j, SysReq& r);
Error FromJSON(const nlohmann::ordered_json& j, PoolReq& r);
Error FromJSON(const nlohmann::ordered_json& j, VolReq& r);
Error FromJSON(const nlohmann::ordered_json& j, SnapReq& r);
Error FromJSON(const nlohmann::ordered_json& j, SharedOptions& r);
Error FromJSON(const nlohmann::ordered_json& j, ShareReq& r);
Error FromJSON(const nlohmann::ordered_json& j, PoolCredUpdateVote& r);
Error FromJSON(const nlohmann::ordered_json& j, TraceRecord& r);
Error FromJSON(const nlohmann::ordered_json& j, VGReq& r);
Error FromJSON(const nlohmann::ordered_json& j, UpdatePartner& r);
Error FromJSON(const nlohmann::ordered_json& j, RemoteCopy& r);
Error FromJSON(const nlohmann::ordered_json& j, RemoteCopies& r);

// The compact JSON text of a record.
template <class T>
std::string EncodeRecord(const T& r);
template <>
std::string EncodeRecord<RemoteCopies>(const RemoteCopies& r);
// A record from a request or reply body.
template <class T>
Result<T> DecodeRecord(std::string_view body);

}  // namespace jorv::controlagent::util
