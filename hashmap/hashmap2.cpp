/*
 * Holds the parts of HashMap2 that do not depend on its key and value types: the construction
 * checks and the log lines. NewHashMap2 runs the checks before it builds the map, so bad arguments
 * never reach the sweeper. The log functions take keys already turned into text.
 */
#include "hashmap/hashmap2.h"

#include <chrono>

namespace jorv::hashmap::internal {

using logs::TrDetail1;

void CheckNewHashMap2(bool hasRead, int64_t maxSize, const std::string& name, bool hasExpire,
                      Clock::duration timeout) {
  if (!hasRead) logs::LogFatal("readFromDB can not be nil");
  if (maxSize < 0) logs::LogFatal("invalid max size", {logs::Int("maxsize", maxSize)});
  if (maxSize == 0) {
    logs::LogDebug(TrDetail1, "hashmap2 is allocated without upper limit", {logs::String("name", name)});
  }
  if (maxSize > 0 && !hasExpire) logs::LogFatal("ExpireAction must be supplied when maxsize is not zero");
  // The upper bound is exclusive: 59m30s passes, 60m does not.
  if (timeout < std::chrono::minutes(5) || timeout >= std::chrono::minutes(60)) {
    logs::LogFatal("invalid timeout value", {logs::String("valid range", "5m-59m")});
  }
}

// overflow is the size less nine tenths of the bound: 80 entries with a bound of 100 give -10, and
// no tier is swept. minimal is null for the closing line of a round.
void LogExpireRound(const char* msg, const std::string& name, int64_t overflow,
                    const Clock::duration* minimal) {
  logs::LogDebug(TrDetail1, msg, [&] {
    logs::Fields f{logs::String("name", name), logs::Int("overflow", overflow)};
    if (minimal) {
      // Whole minutes, cut off: the one-second tier shows as 0.
      f.push_back(logs::Int("minimal timeout",
                            std::chrono::duration_cast<std::chrono::minutes>(*minimal).count()));
    }
    return f;
  });
}

void LogBeingExpired(const std::string& name, const std::string& key) {
  logs::LogDebug(TrDetail1, "hashmap2 is being expired, wait for a sec to refresh",
                 {logs::String("name", name), logs::String("key", key)});
}

void LogReturned(const void* addr, bool ok, const std::string& name, const std::string& key,
                 int32_t refcount) {
  logs::LogDebug(TrDetail1, fmt::format("hashmap2 element addr {} returned", addr),
                 {logs::Bool("ok", ok), logs::String("name", name), logs::String("key", key),
                  logs::Int("refcount", refcount)});
}

// For failed reads only; a record that does not exist is reported through LogReturned with ok
// false.
void LogReadFailed(const std::string& name, const std::string& key, const Error& err) {
  logs::LogErrorWithMsg("hashmap2 read from database failed",
                        {logs::String("name", name), logs::String("key", key), logs::Err(err)});
}

}  // namespace jorv::hashmap::internal
