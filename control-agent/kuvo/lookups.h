// Facts a pod reads from the storage server through its administrator
// client: the server's identity, name and version, restart date, one node
// with its policy domain, and whether a domain writes to a pool. Each runs
// one query on the standard queue with commit and confirmation and the
// client's default time-out; failures come back as the client gives them
// (code 24), unless said otherwise.
//
// They return what the pod keeps (KuvoS fields, a node credential) and set
// nothing themselves.
//
// Thread safety: as KuvoAdmc; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::kuvo {

class KuvoAdmc;

// The server's MACHINE_GUID (of the last row); none when STATUS has no row.
Result<std::optional<std::string>> ExtractKuvoGUID(KuvoAdmc& admc);

struct KuvoNameAndVersion {
  std::string ServerName;
  std::string ServerV;  // "VERSION.RELEASE.LEVEL.SUBLEVEL", "0" for a value that is not text
};
// SERVER_NAME and the version of the last row; none when STATUS has no row.
Result<std::optional<KuvoNameAndVersion>> ExtractKuvoNameAndVersion(KuvoAdmc& admc);

// RESTART_DATE of the last row, read as "YYYY-MM-DD HH:MM:SS" in UTC. No row
// or a value that does not parse: code 5 "parsing <value> to time failed <why>".
Result<std::chrono::sys_seconds> ExtractKuvoRestartDate(KuvoAdmc& admc);

// A server table's "YYYY-MM-DD HH:MM:SS", read as UTC; the reason it is not
// one otherwise.
Result<std::chrono::sys_seconds> ParseUTC(std::string_view v);

// A node as the pod's pool credentials hold it.
struct NodeCredential {
  std::string User;
  int64_t ID = 0;          // NODE_ID; 0 when it is not a decimal number
  bool IsReplica = false;  // REPL_MODE "RECEIVE" or "SYNCRECEIVE"
};
// The node of that name (the last row), or none when the server has none
// (result code 11). A node whose DOMAIN_NAME is not its own domain
// (util::ConvertNodeToDomain) is refused with code 5.
Result<std::optional<NodeCredential>> FindHuxNode(KuvoAdmc& admc, std::string_view name);

// Whether the server's SERVERS table holds a row of exactly that
// SERVER_NAME (a partner site it can replicate to); the name goes into the
// query as a quoted literal.
Result<bool> ServerDefined(KuvoAdmc& admc, std::string_view name);

// Whether the node's domain has an active copy group writing to the pool.
// A failure is logged and answers false.
bool DoesDomainExist(KuvoAdmc& admc, std::string_view nodename, std::string_view poolname);

}  // namespace jorv::controlagent::kuvo
