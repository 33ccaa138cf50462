// The source's questions to the partner after a replication run: the id of
// the volume's copy there, and the snapshots that reached it since the last
// run seen. The partner is asked holding no lock (a call may take up to the
// partner time-out); what it answered is applied under the relationship's
// write chain, and the volume's list under the volume's write chain too.
#include "control-agent/pod/replication/relationship_refresh.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/replication/relationship.h"
#include "control-agent/pod/replication/relationship_ops.h"
#include "control-agent/pod/replication/repl_internal.h"
#include "control-agent/pod/replication/volume_group.h"
#include "control-agent/pod/volumes/volume.h"
#include "control-agent/util/translate_response.h"

namespace jorv::controlagent::pod {

namespace {

using Json = nlohmann::ordered_json;

std::string AccountOf(const Pod& pod) { return pod.PUser ? pod.PUser->Name : std::string(); }

// One GET to the partner with a JSON body, through its pinned leaf.
Result<http::ClientResponse> AskPartner(Pod& pod, const Partner& partner, const std::string& url, const Json& body,
                                        const std::vector<int>& tolerated) {
  std::string text;
  try {
    text = body.dump();
  } catch (const Json::exception& e) {
    return internal::ReplCoded(pod, fmt::format("Failed to encode the request to the partner: {}", e.what()),
                               errors::GRC_SYSTEM_ERROR, true);
  }
  auto pin = PartnerPin(pod, partner.RemoteAddr, partner.RemotePort);
  auto client = pin.ok() ? PartnerClient(*pin) : Result<http::Client>(pin.error());
  if (!client.ok())
    return internal::ReplCoded(pod, fmt::format("Failed to prepare the request to the partner: {}", client.error().Message()),
                               errors::GRC_INTERNAL_ERROR, true);
  Result<http::ClientResponse> reply = client->Do({"GET", url, {}, std::move(text)});
  if (Error e = util::TranslateResponse(reply, tolerated)) return e;
  return reply;
}

// The registered group and its partner, or code 6 with groupText naming the
// group.
Error GroupAndPartner(Pod& pod, int64_t vgid, const char* groupText, std::shared_ptr<VolumeGroup>& group,
                      std::shared_ptr<Partner>& partner) {
  auto g = pod.VGHM.Load(vgid);
  if (!g) return internal::ReplCoded(pod, fmt::format(fmt::runtime(groupText), vgid), errors::GRC_OBJECT_NOT_FOUND, true);
  group = *g;
  auto p = pod.PartnerHM.Load(group->PartnerId);
  if (!p)
    return internal::ReplCoded(pod, fmt::format("Partner {} not found", group->PartnerId), errors::GRC_OBJECT_NOT_FOUND, true);
  partner = *p;
  return {};
}

// The member named name of an object of whole numbers; 0 when missing.
Result<int64_t> RemoteIdIn(Pod& pod, const std::string& body, const std::string& name) {
  const Json j = Json::parse(body, nullptr, false);
  auto bad = [&](const std::string& why) {
    return internal::ReplCoded(pod, fmt::format("Failed to decode the partner's remote volume id reply: {}", why),
                               errors::GRC_SYSTEM_ERROR, true);
  };
  if (j.is_discarded()) return bad("not JSON");
  if (j.is_null()) return int64_t{0};
  if (!j.is_object()) return bad(fmt::format("a JSON object is expected, not {}", j.type_name()));
  int64_t id = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Json& v = it.value();
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX))
      return bad(fmt::format("key \"{}\" is no 64-bit id", it.key()));
    if (it.key() == name) id = v.get<int64_t>();
  }
  return id;
}

}  // namespace

bool AddLearntRemoteCopy(std::vector<RemoteCopy>& list, const RemoteCopy& copy) {
  bool changed = false;
  if (copy.RemoteId != 0) {
    const auto before = list.size();
    std::erase_if(list, [&](const RemoteCopy& c) { return c.RemoteAddr == copy.RemoteAddr && c.RemoteId == 0; });
    changed = list.size() != before;
  }
  for (const auto& c : list)
    if (c == copy) return changed;
  list.push_back(copy);
  return true;
}

Error Relationship::RefreshVolume() {
  std::shared_ptr<VolumeGroup> group;
  std::shared_ptr<Partner> partner;
  // The text as the system has always logged it.
  if (Error e = GroupAndPartner(*pod, VGId, "Volume gruop {} not found", group, partner)) return e;
  auto poolE = pod->PoolsHM.Load(group->PoolID);
  if (!poolE) return internal::ReplCoded(*pod, fmt::format("Pool {} not found", group->PoolID), errors::GRC_DEPENDENT_OBJECT_NOT_FOUND, true);
  const std::shared_ptr<PoolCredential> node = (*poolE)->PrimaryCredential;
  const std::string url = PartnerURL(partner->RemoteAddr, partner->RemotePort, "internal/volume", AccountOf(*pod));
  logs::LogDebug(logs::TrApi, pod->PodLog("Requesting target central control agent to send over remote volume id"),
                 {logs::String("url", url), logs::String("local volume", VolName)});
  auto reply = AskPartner(*pod, *partner, url, Json{{"volume_name", VolName}, {"node_name", node ? node->User : ""}}, {});
  if (!reply.ok()) return reply.error();
  auto remoteId = RemoteIdIn(*pod, reply->body, VolName);
  if (!remoteId.ok()) return remoteId.error();

  ReplChain held = ChainLockAndVerify();
  if (!held) return internal::ReplCoded(*pod, fmt::format("Failed to lock relationship {}", ID), errors::GRC_INTERNAL_ERROR, true);
  // The volume is locked before anything is written, so that a lock that
  // fails leaves row, record and list as they were.
  std::shared_ptr<Volume> vol = internal::CachedVolume(*pod, VolId);
  const bool volLocked = vol && vol->ChainLock(nullptr);
  if (vol && !volLocked)
    return internal::ReplCoded(*pod, fmt::format("Failed to lock volume {} for the remote volume id", VolId),
                               errors::GRC_INTERNAL_ERROR, true);
  internal::ScopeExit unlockVolume{[&] {
    if (volLocked) vol->UnChainLock(nullptr);
  }};
  auto written = pod->DbHandle->Exec(nullptr, db::WithSchema("update %s.relationships set remotevolid=? where id=?", pod->DbHandle->Schema),
                                     {*remoteId, ID});
  if (!written.ok()) return internal::DBErr(written.error());
  RemoteVolId = *remoteId;
  if (!vol) return internal::ReplCoded(*pod, fmt::format("Volume {} not found", VolId), errors::GRC_OBJECT_NOT_FOUND, true);
  const RemoteCopy copy{partner->RemoteAddr, RemoteVolId};
  ChangeRemoteCopies(*pod, VolId, [&](std::vector<RemoteCopy>& list) { return AddLearntRemoteCopy(list, copy); });
  return {};
}

Result<std::optional<util::RemoteCopies>> Relationship::RefreshRemoteSnapshotsForVolume() {
  using Out = std::optional<util::RemoteCopies>;
  int64_t remoteId = 0;
  jorv::util::Time since;
  {
    ReplChain held = RChainLock();
    if (!held) {
      std::shared_ptr<VolumeGroup> group;
      std::shared_ptr<Partner> partner;
      if (Error e = GroupAndPartner(*pod, VGId, "Volume group {} not found", group, partner)) return e;
      return internal::ReplCoded(*pod, fmt::format("Failed to lock relationship {}", ID), errors::GRC_INTERNAL_ERROR, true);
    }
    remoteId = RemoteVolId;
    // Until a run has been mapped, every replicated snapshot of the copy is
    // new to this relationship: the server's replication times have whole
    // seconds, so a run ending within the relationship's creation second
    // would never be mapped against its update time.
    if (LastSnapshot != 0) since = TimeUpdated;
  }
  if (remoteId == 0) {
    logs::LogDebug(logs::TrApi, pod->PodLog("Returned nil remote snapshot for remote volume, not created yet"),
                   {logs::Int("relationship id", ID), logs::Int("volume id", VolId)});
    return Out();
  }
  std::shared_ptr<VolumeGroup> group;
  std::shared_ptr<Partner> partner;
  if (Error e = GroupAndPartner(*pod, VGId, "Volume group {} not found", group, partner)) return e;
  const std::string url =
      PartnerURL(partner->RemoteAddr, partner->RemotePort, fmt::format("internal/volume/{}/snapshot", remoteId), AccountOf(*pod));
  logs::LogDebug(logs::TrApi, pod->PodLog("Requesting target central control agent to send over remote snapshots"),
                 {logs::String("url", url), logs::String("local volume", VolName)});
  auto reply = AskPartner(*pod, *partner, url, Json{{"last_repl_time", since.FormatRFC3339Nano()}}, {404});
  if (!reply.ok()) return reply.error();
  const Json j = Json::parse(reply->body, nullptr, false);
  if (j.is_discarded())
    return internal::ReplCoded(*pod, "Failed to decode the partner's remote snapshots: not JSON", errors::GRC_SYSTEM_ERROR, true);
  if (j.is_null()) return Out();
  util::RemoteCopies copies;
  if (Error e = util::FromJSON(j, copies))
    return internal::ReplCoded(*pod, fmt::format("Failed to decode the partner's remote snapshots: {}", e.Message()),
                               errors::GRC_SYSTEM_ERROR, true);
  return Out(std::move(copies));
}

}  // namespace jorv::controlagent::pod
