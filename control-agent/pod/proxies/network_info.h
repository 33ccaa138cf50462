// The host's network addresses as a pod lists them (Network), and the trace
// descriptions of the pod's proxy agents.
//
// Thread safety: RefreshNetworkInfo builds the new list apart and replaces
// Pod::Networks whole under Pod::NetworksMutex; NetworksOf copies it under
// the same lock, so a reader never sees a list being built.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/errors/errors.h"
#include "control-agent/util/records.h"

namespace jorv::controlagent::pod {

class Pod;

// One address of one network interface of the host.
struct Network {
  std::string ID;    // "ID": the hardware address, as MAC
  std::string Name;  // "name": the interface name
  std::string MAC;   // "hw_addr": lower-case hex pairs joined by ":", "" when none
  std::string IP;    // "ip_addrs": one address, without prefix length
  // "services": ["nfs4"] when NFS version 4 is registered, else null.
  std::optional<std::vector<std::string>> Services;
};

void to_json(nlohmann::ordered_json& j, const Network& n);

// Rebuilds the pod's Networks: one entry per address of every interface
// that is up, broadcasts and is no point-to-point link, in interface order
// and then address order. A failure to list interfaces or addresses comes
// back with code 2; the entries made before it form the new list.
Error RefreshNetworkInfo(Pod& pod);

// A copy of the pod's current list.
std::vector<std::shared_ptr<Network>> NetworksOf(const Pod& pod);

// The trace descriptions of the pod's proxy agents: what a live agent
// reports (account and host set to the pod's and the agent's), one record
// of type "proxy_ca" for any other.
std::vector<util::TraceRecord> CollectPATraceRecords(Pod& pod);

// The hardware address as lower-case hex pairs joined by ":".
std::string HardwareAddrText(const unsigned char* addr, size_t len);

}  // namespace jorv::controlagent::pod
