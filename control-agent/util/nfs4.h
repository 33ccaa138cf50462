// IsNFS4Ready: whether the host's RPC service registry lists NFS version 4
// over TCP on port 2049.
#pragma once

#include <string_view>

namespace jorv::controlagent::util {

// Runs "rpcinfo -p" (found on PATH, no shell) and reads its output with
// NFS4ReadyIn. False when the program cannot run or fails.
bool IsNFS4Ready();

// Whether an "rpcinfo -p" listing (standard output and error together) has
// a line that reads "100003 4 tcp 2049 nfs", blanks in any number.
bool NFS4ReadyIn(std::string_view listing);

}  // namespace jorv::controlagent::util
