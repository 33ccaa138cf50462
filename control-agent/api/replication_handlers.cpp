/*
 * Answers the HTTP requests for volume groups and replication relationships. Each handler takes
 * the account's pod from PodOf, calls a pod operation or a look-up in the pod's maps, and turns
 * the outcome into a status and a JSON reply; without a pod it simply returns. Handlers with a
 * body decode it first, so a malformed one is refused before a pod is looked for. The helpers at
 * the top keep the replies alike: lists are arrays, created records are sent as copies and
 * deletions answer with null.
 */
#include "control-agent/api/replication_handlers.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "control-agent/api/body.h"
#include "control-agent/api/handlers_internal.h"
#include "control-agent/api/pool_handlers.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/relationship_ops.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/replication/volume_group_ops.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/respond.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::api {

namespace {

using Json = nlohmann::ordered_json;
using internal::PodOf;
using internal::RespondError;

// Takes the place of max_parallel_volumes when the request leaves it out or sends 0.
constexpr int32_t kDefaultMaxParallelVolumes = 60;

template <class T>
Json ListOf(const std::vector<std::shared_ptr<T>>& records) {
  // Starting from an array makes an empty list come out as [] and not as null. The records are
  // dereferenced unchecked, so the vector must hold no null pointers.
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json(*r));
  return out;
}

// The create pattern: the record's copy with 200 or 201 (null without one),
// else the error.
template <class T>
void RespondCreated(http::Response& w, const std::shared_ptr<T>& made, const Error& err) {
  // The status comes from the error even on success, so an error value that translates to 200 or
  // 201 still counts as a created record.
  const int status = errors::TranslateCodeToHTTPStatus(err);
  if (status != 200 && status != 201) return RespondError(w, err);
  if (!made) return util::RespondWithJSON(w, status, nullptr);
  util::RespondWithJSON(w, status, Json(*made->DeepCopy()));
}

void RespondDeleted(http::Response& w, const Error& err) {
  if (err) return RespondError(w, err);
  util::RespondWithJSON(w, 200, nullptr);
}

std::shared_ptr<pod::Volume> CachedVolume(pod::Pod& p, int64_t id) {
  // Null stands for three cases the caller cannot tell apart: the pod has no volume map, the
  // look-up failed, or the id is not in the map.
  if (!p.VolumesHM2) return nullptr;
  auto v = p.VolumesHM2->TimeoutGet(id);
  return v.ok() && v->has_value() ? **v : nullptr;
}

std::shared_ptr<pod::Relationship> CachedRelationship(pod::Pod& p, int64_t id) {
  if (!p.RelationHM2) return nullptr;
  auto r = p.RelationHM2->TimeoutGet(id);
  return r.ok() && r->has_value() ? **r : nullptr;
}

}  // namespace

void CreateVolumeGroupHandler(http::Request& r, http::Response& w) {
  auto vg = std::make_shared<pod::VolumeGroup>();
  // Read as 64 bits so that a value too large for the 32-bit field reaches the range check:
  // 2147483648 is refused there instead of being cut down by the cast.
  int64_t maxVolumes = 0;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  // The list is built in full before the loop starts, so all the fields are read, and the first
  // error in this order is the one reported.
  for (Error e : {body->Text("volume_group_type", vg->Type), body->Int("partner_id", vg->PartnerId),
                  body->Text("name", vg->Name), body->Int("pool_id", vg->PoolID),
                  body->Int("remote_pool_id", vg->RemotePoolId), body->Int("max_parallel_volumes", maxVolumes)})
    if (e) return internal::RespondDecodeError(w, e);
  // The name becomes part of the storage rule's name; the count its
  // MAXSESSION.
  Validator v;
  v.Required("name", vg->Name).Length("name", vg->Name, 1, 256);
  v.Range("max_parallel_volumes", maxVolumes, 0, std::numeric_limits<int32_t>::max());
  if (!v.ok()) return RespondError(w, 400, v.Text());
  vg->MaxVolumes = maxVolumes == 0 ? kDefaultMaxParallelVolumes : static_cast<int32_t>(maxVolumes);
  auto p = PodOf(r, w);
  if (!p) return;
  auto [made, err] = pod::CreateVolumeGroup(*p, &r.ctx, vg);
  RespondCreated(w, made, err);
}

void GetVolumeGroupsHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const int64_t id = PoolIDOf(r.PathParam("id"));
  auto groups = pod::GetVolumeGroups(*p, id);
  // Id 0 asks for the whole list, and an empty list is still a 200. With any other id, no match is
  // a 404.
  if (id == 0) return util::RespondWithJSON(w, 200, ListOf(groups));
  if (groups.empty()) return util::RespondWithJSON(w, 404, nullptr);
  util::RespondWithJSON(w, 200, Json(*groups.front()));
}

void DeleteVolumeGroupHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  RespondDeleted(w, pod::DeleteVolumeGroup(*p, &r.ctx, PoolIDOf(r.PathParam("id")), true));
}

void CreateRelationshipHandler(http::Request& r, http::Response& w) {
  auto rel = std::make_shared<pod::Relationship>();
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  for (Error e : {body->Int("volume_group_id", rel->VGId), body->Int("volume_id", rel->VolId),
                  body->Int("remote_volume_id", rel->RemoteVolId),
                  body->Int("last_success_snapshot_id", rel->LastSnapshot)})
    if (e) return internal::RespondDecodeError(w, e);
  // The volume in the path wins over volume_id in the body: with 5 in the path and 7 in the body,
  // the relationship is made for volume 5. The body's value must still decode.
  rel->VolId = PoolIDOf(r.PathParam("id"));
  auto p = PodOf(r, w);
  if (!p) return;
  auto [made, err] = pod::CreateRelationship(*p, &r.ctx, rel);
  RespondCreated(w, made, err);
}

void DeleteRelationshipByVolHandler(http::Request& r, http::Response& w) {
  std::string type;
  auto body = BodyFields::Read(r.body);
  if (!body.ok()) return internal::RespondDecodeError(w, body.error());
  if (Error e = body->Text("relationship_type", type)) return internal::RespondDecodeError(w, e);
  auto p = PodOf(r, w);
  if (!p) return;
  RespondDeleted(w, pod::DeleteRelationshipByVol(*p, &r.ctx, PoolIDOf(r.PathParam("id")), type));
}

void GetRelationshipsByVolHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const int64_t id = PoolIDOf(r.PathParam("id"));
  // Checked first so that an unknown volume gives 404, while a known one without relationships
  // gives 200 and an empty array.
  if (!CachedVolume(*p, id)) return util::RespondWithJSON(w, 404, nullptr);
  util::RespondWithJSON(w, 200, ListOf(pod::GetRelationshipsByVol(*p, id)));
}

void GetRelationshipsHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const int64_t id = PoolIDOf(r.PathParam("id"));
  // Zero and negative ids both list everything, unlike the volume group handler, where only 0
  // does.
  if (id <= 0) return util::RespondWithJSON(w, 200, ListOf(pod::GetRelationships(*p, 0)));
  // Looked up in the map because the id GetRelationships takes is that of a volume group, not of a
  // relationship.
  auto rel = CachedRelationship(*p, id);
  if (!rel) return util::RespondWithJSON(w, 404, nullptr);
  util::RespondWithJSON(w, 200, Json(*rel->DeepCopy()));
}

void DeleteRelationshipHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  RespondDeleted(w, pod::DeleteRelationship(*p, &r.ctx, PoolIDOf(r.PathParam("id")), false, true));
}

void GetVolumeGroupRelationshipsHandler(http::Request& r, http::Response& w) {
  auto p = PodOf(r, w);
  if (!p) return;
  const int64_t id = PoolIDOf(r.PathParam("id"));
  // Tells an unknown group, which gives 404, from a group that has no relationships yet, which
  // gives an empty array.
  if (!p->VGHM.Load(id)) return util::RespondWithJSON(w, 404, nullptr);
  util::RespondWithJSON(w, 200, ListOf(pod::GetRelationships(*p, id)));
}

}  // namespace jorv::controlagent::api
