/*
 * Turns the flags and the configuration file into checked settings, and writes them back.
 * validateConfigInfo reads the file into the store and looks for required values,
 * checkConfigLimits then tests ranges on the merged result, and writeBackConfig saves it. These
 * steps return the first fault they meet, or nullopt, and leave it to the caller to pass a fault
 * to reportConfigFault. Page sizes are treated more gently: a bad one is replaced by its default
 * and logged.
 */
#include "mount-agent/jorvmnt/config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace jorv::mountagent::jorvmnt {

namespace {

using configstore::Setlore;
using configstore::Value;

// Builds a fault that reportConfigFault sends to the log; the last member, plainStderr, is false.
ConfigFault fatal(std::string message, logs::Fields fields = {}) {
  return ConfigFault{std::move(message), std::move(fields), false};
}

// Whether a value, as the file or the command line gave it, is below zero;
// the unsigned getters would read it as 0.
bool isNegative(const std::optional<Value>& v) {
  // A key without a value passes, as there is nothing to refuse.
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::Int: return v->as_int() < 0;
    case Value::Kind::Float: return v->as_float() < 0;
    case Value::Kind::String: {
      int64_t n = 0;
      double f = 0;
      // Text the integer parser refuses is tried as a real number, and text that neither accepts
      // counts as not negative; this function judges only the sign.
      if (configstore::ParseInt(v->as_string(), n)) return n < 0;
      return configstore::ParseFloat(v->as_string(), f) && f < 0;
    }
    default: return false;
  }
}

// Both bounds are inclusive. An empty result means the value is in range, so callers can return
// whatever they get when it holds a fault.
std::optional<ConfigFault> checkRange(const Setlore& store, const char* key, int64_t lo, int64_t hi) {
  int64_t v = store.GetInt64(key);
  if (v >= lo && v <= hi) return std::nullopt;
  return fatal(fmt::format("{} must be from {} to {}", key, lo, hi), {logs::Int(key, v)});
}

}  // namespace

void reportConfigFault(const ConfigFault& fault) {
  // Prints the message exactly as it stands, without adding a newline, so a fault with plainStderr
  // set has to bring its own.
  if (fault.plainStderr) {
    std::fputs(fault.message.c_str(), stderr);
    std::fflush(nullptr);
    std::exit(kExitConfigFault);
  }
  logs::LogFatal(fault.message, fault.fields);
}

std::string configFilePath(const JorvCommand& cmd) {
  return cmd.Flags().configfile.empty() ? kDefaultConfigFile : cmd.Flags().configfile;
}

// cmd must have been parsed already, since the path comes from its flags. The file is read before
// the required values are checked, so each of them may come from the file or from the command
// line.
std::optional<ConfigFault> validateConfigInfo(const JorvCommand& cmd, Setlore& store) {
  const std::string path = configFilePath(cmd);
  store.SetConfigFile(path);
  if (errors::Error err = store.ReadInConfig()) {
    // A file that does not exist is no fault, because the command line may supply everything. The
    // case is recognised by the wording of the error, so a change to that wording in the store
    // would make a missing file fatal.
    if (err.Message().find("no such file") == std::string::npos) {
      return fatal("error opening configuration", {logs::String("config file", path), logs::Err(err)});
    }
  }

  // Collects all the missing names before reporting, so one run shows the whole list, such as "
  // kuvohost kuvoport". Zero and the empty string count as missing, even when given explicitly.
  std::string missing;
  if (store.GetInt64("agentport") == 0) missing += " agentport";
  if (store.GetString("localmount").empty()) missing += " localmount";
  if (store.GetString("kuvohost").empty()) missing += " kuvohost";
  if (store.GetInt64("kuvoport") == 0) missing += " kuvoport";
  if (store.GetString("kuvouserid").empty()) missing += " kuvouserid";
  if (store.GetInt64("targetPoolID") == 0) missing += " targetPoolID";
  if (!missing.empty()) return fatal("missing required flag(s)", {logs::String("flags", missing)});

  const int64_t minPct = store.GetInt64("readcacheminpct");
  const int64_t pct = store.GetInt64("readcachepct");
  // Equal values are refused too: 25 and 25 fail, while the defaults 10 and 25 pass.
  if (minPct >= pct) {
    return ConfigFault{
        fmt::format("readcacheminpct ({}) must be less than readcachepct ({})\n", minPct, pct), {}, true};
  }
  return std::nullopt;
}

// Returns at the first value out of bounds. The order matters at the end, where the memory sum
// relies on the earlier test for negative sizes.
std::optional<ConfigFault> checkConfigLimits(const Setlore& store, uint64_t totalMemory) {
  for (const char* key : {"kuvoport", "agentport", "dbport"}) {
    if (auto f = checkRange(store, key, 1, 65535)) return f;
  }
  // Zero, the default, is accepted here, unlike for the three ports above.
  if (auto f = checkRange(store, "pprofport", 0, 65535)) return f;

  for (const char* key : {"logmaxsize", "logmaxage", "logmaxbackups", "cachesize", "readahead",
                          "readAheadCacheSize", "tableRebuildDataFreeThreshold",
                          "mountAgentReadAhead"}) {
    // Works on the value as given and not on a typed getter's result, because for the two unsigned
    // keys the sign would be lost by then. The dereference below relies on isNegative being false
    // for an empty optional.
    auto v = store.GetDef(key, true);
    if (isNegative(v)) {
      return fatal(fmt::format("{} must not be negative", key),
                   {logs::String(key, configstore::ToString(*v))});
    }
  }

  for (const char* key : {"readcachepct", "readcacheminpct", "cntrpoolpct"}) {
    if (auto f = checkRange(store, key, 0, 100)) return f;
  }

  for (const char* key : {"tableRebuildDataFreeRatio", "readAheadFreePageFactor"}) {
    double v = store.GetFloat64(key);
    // Written as a negated range test so that NaN, which fails every comparison, is refused as
    // well.
    if (!(v >= 0 && v <= 1)) {
      return fatal(fmt::format("{} must be from 0 to 1", key), {logs::Float(key, v)});
    }
  }

  if (int64_t v = store.GetInt64("tableRebuildInterval"); v < 1) {
    return fatal("tableRebuildInterval must be at least 1", {logs::Int("tableRebuildInterval", v)});
  }
  if (int64_t v = store.GetInt64("minDedupTier"); v > 3) {
    return fatal("minDedupTier must be at most 3", {logs::Int("minDedupTier", v)});
  }

  // Both sizes are known not to be negative here.
  const auto cache = static_cast<uint64_t>(store.GetInt64("cachesize"));
  const auto readAhead = static_cast<uint64_t>(store.GetInt64("readAheadCacheSize"));
  // Two non-negative int64_t values add up to at most 2^64 - 2, so the unsigned sum cannot wrap.
  // With cachesize 268435456 and the default read-ahead cache of 1073741824 the sum is 1342177280;
  // a totalMemory of exactly that still passes.
  if (cache + readAhead > totalMemory) {
    return fatal("page pools larger than the host memory",
                 {logs::Uint("cachesize", cache), logs::Uint("readAheadCacheSize", readAhead),
                  logs::Uint("total memory", totalMemory)});
  }
  return std::nullopt;
}

// Logs the settings before the write, so they are on record even if it fails. configFile is used
// only in that log entry; the write goes through the store, which has its own path from
// SetConfigFile.
std::optional<ConfigFault> writeBackConfig(Setlore& store, const std::string& configFile) {
  logs::LogInfo("saving configuration",
                {
                    logs::String("localmount", store.GetString("localmount")),
                    logs::String("kuvohost", store.GetString("kuvohost")),
                    logs::Int("kuvoport", store.GetInt64("kuvoport")),
                    logs::String("kuvouserid", store.GetString("kuvouserid")),
                    logs::String("logdir", store.GetString("logdir")),
                    logs::String("instrpath", store.GetString("instrpath")),
                    logs::Bool("logjorvdebug", store.GetBool("logjorvdebug")),
                    logs::Int("logmaxsize", store.GetInt64("logmaxsize")),
                    logs::Int("logmaxage", store.GetInt64("logmaxage")),
                    logs::Int("logmaxbackups", store.GetInt64("logmaxbackups")),
                    logs::Int("cachesize", store.GetInt64("cachesize")),
                    logs::Int("readcachepct", store.GetInt64("readcachepct")),
                    logs::Int("readcacheminpct", store.GetInt64("readcacheminpct")),
                    logs::Int("pprofport", store.GetInt64("pprofport")),
                    logs::Bool("enableXattr", store.GetBool("enableXattr")),
                    logs::Bool("enableJournalInodeCache", store.GetBool("enableJournalInodeCache")),
                    logs::Bool("disableWritebackCaching", store.GetBool("disableWritebackCaching")),
                    logs::String("secrets", store.GetString("secrets")),
                    logs::String("config file", configFile),
                    logs::Bool("enableEventLogging", store.GetBool("enableEventLogging")),
                    logs::Bool("validateChunkDigest", store.GetBool("validateChunkDigest")),
                    logs::Int("minDedupTier", store.GetInt64("minDedupTier")),
                });
  if (errors::Error err = store.WriteConfig(false)) {
    return fatal("failed to write configuration", {logs::Err(err)});
  }
  logs::LogInfo("configuration saved");
  return std::nullopt;
}

namespace {

uint32_t pageSize(const Setlore& store, const char* key, const char* defName, uint32_t def) {
  const int64_t v = store.GetInt64(key);
  // A power of two has a single bit set, so v & (v - 1) is zero: 8192 passes, while 6144 leaves
  // 4096 and is replaced by the default. The upper bound also makes the value fit in uint32_t.
  if (v >= 4096 && v <= 1048576 && (v & (v - 1)) == 0) {
    logs::LogInfo(key, {logs::Int(fmt::format("{} is set to", key), v)});
    return static_cast<uint32_t>(v);
  }
  logs::LogInfo(key, {logs::Int(key, v), logs::Int(fmt::format("is reset to {}", defName), def)});
  return def;
}

}  // namespace

// These three keys are not among the flags NewJorvCommand defines, so the command line has no
// option for them. The defaults lie on the edges of the accepted range: 4096 for data and clone,
// 1048576 for base.
PageSizes readPageSizes(const Setlore& store) {
  PageSizes p;
  p.data = pageSize(store, "datapagesize", "JorvDataPageSizeDef", 4096);
  p.base = pageSize(store, "basepagesize", "JorvBasePageSizeDef", 1048576);
  p.clone = pageSize(store, "clonepagesize", "JorvClonePageSizeDef", 4096);
  return p;
}

}  // namespace jorv::mountagent::jorvmnt
