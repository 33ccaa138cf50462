// MountConfig: the settings of one mount, and the mount option map built
// from them. A plain value; the connection keeps a copy.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/sync/context.h"

namespace jorv::fuse {

// Takes one formatted line; what it writes to is the caller's.
using Logger = std::function<void(const std::string&)>;

struct MountConfig {
  // Parent of every operation's context; Background when absent.
  std::optional<Context> OpContext;
  std::string FSName;
  bool ReadOnly = false;
  Logger ErrorLogger;  // may be empty
  Logger DebugLogger;  // may be empty
  std::function<bool()> IsDebugLoggerEnabled;
  uint32_t ReadAhead = 0;  // bytes; used only above 1 MiB
  bool DisableWritebackCaching = false;
  bool EnableVnodeCaching = false;  // not used on Linux
  bool EnableSymlinkCaching = false;
  bool EnableNoOpenSupport = false;
  bool EnableNoOpendirSupport = false;
  bool DisableDefaultPermissions = false;
  std::string VolumeName;  // not used on Linux
  std::map<std::string, std::string> Options;
  std::string Subtype;
  bool EnableAsyncReads = false;

  // Option name to value; an empty value is a bare option.
  std::map<std::string, std::string> toMap() const;
  std::string toOptionsString() const;
};

// "k=v" or "k" per entry, joined by ","; keys escaped, values unchanged.
std::string mapToOptionsString(const std::map<std::string, std::string>& m);
// Backslashes doubled, then commas preceded by a backslash.
std::string escapeOptionsKey(const std::string& key);

}  // namespace jorv::fuse
