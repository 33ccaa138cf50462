/*
 * Writes an account pod's status record as one flat JSON object, the configuration keys first and
 * the status keys after them.
 */
#include "control-agent/pod/core/sys_info.h"

#include <nlohmann/json.hpp>

namespace jorv::controlagent::pod {

void to_json(nlohmann::ordered_json& j, const SysInfo& s) {
  // Must come first: it assigns the whole of j, so keys set before it would be lost.
  to_json(j, s.System);
  j["num_proxies"] = s.NumProxies;
  j["kuvo_host"] = s.Kuvo;
  j["kuvo_port"] = s.KuvoPort;
  j["kuvo_servername"] = s.KuvoServerName;
  j["kuvo_guid"] = s.KuvoServerGUID;
  j["kuvo_status"] = s.KuvoStatus;
  j["hux_identifier"] = s.HuxIdentifier;
  j["hux_api_key"] = s.HuxAPIkey;
  j["start_time"] = s.StartTime.FormatRFC3339Nano();
}

}  // namespace jorv::controlagent::pod
