// SysInfo: the status record of an account pod, as the registry reports it
// and as a partner's record keeps the partner's.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/util/time.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::pod {

// The status record of an account pod. System holds the serialised fields
// of the pod's configuration; they appear at the top level of the JSON.
struct SysInfo {
  ::jorv::controlagent::pod::System System;
  int64_t NumProxies = 0;        // "num_proxies"
  std::string Kuvo;              // "kuvo_host"
  int64_t KuvoPort = 0;          // "kuvo_port"
  std::string KuvoServerName;    // "kuvo_servername"
  std::string KuvoServerGUID;    // "kuvo_guid"
  int64_t KuvoStatus = 0;        // "kuvo_status": 0 online
  std::string HuxIdentifier;     // "hux_identifier"
  std::string HuxAPIkey;         // "hux_api_key"
  jorv::util::Time StartTime;    // "start_time"
};

void to_json(nlohmann::ordered_json& j, const SysInfo& s);

}  // namespace jorv::controlagent::pod
