/*
 * Converts the records to JSON text and back. EncodeRecord lets nlohmann pick the to_json overload
 * for the type and passes the value to Marshal; DecodeRecord parses the body, then hands it to the
 * matching FromJSON, which for a struct reads the members through a JsonIn and returns what done()
 * reports. The two directions spell their keys separately, so a key changed in to_json must be
 * changed in FromJSON too. The templates are defined here and not in the header, so a new record
 * also needs its instantiation at the end.
 */
#include "control-agent/util/records.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "control-agent/util/json_in.h"
#include "control-agent/util/json_text.h"

namespace jorv::controlagent::util {
namespace {

using Json = nlohmann::ordered_json;
using In = JsonIn;

Json timeJSON(const jorv::util::Time& t) { return t.FormatRFC3339Nano(); }

template <class T>
Json optJSON(const std::optional<T>& v) {
  // An absent value still writes its key, with null; both arms are Json so that the conditional
  // has one type.
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

void to_json(Json& j, const SysReq& r) {
  // A list made up of pairs that start with a string becomes a JSON object, and ordered_json keeps
  // the order written here, which is the order of the text.
  j = {{"init", r.Init}, {"cleanup", r.Cleanup}, {"syncup_time", timeJSON(r.Time)}, {"bound_path", r.BoundPath}};
}
// The results of the single reads are not looked at; done() alone reports a failure, so it must
// come last and be returned.
Error FromJSON(const Json& j, SysReq& r) {
  In in(j);
  in.b("init", r.Init);
  in.b("cleanup", r.Cleanup);
  in.time("syncup_time", r.Time);
  in.str("bound_path", r.BoundPath);
  return in.done();
}

void to_json(Json& j, const PoolReq& r) {
  j = {{"pool_id", optJSON(r.PoolId)},         {"pool_name", optJSON(r.PoolName)},
       {"domain_name", optJSON(r.DomainName)}, {"node_name", optJSON(r.NodeName)},
       {"node_pwd", optJSON(r.NodePass)},      {"node_id", optJSON(r.NodeId)}};
}
Error FromJSON(const Json& j, PoolReq& r) {
  In in(j);
  in.opt("pool_id", r.PoolId);
  in.opt("pool_name", r.PoolName);
  in.opt("domain_name", r.DomainName);
  in.opt("node_name", r.NodeName);
  in.opt("node_pwd", r.NodePass);
  in.opt("node_id", r.NodeId);
  return in.done();
}

void to_json(Json& j, const VolReq& r) {
  j = {{"volume_id", r.VolId},   {"volume_name", r.Name},         {"volume_type", r.Type},
       {"pool_id", r.PoolId},    {"snapshot_id", r.SnapID},       {"snapshot_kuvoid", r.SnapKuvoID},
       {"parent_volume_kuvoid", r.ParentKuvoID}};
}
// integer serves 64-bit and 32-bit members alike; the tests expect 2147483648 to be refused for
// the 32-bit snapshot_kuvoid.
Error FromJSON(const Json& j, VolReq& r) {
  In in(j);
  in.integer("volume_id", r.VolId);
  in.str("volume_name", r.Name);
  in.str("volume_type", r.Type);
  in.integer("pool_id", r.PoolId);
  in.integer("snapshot_id", r.SnapID);
  in.integer("snapshot_kuvoid", r.SnapKuvoID);
  in.integer("parent_volume_kuvoid", r.ParentKuvoID);
  return in.done();
}

void to_json(Json& j, const SnapReq& r) { j = {{"snapshot_id", r.ID}, {"snapshot_name", r.Name}}; }
Error FromJSON(const Json& j, SnapReq& r) {
  In in(j);
  in.integer("snapshot_id", r.ID);
  in.str("snapshot_name", r.Name);
  return in.done();
}

void to_json(Json& j, const SharedOptions& r) { j = {{"read_only", r.Readonly}, {"allowed_hosts", r.Hosts}}; }
Error FromJSON(const Json& j, SharedOptions& r) {
  In in(j);
  in.b("read_only", r.Readonly);
  in.strings("allowed_hosts", r.Hosts);
  return in.done();
}

void to_json(Json& j, const ShareReq& r) {
  // The nested object is written by the to_json of SharedOptions.
  j = {{"share_id", r.ShareId}, {"share_type", r.T}, {"share_options", Json(r.Options)}};
}
Error FromJSON(const Json& j, ShareReq& r) {
  In in(j);
  in.integer("share_id", r.ShareId);
  in.str("share_type", r.T);
  in.record("share_options", r.Options);
  return in.done();
}

void to_json(Json& j, const PoolCredUpdateVote& r) { j = {{"vote", r.Vote}}; }
Error FromJSON(const Json& j, PoolCredUpdateVote& r) {
  In in(j);
  in.b("vote", r.Vote);
  return in.done();
}

void to_json(Json& j, const TraceRecord& r) {
  j = {{"trace_classes", r.TraceClasses}, {"log_path", r.LogPath}, {"hux_identifier", r.Account},
       {"host_addr", r.Host},             {"type", r.Type}};
}
Error FromJSON(const Json& j, TraceRecord& r) {
  In in(j);
  in.str("trace_classes", r.TraceClasses);
  in.str("log_path", r.LogPath);
  in.str("hux_identifier", r.Account);
  in.str("host_addr", r.Host);
  in.str("type", r.Type);
  return in.done();
}

void to_json(Json& j, const VGReq& r) {
  j = {{"remote_pool_id", r.RemotePoolId}, {"node_name", r.NodeName}, {"server_name", r.ServerName}};
}
Error FromJSON(const Json& j, VGReq& r) {
  In in(j);
  in.integer("remote_pool_id", r.RemotePoolId);
  in.str("node_name", r.NodeName);
  in.str("server_name", r.ServerName);
  return in.done();
}

void to_json(Json& j, const UpdatePartner& r) { j = {{"api_key", r.APIKey}, {"api_secret", r.APISecret}}; }
Error FromJSON(const Json& j, UpdatePartner& r) {
  In in(j);
  in.str("api_key", r.APIKey);
  in.str("api_secret", r.APISecret);
  return in.done();
}

void to_json(Json& j, const RemoteCopy& r) { j = {{"id", r.ID}, {"repl_time", timeJSON(r.ReplTime)}}; }
Error FromJSON(const Json& j, RemoteCopy& r) {
  In in(j);
  in.integer("id", r.ID);
  in.time("repl_time", r.ReplTime);
  return in.done();
}

Error FromJSON(const Json& j, RemoteCopies& r) {
  if (!j.is_object()) return errors::Errorf("a JSON object is expected, not {}", j.type_name());
  // Filled aside and moved into r at the end, so a failure leaves r as it was.
  RemoteCopies got;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_null()) {
      // null keeps the name with a zero RemoteCopy: {"s":null} gives one entry with ID 0.
      got[it.key()] = {};
    } else if (auto e = FromJSON(it.value(), got[it.key()])) {
      // The key is the snapshot's name, which the inner error cannot know.
      return errors::Wrap(e, fmt::format("key \"{}\"", it.key()));
    }
  }
  r = std::move(got);
  return {};
}

template <class T>
std::string EncodeRecord(const T& r) {
  // Records hold no floating-point member: their text always encodes.
  return *Marshal(Json(r));
}

template <class T>
Result<T> DecodeRecord(std::string_view body) {
  // With exceptions turned off, malformed text, an empty body included, comes back as a discarded
  // value.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return errors::New("the body is not valid JSON");
  // Value-initialised, so members whose keys are missing stay zero; on an error this partly filled
  // record is dropped.
  T r{};
  if (auto err = FromJSON(j, r)) return err;
  return r;
}

#define JORV_RECORD(T)                              \
  template std::string EncodeRecord<T>(const T&);   \
  template Result<T> DecodeRecord<T>(std::string_view);
JORV_RECORD(SysReq)
JORV_RECORD(PoolReq)
JORV_RECORD(VolReq)
JORV_RECORD(SnapReq)
JORV_RECORD(SharedOptions)
JORV_RECORD(ShareReq)
JORV_RECORD(PoolCredUpdateVote)
JORV_RECORD(TraceRecord)
JORV_RECORD(VGReq)
JORV_RECORD(UpdatePartner)
JORV_RECORD(RemoteCopy)
#undef JORV_RECORD

template <>
std::string EncodeRecord<RemoteCopies>(const RemoteCopies& r) {
  // Starting from an object makes an empty map encode as {} and not as null.
  Json j = Json::object();
  for (const auto& [name, copy] : r) j[name] = Json(copy);
  return *Marshal(j);
}
// Only decoding is instantiated, since encoding has the specialisation above.
template Result<RemoteCopies> DecodeRecord<RemoteCopies>(std::string_view);

}  // namespace jorv::controlagent::util
