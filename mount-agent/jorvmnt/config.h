// The mount agent's configuration file: reading and checking it at start,
// and writing the explicit settings back.
//
// Each check returns the fault that ends the start instead of ending the
// process itself; the program reports it with reportConfigFault and exits
// with status 1. Not thread-safe: start-up thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "configstore/setlore.h"
#include "mount-agent/jorvmnt/command.h"

namespace jorv::mountagent::jorvmnt {

// The configuration file used when --configfile is empty.
inline constexpr const char* kDefaultConfigFile = ".kuvo_jorv.json";
inline constexpr int kExitConfigFault = 1;

struct ConfigFault {
  std::string message;
  logs::Fields fields;
  // Written as plain text to standard error rather than as a fatal record.
  bool plainStderr = false;
};

// Writes the fault (a fatal record, or the plain text), then exits with 1.
[[noreturn]] void reportConfigFault(const ConfigFault& fault);

// The path of the configuration file: --configfile, else kDefaultConfigFile.
std::string configFilePath(const JorvCommand& cmd);

// Sets the file in the store and reads it (a missing file is no fault), then
// checks the six required keys and the read-cache percentages.
std::optional<ConfigFault> validateConfigInfo(const JorvCommand& cmd, configstore::Setlore& store);

// Refuses values the agent cannot run with: ports outside 1-65535 (pprofport
// may also be 0, meaning none), negative sizes and counts, percents outside
// 0-100, ratios outside 0-1, tableRebuildInterval below 1, minDedupTier above
// 3, and page pools (cachesize when given, plus readAheadCacheSize) larger
// than totalMemory bytes.
std::optional<ConfigFault> checkConfigLimits(const configstore::Setlore& store, uint64_t totalMemory);

// Logs "saving configuration" with the effective settings, then writes the
// settings that came from the command line or the file (never flag defaults)
// to configFile, which must be the store's file.
std::optional<ConfigFault> writeBackConfig(configstore::Setlore& store, const std::string& configFile);

// The three page sizes, read from their file-only keys. A value that is not a
// power of two from 4096 to 1048576 is replaced by its default (logged).
struct PageSizes {
  uint32_t data = 4096;
  uint32_t base = 1048576;
  uint32_t clone = 4096;
};
PageSizes readPageSizes(const configstore::Setlore& store);

}  // namespace jorv::mountagent::jorvmnt
