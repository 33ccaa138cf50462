/*
 * Turns the two snapshot routes into pod calls: each handler finds the pod with PodOf, which has
 * answered the request itself when it returns null, runs one pod operation and maps its error to
 * an HTTP reply. Creation checks the body first, so a malformed request never reaches the pod.
 */
#include "control-agent/api/snapshot_handlers.h"

#include <nlohmann/json.hpp>

#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/volumes/snapshot.h"
#include "control-agent/pod/volumes/snapshot_create.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

using internal::PodOf;
using internal::RespondError;

void CreateSnapshot(http::Request& r, http::Response& w) {
  std::string name;
  auto body = BodyFields::Read(r.body);
  // Text reports a value of the wrong type, such as 5; an absent name stays empty and is refused
  // by Required below.
  if (!body.ok() || body->Text("snapshot_name", name)) return RespondError(w, 400, "json decoding failed");
  Validator v;
  v.Required("snapshot_name", name).AlphaNumPlus("snapshot_name", name).Length("snapshot_name", name, 1, 256);
  if (!v.ok()) return RespondError(w, 400, v.Text());

  auto p = PodOf(r, w);
  if (!p) return;
  auto [snap, err] = pod::NewSnapshot(*p, &r.ctx, PoolIDOf(r.PathParam("id")), name);
  const int status = errors::TranslateCodeToHTTPStatus(err);
  // The status decides, not err: an error that translates to 201 is a success.
  if (status != 200 && status != 201) return RespondError(w, err);
  if (!snap) return util::RespondWithJSON(w, status, nullptr);
  util::RespondWithJSON(w, status, nlohmann::ordered_json(static_cast<const pod::SnapshotDPO&>(*snap->DeepCopy())));
}

void DeleteSnapshot(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  if (Error err = pod::DeleteSnapshot(*p, &r.ctx, PoolIDOf(r.PathParam("id")), true, false)) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
