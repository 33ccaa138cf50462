/*
 * Converts share records into reply JSON, into the options text of the table and back, and into
 * the proxy's request, and implements the share's end of the chain locks. EncodeSharedOptionsRaw
 * and DecodeSharedOptionsRaw form a pair and must agree on their keys. chainLock finds every
 * object it needs before it locks one and leaves the links with holds, where chainUnlock later
 * finds them by agent and mode.
 */
#include "control-agent/pod/shares/share.h"

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/resource_internal.h"
#include "control-agent/pod/core/time_text.h"
#include "control-agent/pod/pools/pool.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/pod/volumes/volume.h"
#include "hashmap/hashmap2.h"

namespace jorv::controlagent::pod {

// ordered_json keeps the keys in the order written here, where plain json would sort them.
void to_json(nlohmann::ordered_json& j, const ShareDPO& s) {
  j = nlohmann::ordered_json{{"id", s.ID},
                             {"name", s.Name},
                             {"vol_id", s.VolId},
                             {"share_type", s.Type},
                             {"shared_options", s.Options ? nlohmann::ordered_json(*s.Options) : nullptr},
                             {"time_created", ReplyTime(s.TimeCreated)},
                             {"time_updated", ReplyTime(s.TimeUpdated)}};
}

// Read-only options with hosts a and b become {"permission":"ro","allowed_hosts":["a","b"]}.
std::string EncodeSharedOptionsRaw(const util::SharedOptions& o) {
  return nlohmann::ordered_json{{"permission", o.Readonly ? "ro" : "rw"}, {"allowed_hosts", o.Hosts}}.dump();
}

// An absent or null key keeps the field's default, and the text "null" gives default options as a
// whole. A value of the wrong type is an error, and so is one non-string host in the list.
Result<util::SharedOptions> DecodeSharedOptionsRaw(const std::string& text) {
  auto fail = [](const std::string& why) {
    return errors::WithCode(errors::New("cannot decode the share options: " + why), errors::GRC_SYSTEM_ERROR, true);
  };
  // The false argument turns parse exceptions off; bad text comes back as a discarded value
  // instead of a throw.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("not JSON");
  if (j.is_null()) return util::SharedOptions{};
  if (!j.is_object()) return fail("not an object");
  util::SharedOptions o;
  if (auto p = j.find("permission"); p != j.end() && !p->is_null()) {
    if (!p->is_string()) return fail("permission is not a string");
    o.Readonly = p->get<std::string>() == "ro";
  }
  if (auto h = j.find("allowed_hosts"); h != j.end() && !h->is_null()) {
    if (!h->is_array()) return fail("allowed_hosts is not a list");
    for (const auto& e : *h) {
      if (!e.is_string()) return fail("allowed_hosts holds a value that is not a string");
      o.Hosts.push_back(e.get<std::string>());
    }
  }
  return o;
}

util::ShareReq Share::Request() const {
  util::ShareReq r;
  r.ShareId = ID;
  r.T = Type;
  if (Options) r.Options = *Options;
  return r;
}

// False means that nothing was locked, since each failing lookup returns before holds->Take.
bool Share::chainLock(ProxyAgent* agent, bool write) {
  if (!pod || !pod->VolumesHM2) return false;
  std::shared_ptr<Volume> vol;
  if (auto v = pod->VolumesHM2->TimeoutGet(VolId); v.ok() && v->has_value()) vol = **v;
  if (!vol) {
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Volume not found"), {logs::Int("id", VolId)});
    return false;
  }
  auto pool = pod->PoolsHM.Load(vol->PoolId);
  if (!pool || !*pool) {
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, "Pool not found"), {logs::Int("id", vol->PoolId)});
    return false;
  }
  std::vector<ChainLink> links = internal::PoolAgentLinks(pod, **pool, agent, "proxy agen is locked with read mutex",
                                                          "proxy agen is unlocked with read mutex");
  // The order of the links is the locking order: pool and agent links first, then the volume, then
  // the share. The volume gets no write flag, so only the share's own link follows write.
  links.emplace_back(vol->rwMutex);
  ChainLink own(rwMutex, write);
  // The trace keeps a raw pointer to this share and also reports the unlock, so the object must
  // outlive the hold.
  own.trace = [this, write](bool locked) {
    const char* msg = locked ? (write ? "share is locked with write mutex" : "share is locked with read mutex")
                             : (write ? "share is unlocked with write mutex" : "share is unlocked with read mutex");
    logs::LogDebug(logs::TrLock, internal::LabelOf(pod, msg), {logs::Int("id", ID)});
  };
  links.push_back(std::move(own));
  holds->Take(agent, std::move(links));
  return true;
}

void Share::chainUnlock(ProxyAgent* agent, bool write) {
  // The agent and mode must be those given to chainLock; without a matching hold this only logs.
  if (!holds->Release(agent, write))
    logs::LogErrorWithMsg(internal::LabelOf(pod, "Share chain released without a lock"), {logs::Int("id", ID)});
}

bool Share::IsDeleted() {
  // A live share needs a successful lookup that yields a record, so a missing cache or a failed
  // lookup also counts as deleted.
  if (pod && pod->SharesHM2)
    if (auto s = pod->SharesHM2->TimeoutGet(ID); s.ok() && s->has_value()) return false;
  logs::LogInfo(internal::LabelOf(pod, "share has already been deleted"), {logs::Int("share id", ID)});
  return true;
}

}  // namespace jorv::controlagent::pod
