/*
 * Turns pool requests into calls on the pod that PodOf finds for the request; without a pod the
 * handler returns and writes nothing more. The handlers share one path: run the operation, pass
 * its error to RespondError, or else write JSON, with the pool and directory lists kept in the
 * order the pod returned them.
 */
#include "control-agent/api/pool_handlers.h"

#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/pools/pool_ops.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

using internal::PodOf;
using internal::RespondError;

int64_t PoolIDOf(std::string_view text) {
  // from_chars takes "-" but not "+"; one sign at most.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars stops at the first character that is no digit, so "7a" parses as 7 with the end
  // short of the text and becomes 0; a number too large for int64_t is reported through ec and
  // becomes 0 as well.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

void GetPools(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  auto pools = pod::ListPools(*p);
  if (!pools.ok()) return RespondError(w, pools.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& pool : *pools) out.push_back(*pool);
  util::RespondWithJSON(w, 200, out);
}

void GetPoolDirs(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  auto dirs = pod::ListPoolDirs(*p, PoolIDOf(r.PathParam("id")));
  if (!dirs.ok()) return RespondError(w, dirs.error());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : *dirs) out.push_back(d);
  util::RespondWithJSON(w, 200, out);
}

void UpdatePool(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  auto status = pod::AddPool(*p, PoolIDOf(r.PathParam("id")));
  if (!status.ok()) return RespondError(w, status.error());
  // The operation picks the success code itself: 200 when this call added the pool, 201 when it
  // was already added.
  util::RespondWithJSON(w, *status, nullptr);
}

void DeletePool(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const bool hardreset = pod::QueryFlagOn(r.QueryValue("hardreset"));
  if (Error err = pod::DeletePool(*p, PoolIDOf(r.PathParam("id")), hardreset)) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

}  // namespace jorv::controlagent::api
