/*
 * Turns replication-session requests into calls on the pod and its sessions, and answers in JSON.
 * Each handler first gets what it needs from the path, the body and the pod, and returns at the
 * first step that fails, that step having sent the reply. Create and cancel serialize a deep copy,
 * not the session itself.
 */
#include "control-agent/api/session_handlers.h"

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/replication/repl_session.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;

}  // namespace

void CreateReplSessionHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  auto repl = std::make_shared<pod::ReplSession>();
  repl->VGId = PoolIDOf(r.PathParam("id"));
  auto [made, err] = pod::CreateReplSession(*p, &r.ctx, repl);
  // The status decides, not whether err is set: 200 and 201 go on to the session reply, anything
  // else is reported as an error.
  const int status = errors::TranslateCodeToHTTPStatus(err);
  if (status != 200 && status != 201) return internal::RespondError(w, err);
  if (!made) return util::RespondWithJSON(w, status, nullptr);
  util::RespondWithJSON(w, status, Json(*made->DeepCopy()));
}

void GetReplSessionHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const int64_t id = PoolIDOf(r.PathParam("id"));
  auto sessions = pod::GetReplSession(*p, id);
  // An id of 0 or less asks for the whole list, where no sessions means 200 with []; an unknown
  // positive id gives 404.
  if (id <= 0) {
    Json out = Json::array();
    for (const auto& s : sessions) out.push_back(Json(*s));
    return util::RespondWithJSON(w, 200, out);
  }
  if (sessions.empty()) return util::RespondWithJSON(w, 404, nullptr);
  util::RespondWithJSON(w, 200, Json(*sessions.front()));
}

// Checks run from body to action to id to pod, so a wrong action is answered 400 even when the id
// is bad too.
void CancelReplSessionHandler(http::Request& r, http::Response& w) {
  std::string action;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  if (Error e = body->Text("action", action)) return internal::RespondDecodeError(w, e);
  if (action != "cancel") return internal::RespondError(w, 400, "Unsupported action");
  const int64_t id = PoolIDOf(r.PathParam("id"));
  if (id <= 0) return util::RespondWithJSON(w, 400, nullptr);
  auto p = PodOf(r, w);
  if (!p) return;
  auto s = p->ReplSessionHM.Load(id);
  if (!s) return util::RespondWithJSON(w, 404, nullptr);
  if (Error e = (*s)->CancelReplSession(&r.ctx, action)) return internal::RespondError(w, e);
  // Copied after the cancel call, so the reply is taken from the session as that call left it or
  // later.
  util::RespondWithJSON(w, 200, Json(*(*s)->DeepCopy()));
}

}  // namespace jorv::controlagent::api
