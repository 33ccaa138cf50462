/*
 * Turns the partner REST requests into calls on the account's pod and their results into JSON
 * replies. Each handler reads its parameters, takes the pod with PodOf and calls the matching pod
 * function, which does the work with the partner; a failed check or a null pod ends the handler.
 * Create, update and delete also pass on the host value of the request context.
 */
#include "control-agent/api/partner_handlers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partner_create.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;
using internal::RespondError;


Json PartnerList(pod::Pod& p, int64_t id, const std::string& type) {
  // Starts as an array so that no match is answered with [] and not with null.
  Json out = Json::array();
  for (const auto& per : pod::GetPartners(p, id, type)) out.push_back(Json(*per));
  return out;
}

std::string Upper(std::string s) {
  // toupper is undefined for a negative char, hence the cast.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

void CreatePartnerHandler(http::Request& r, http::Response& w) {
  const std::string type = r.QueryValue("partner_type");
  if (type != pod::kPartnerTypeJorv) return RespondError(w, 400, "Unknown partner type specified");
  auto per = std::make_shared<pod::Partner>();
  per->Type = type;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  // The list is built before the loop starts, so all five fields are read and the first error in
  // list order is answered.
  for (Error e : {body->Text("partner_type", per->Type), body->Text("remote_addr", per->RemoteAddr),
                  body->Int("remote_port", per->RemotePort), body->Text("api_key", per->APIKey),
                  body->Text("api_secret", per->APISecret)})
    if (e) return internal::RespondDecodeError(w, e);
  // Where the partner is reached and what its certificate file is named by.
  std::vector<std::string> faults;
  if (!per->RemoteAddr.empty() && !IsHost(per->RemoteAddr))
    faults.push_back(fmt::format("remote_addr: {} does not validate as host", per->RemoteAddr));
  if (per->RemotePort < 1 || per->RemotePort > 65535)
    faults.push_back(per->RemotePort == 0 ? std::string("remote_port: non zero value required")
                                          : fmt::format("remote_port: {} does not validate as port", per->RemotePort));
  if (per->RemoteAddr.empty()) faults.push_back("remote_addr: non zero value required");
  if (!faults.empty()) {
    // Sorted so that the text does not depend on the order of the checks: an empty address with
    // port 0 gives "remote_addr: non zero value required;remote_port: non zero value required",
    // though the port's fault was pushed first.
    std::sort(faults.begin(), faults.end());
    return RespondError(w, 400, fmt::format("{}", fmt::join(faults, ";")));
  }
  auto p = PodOf(r, w);
  if (!p) return;
  auto [made, err] = pod::CreatePartner(*p, &r.ctx, per, RequestValue(r, kCtxHost));
  // The status decides, not err: an err that translates to 201 is no failure. It comes with the
  // partner already registered for the address and port, or with none while another creation for
  // the address runs, which is answered with null.
  const int status = errors::TranslateCodeToHTTPStatus(err);
  if (status != 200 && status != 201) return RespondError(w, err);
  if (!made) return util::RespondWithJSON(w, status, nullptr);
  util::RespondWithJSON(w, status, Json(*made->DeepCopy()));
}

void GetPartnersHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const std::string type = r.QueryValue("partner_type");
  const int64_t id = PoolIDOf(r.PathParam("id"));
  // Id 0 stands for no usable id, so partner/abc is answered with the list, still filtered by
  // type.
  if (id == 0) return util::RespondWithJSON(w, 200, PartnerList(*p, 0, type));
  auto one = pod::GetPartners(*p, id, type);
  if (one.empty()) return util::RespondWithJSON(w, 404, nullptr);
  util::RespondWithJSON(w, 200, Json(*one.front()));
}

void UpdatePartnerHandler(http::Request& r, http::Response& w) {
  const int64_t id = PoolIDOf(r.PathParam("id"));
  // Parsed a second time, without exceptions, only to find the literal null; malformed text gives
  // a discarded value, for which is_null() is false.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  if (j.is_null()) return RespondError(w, 400, "function only accepts structs; got ptr");
  util::UpdatePartner upd;
  for (Error e : {body->Text("api_key", upd.APIKey), body->Text("api_secret", upd.APISecret)})
    if (e) return internal::RespondDecodeError(w, e);
  Validator v;
  v.Required("api_key", upd.APIKey).Required("api_secret", upd.APISecret);
  if (!v.ok()) return RespondError(w, 400, v.Text());
  auto p = PodOf(r, w);
  if (!p) return;
  if (Error err = pod::UpdatePartner(*p, &r.ctx, upd, id, RequestValue(r, kCtxHost))) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

void DeletePartnerHandler(http::Request& r, http::Response& w) {
  const int64_t id = PoolIDOf(r.PathParam("id"));
  const std::string force = Upper(r.QueryValue("force"));
  auto p = PodOf(r, w);
  if (!p) return;
  // Only yes and y, in any case, force the deletion; true or 1 do not.
  if (Error err = pod::DeletePartner(*p, &r.ctx, id, force == "YES" || force == "Y", RequestValue(r, kCtxHost)))
    return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
