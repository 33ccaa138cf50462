/*
 * Answers the share routes by checking the request, finding the caller's pod and handing the work
 * to that pod's share operations or share cache. Each handler returns at once when PodOf, which is
 * given the response, finds no pod. CreateShare checks the body before it looks for the pod, so a
 * bad body is answered 400 first. Replies carry the ShareDPO part of a share, or null where there
 * is none.
 */
#include "control-agent/api/share_handlers.h"

#include <nlohmann/json.hpp>

#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/shares/share.h"
#include "control-agent/pod/shares/share_cache.h"
#include "control-agent/pod/shares/share_ops.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/respond.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;
using internal::RespondError;

constexpr const char* kDecodingFailed = "json decoding failed";

// Gives null alike for a pod without a share cache, a failed lookup and an unknown id, so the
// callers answer 404 in all three cases.
std::shared_ptr<pod::Share> CachedShare(pod::Pod& p, int64_t id) {
  if (!p.SharesHM2) return nullptr;
  auto s = p.SharesHM2->TimeoutGet(id);
  return s.ok() && s->has_value() ? **s : nullptr;
}

void RespondShare(http::Response& w, int status, const std::shared_ptr<pod::Share>& s) {
  if (!s) return util::RespondWithJSON(w, status, nullptr);
  util::RespondWithJSON(w, status, Json(static_cast<const pod::ShareDPO&>(*s)));
}

}  // namespace

void CreateShare(http::Request& r, http::Response& w) {
  std::string type;
  util::SharedOptions options;
  std::optional<std::vector<std::string>> hosts;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return RespondError(w, 400, kDecodingFailed);
  auto opts = body->Object("share_options");
  if (!opts.ok()) return RespondError(w, 400, kDecodingFailed);
  // All three fields are read before the loop looks at the errors; any one of them gives the same
  // text.
  for (Error e : {body->Text("share_type", type), opts->Bool("read_only", options.Readonly), opts->TextList("allowed_hosts", hosts)})
    if (e) return RespondError(w, 400, kDecodingFailed);
  Validator v;
  v.Required("share_type", type).In("share_type", type, {"nfs4", "mockup"});
  // A missing list counts as empty. The return below is what makes it right to use *hosts
  // afterwards.
  v.RequiredList("Options.allowed_hosts", hosts ? hosts->size() : 0);
  if (!v.ok()) return RespondError(w, 400, v.Text());
  // Every entry is tested; the last one that fails is named.
  const std::string* bad = nullptr;
  for (const auto& h : *hosts)
    if (!IsHost(h)) bad = &h;
  if (bad) return RespondError(w, 400, *bad + " is not valid host name or ip addr");
  options.Hosts = std::move(*hosts);

  auto p = PodOf(r, w);
  if (!p) return;
  auto [share, err] = pod::NewShare(*p, &r.ctx, PoolIDOf(r.PathParam("id")), type, options);
  const int status = errors::TranslateCodeToHTTPStatus(err);
  // 201 is let through although it comes as an error value: the share exists or is being made. In
  // the second case share is null and the body is null.
  if (status != 200 && status != 201) return RespondError(w, err);
  RespondShare(w, status, share);
}

void DeleteShareForVol(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  // The volume's id is given and the share id is 0; DeleteShare for a share id passes them the
  // other way round.
  if (Error err = pod::DeleteShare(*p, &r.ctx, PoolIDOf(r.PathParam("id")), 0, true, false)) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

void ListShareForVol(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  std::shared_ptr<pod::Volume> v;
  if (p->VolumesHM2)
    if (auto got = p->VolumesHM2->TimeoutGet(PoolIDOf(r.PathParam("id"))); got.ok() && got->has_value()) v = **got;
  if (!v) return RespondError(w, 404, "volume not found");
  // The copy reads the share id under the volume's read chain.
  const int64_t shareId = v->DeepCopy()->ShareId;
  // A volume without a share has id 0 and skips the cache.
  auto s = shareId > 0 ? CachedShare(*p, shareId) : nullptr;
  RespondShare(w, s ? 200 : 404, s);
}

void ListShares(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  Json out = Json::array();
  for (const auto& s : pod::ReturnShares(*p)) out.push_back(Json(static_cast<const pod::ShareDPO&>(*s)));
  util::RespondWithJSON(w, 200, out);
}

void GetShare(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  auto s = CachedShare(*p, PoolIDOf(r.PathParam("id")));
  RespondShare(w, s ? 200 : 404, s);
}

void DeleteShare(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  if (Error err = pod::DeleteShare(*p, &r.ctx, 0, PoolIDOf(r.PathParam("id")), true, false)) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
