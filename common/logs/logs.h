// The process-wide logger and the trace classes.
//
// Every module logs through these free functions. Records carry the calling
// function and source location (taken with std::source_location); info,
// warning, error and debug messages are prefixed with "[<thread number>] ".
// Debug, entry and exit records cost one atomic load while tracing is off.
//
// Thread safety: every function may be called from any thread. The logger is
// replaced (SetupConsoleLogger, SetupGlobalLogger) only during start-up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::logs {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", ...

using LevelEnabler = std::function<bool(Level)>;

// One structured field: a key and a typed value. A JSON value is written as
// is (it must already be valid JSON text).
struct RawJSON {
  std::string text;
};
struct Field {
  using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                             errors::Error, std::chrono::nanoseconds, RawJSON>;
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

inline Field String(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
inline Field Int(std::string k, int64_t v) { return {std::move(k), v}; }
inline Field Uint(std::string k, uint64_t v) { return {std::move(k), v}; }
inline Field Bool(std::string k, bool v) { return {std::move(k), v}; }
inline Field Float(std::string k, double v) { return {std::move(k), v}; }
inline Field Duration(std::string k, std::chrono::nanoseconds v) { return {std::move(k), v}; }
inline Field Err(errors::Error e) { return {"error", std::move(e)}; }
inline Field NamedError(std::string k, errors::Error e) { return {std::move(k), std::move(e)}; }
inline Field JSON(std::string k, std::string json) { return {std::move(k), RawJSON{std::move(json)}}; }

// ---- trace classes ----
using TraceFlag = int;
inline constexpr TraceFlag TrFsRead = 100, TrFs = 100, TrFsWrite = 101, TrFsHandle = 102,
                           TrFsPage = 103, TrFsInode = 104, TrFsCntr = 105, TrFsDedup = 106,
                           TrFsSnap = 107, TrFsUtil = 108, TrFsJournal = 109, TrFsInit = 110,
                           TrInodeCache = 111, TrEntryExit = 112, TrApi = 113, TrLock = 114,
                           TrDetail1 = 115, TrFsUploadCache = 116, TrFsDbStatus = 117,
                           TrFsDedupDetail = 118, TrFsInodeDetail = 119,
                           TrFsJournalDetail = 120, TrFsWriteDetail = 121,
                           TrFsSnapDetail = 122, TrFsCntrDetail = 123, TrFsPageDetail = 124,
                           TrFsHandleDetail = 125;

// True while tracing runs. Hot paths test it before building fields.
extern std::atomic<bool> TraceStatus;
inline bool TraceRunning() { return TraceStatus.load(std::memory_order_relaxed); }

// ---- set-up ----
void SetupConsoleLogger();
void SetupGlobalLogger(const std::string& logDir, const std::string& baseFileName,
                       int logMaxSize, int logMaxAge, int logMaxBackups,
                       const std::string& functionKey, LevelEnabler logEnabler,
                       LevelEnabler stdOutEnabler, LevelEnabler stdErrEnabler,
                       LevelEnabler stackTraceEnabler);

// ---- writing ----
using Loc = std::source_location;
void LogInfo(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());
void LogWarning(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());
void LogErrorWithMsg(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());
void LogError(const errors::Error& err, Loc loc = Loc::current());
[[noreturn]] void LogFatal(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());

void LogDebugSlow(TraceFlag flag, std::string_view msg, const Fields& fields, Loc loc);
void EntrySlow(TraceFlag flag, const Fields& fields, Loc loc);
void ExitSlow(TraceFlag flag, const Fields& fields, Loc loc);

inline void LogDebug(TraceFlag flag, std::string_view msg, const Fields& fields = {},
                     Loc loc = Loc::current()) {
  if (TraceRunning()) LogDebugSlow(flag, msg, fields, loc);
}
inline void Entry(TraceFlag flag, const Fields& fields = {}, Loc loc = Loc::current()) {
  if (TraceRunning()) EntrySlow(flag, fields, loc);
}
inline void Exit(TraceFlag flag, const Fields& fields = {}, Loc loc = Loc::current()) {
  if (TraceRunning()) ExitSlow(flag, fields, loc);
}

// "[<n>] " + s, n being the calling thread's number.
std::string WithGoID(std::string_view s);
// A small, stable number for the calling thread (1, 2, ... in order of first use).
uint64_t ThreadNumber();

// Writes one record through the process-wide default logger, as the modules
// that log "directly" do (no caller, no function key). `logger` names the
// record's logger; `extra` fields follow `fields`.
void LogDirect(Level level, std::string_view msg, const Fields& fields = {});

// Used by the errors package for WithCode's two records.
void ErrorsPackageLog(Level level, const errors::Error& err, int64_t code);

}  // namespace jorv::logs
