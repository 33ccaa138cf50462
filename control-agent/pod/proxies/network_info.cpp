/*
 * Builds the pod's list of networks from the host's interfaces and gathers trace records from its
 * proxy agents. A refresh joins two system listings by interface name, filters the result and
 * swaps it into Networks under NetworksMutex, from which readers take copies. Trace collection is
 * separate: it walks the agents, asks the live ones and adds a fixed record for each of the
 * others.
 */
#include "control-agent/pod/proxies/network_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/util/nfs4.h"

namespace jorv::controlagent::pod {
namespace {

// Reads errno, so call it directly after the failed system call, before anything else can
// overwrite it.
Error SystemError(const std::string& what) {
  return errors::WithCode(errors::Errorf("{}: {}", what, std::strerror(errno)), errors::GRC_SYSTEM_ERROR, false);
}

// The text form of an address that parses back as one; none otherwise.
std::optional<std::string> AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (sa->sa_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
  else if (sa->sa_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  else return std::nullopt;
  if (!::inet_ntop(sa->sa_family, raw, buf, sizeof buf)) return std::nullopt;
  // Sized for an IPv6 address, 16 bytes, which also holds the 4 bytes of an IPv4 one.
  unsigned char back[sizeof(in6_addr)];
  if (::inet_pton(sa->sa_family, buf, back) != 1) return std::nullopt;
  return std::string(buf);
}

// An interface that the address listing does not mention keeps flags 0 and is later filtered out
// as not up.
struct Interface {
  std::string name;
  unsigned flags = 0;
  std::string mac;
  std::vector<std::string> addrs;  // in the order the host lists them
};

// Interfaces by index, the order the host numbers them.
Result<std::vector<Interface>> ListInterfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return SystemError("listing the network interfaces failed");
  std::vector<Interface> out;
  std::map<std::string, size_t> byName;
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    // Stores the position in out, not the host's index; a pointer would dangle once the vector
    // grows.
    byName[n->if_name] = out.size();
    Interface i;
    i.name = n->if_name;
    out.push_back(std::move(i));
  }
  ::if_freenameindex(names);

  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return SystemError("listing the interface addresses failed");
  // The list has one entry per address, so an interface recurs: eth0 with an IPv4 and an IPv6
  // address typically has three, one of them AF_PACKET with the hardware address.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    auto it = byName.find(a->ifa_name);
    // An interface that appeared between the two listings is left out.
    if (it == byName.end()) continue;
    Interface& i = out[it->second];
    // Set before the null check, because an entry without an address still carries the flags.
    i.flags = a->ifa_flags;
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.mac = HardwareAddrText(ll->sll_addr, ll->sll_halen);
    } else if (a->ifa_netmask) {  // only addresses with a network prefix
      if (auto text = AddressText(a->ifa_addr)) i.addrs.push_back(*text);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

// Bytes 02, 0a and ff give "02:0a:ff"; a length of zero gives an empty string.
std::string HardwareAddrText(const unsigned char* addr, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) {
    if (i) s += ':';
    s += fmt::format("{:02x}", addr[i]);
  }
  return s;
}

void to_json(nlohmann::ordered_json& j, const Network& n) {
  j = nlohmann::ordered_json{{"ID", n.ID}, {"name", n.Name}, {"hw_addr", n.MAC}, {"ip_addrs", n.IP}};
  // Services without a value becomes JSON null rather than an empty array.
  j["services"] = n.Services ? nlohmann::ordered_json(*n.Services) : nlohmann::ordered_json(nullptr);
}

// Queries the host without the mutex and replaces the whole list in one step, so readers see the
// old list or the new one, not a mix. If the listing fails, the list becomes empty and the error
// is returned.
Error RefreshNetworkInfo(Pod& pod) {
  logs::LogInfo(pod.PodLog("Refreshing network info..."));
  {
    std::lock_guard<std::mutex> l(pod.NetworksMutex);
    if (!pod.Networks.empty()) logs::LogInfo(pod.PodLog("Removing all old network interfaces"));
  }
  std::vector<std::shared_ptr<Network>> fresh;
  Result<std::vector<Interface>> ifaces = ListInterfaces();
  Error err = ifaces.error();
  if (ifaces.ok()) {
    for (const Interface& i : *ifaces) {
      // Loopback normally drops out here, as it lacks the broadcast flag on Linux.
      const bool kept = (i.flags & IFF_UP) && (i.flags & IFF_BROADCAST) && !(i.flags & IFF_POINTOPOINT);
      if (!kept) continue;
      // One Network per address: two addresses on one interface give two entries with the same ID,
      // and an interface with none gives no entry.
      for (const std::string& ip : i.addrs) {
        auto n = std::make_shared<Network>();
        n->ID = i.mac;
        n->Name = i.name;
        n->MAC = i.mac;
        n->IP = ip;
        if (util::IsNFS4Ready()) {
          n->Services = std::vector<std::string>{"nfs4"};
          logs::LogInfo("NFSv4 is ready for use", {logs::String("ip", ip)});
        }
        fresh.push_back(std::move(n));
      }
    }
  }
  std::lock_guard<std::mutex> l(pod.NetworksMutex);
  pod.Networks = std::move(fresh);
  return err;
}

// Copies the pointers under the lock, so the caller's Networks stay alive after a refresh replaces
// the list, but the objects themselves are shared.
std::vector<std::shared_ptr<Network>> NetworksOf(const Pod& pod) {
  std::lock_guard<std::mutex> l(pod.NetworksMutex);
  return pod.Networks;
}

std::vector<util::TraceRecord> CollectPATraceRecords(Pod& pod) {
  std::vector<util::TraceRecord> out;
  const std::string account = pod.PUser ? pod.PUser->Name : std::string();
  pod.ProxyAgentsHM.Range([&](const int64_t&, const std::shared_ptr<ProxyAgent>& pa) {
    if (!pa) return true;
    // The agent's read lock stays held through its REST call.
    std::shared_lock<std::shared_mutex> l(pa->rwMutex);
    if (pa->GetStatus() == kProxyAlive) {
      // With no collector set, a live agent adds nothing.
      if (const auto& collect = ProxyAgentOps().CollectTraces) {
        // Taken by value, so that Account and Host can be overwritten with what the pod knows.
        for (util::TraceRecord r : collect(*pa)) {
          r.Account = account;
          r.Host = pa->Addr;
          out.push_back(std::move(r));
        }
      }
    } else {
      // An agent that is not alive is not called; this record names its log path instead.
      out.push_back(util::TraceRecord{"all", pa->LogPath, account, pa->Addr, "proxy_ca"});
    }
    return true;
  });
  return out;
}

}  // namespace jorv::controlagent::pod
