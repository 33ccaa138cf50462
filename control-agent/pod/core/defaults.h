// Package-wide values of the pod: the trace classes the configuration
// accepts, and the defaults FilloutDefaults fills in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jorv::controlagent::pod {

// "api", "entryexit", "lock", "detail1", "pooling", "session", "wire",
// "admin", then the special classes "actlog" and "reconcile".
const std::vector<std::string>& AllTraces();
// ["api"].
const std::vector<std::string>& DefaultTraces();
// "localhost" and the primary's host name on the deployment's container
// network.
const std::vector<std::string>& DefaultAgentHost();

inline constexpr std::string_view kDefaultModeDir = "primary";
inline constexpr std::string_view kVolMapsDir = "volmaps";
inline constexpr std::string_view kHomeLogDir = "log/jorv";  // below the home directory
inline constexpr std::string_view kPrimaryLogDir = "primary_ca";
// The driver of the storage server's own database; its schema names
// default to the alias "QUVDB1". No database handle can be made with it.
inline constexpr std::string_view kQuarnDriver = "quarn";

}  // namespace jorv::controlagent::pod
