/*
 * Handles the HTTP requests that make and delete assignments. Both handlers read the JSON body
 * first, then look up the pod, then call the pod layer, and a step that fails ends the request.
 * Success is answered with status 200.
 */
#include "control-agent/api/assignment_handlers.h"

#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/shares/assignment.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

using internal::PodOf;
using internal::RespondError;

struct AssignmentReq {
  int64_t volId = 0, paId = 0;
  bool dryRun = false;
};

// False once the reply is written.
bool ReadAssignmentReq(http::Request& r, http::Response& w, AssignmentReq& req, bool withDryRun) {
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) {
    RespondError(w, 400, "json decoding failed");
    return false;
  }
  // A null body leaves no record to validate.
  if (body->IsNull()) {
    RespondError(w, 400, "function only accepts structs; got invalid");
    return false;
  }
  // Reading stops at the first field that fails, keeping its error. DeleteAssignment passes
  // withDryRun as false, so dry_run is not read there.
  Error e = body->Int("volume_id", req.volId);
  if (!e) e = body->Int("proxy_agent_id", req.paId);
  if (!e && withDryRun) e = body->Bool("dry_run", req.dryRun);
  if (e) {
    RespondError(w, 400, "json decoding failed");
    return false;
  }
  return true;
}

}  // namespace

void MakeAssignment(http::Request& r, http::Response& w) {
  AssignmentReq req;
  if (!ReadAssignmentReq(r, w, req, true)) return;
  auto p = PodOf(r, w);
  if (!p) return;
  if (Error err = pod::MakeAssignment(*p, &r.ctx, req.volId, req.paId, req.dryRun)) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

void DeleteAssignment(http::Request& r, http::Response& w) {
  AssignmentReq req;
  if (!ReadAssignmentReq(r, w, req, false)) return;
  auto p = PodOf(r, w);
  if (!p) return;
  Error err;
  // The volume id takes precedence: with volume_id 5 and proxy_agent_id 7, only the deletion by
  // volume runs. With neither above zero, no deletion is called and the reply is still 200.
  if (req.volId > 0)
    err = pod::DeleteAssignment(*p, &r.ctx, req.volId, true);
  else if (req.paId > 0)
    err = pod::DeleteAssignmentByProxyId(*p, &r.ctx, req.paId);
  if (err) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
