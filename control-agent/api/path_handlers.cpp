/*
 * Answers listing and deletion of a path in a volume with one routine, which looks up the pod, the
 * volume and its proxy agent in that order and stops with an error reply at the first one that is
 * missing. The path check comes last before the forward and works on the text alone, by counting
 * how deep the segments lead.
 */
#include "control-agent/api/path_handlers.h"

#include <fmt/format.h>

#include "control-agent/api/handlers_internal.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/server_values.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::api {

namespace {

using internal::PodOf;
using internal::RespondError;

void ManagePath(http::Request& r, http::Response& w) {
  auto id = util::ParseDecimal(r.PathParam("id"));
  if (!id.ok()) return RespondError(w, 500, id.error().Message());
  auto p = PodOf(r, w);
  if (!p) return;
  std::shared_ptr<pod::Volume> vol;
  if (p->VolumesHM2)
    if (auto v = p->VolumesHM2->TimeoutGet(*id); v.ok() && v->has_value()) vol = **v;
  if (!vol) return RespondError(w, 404, fmt::format("no volume is found for id {}", *id));
  auto agent = p->ProxyAgentsHM.Load(vol->PAId);
  if (!agent)
    return RespondError(w, 406, fmt::format("no proxy agent is assigned to volume {} yet", *id));  // code 17
  const std::string path = r.QueryValue("path");
  if (!PathStaysInside(path)) return RespondError(w, 400, fmt::format("path {} leaves volume {}", path, *id));
  pod::proxies::PathRest(**agent, *id, r, w);
}

}  // namespace

// The depth must not drop below zero at any point, not just at the end: "a/../b" runs 1, 0, 1 and
// passes, while "../a" fails at its first segment. Empty segments count for nothing, so a leading
// or doubled slash changes nothing.
bool PathStaysInside(std::string_view path) {
  int depth = 0;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!seg.empty() && seg != ".") {
      ++depth;
    }
    i = j + 1;
  }
  return true;
}

void ListUnderPath(http::Request& r, http::Response& w) { ManagePath(r, w); }
void DeletePath(http::Request& r, http::Response& w) { ManagePath(r, w); }

}  // namespace jorv::controlagent::api
