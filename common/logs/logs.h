// The process-wide logger and the logging functions every module calls.
//
// Records are written in the console layout: tab-separated time, level,
// logger name (when named), caller "dir/file.cpp:line", function, message,
// a JSON object of fields, then an optional stack trace line. Info, warning,
// error and debug messages are prefixed with "[<thread number>] ".
// The caller is taken with std::source_location at the call site.
//
// Until SetupConsoleLogger runs, every logger writes nothing.
//
// Thread safety: every function may be called from any thread. The loggers
// are replaced (SetupConsoleLogger, SetupGlobalLogger) only during start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/errors/errors.h"
#include "common/logs/trace.h"

namespace jorv::logs {

enum class Level { Debug, Info, Warn, Error, DPanic, Panic, Fatal };
const char* LevelName(Level l);  // "DEBUG", "INFO", "WARN", ...

// A level predicate; an empty one means "absent".
using LevelEnabler = std::function<bool(Level)>;
// The enabler of every level from `min` up.
LevelEnabler LevelsFrom(Level min);

// One structured field: a key and a typed value. A JSON value is written as
// is (it must already be valid JSON text). An error is written as its plain
// text, plus "<key>Verbose" when its verbose text differs.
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
// The error field of e, or no field when e is no error (an exit record's fields).
inline Fields ErrIfAny(const errors::Error& e) { return e ? Fields{Err(e)} : Fields{}; }
inline Field NamedError(std::string k, errors::Error e) { return {std::move(k), std::move(e)}; }
inline Field JSON(std::string k, std::string json) { return {std::move(k), RawJSON{std::move(json)}}; }

using Loc = std::source_location;

namespace internal {
struct Core;
}

// A structured logger: a shared set of outputs plus this logger's own name,
// context fields and caller reporting. Cheap to copy; immutable.
class Logger {
 public:
  Logger() = default;  // writes nothing

  // A copy that reports (or not) the caller of each record.
  Logger WithCaller(bool on) const;
  // A child whose records carry `fields` before their own.
  Logger With(Fields fields) const;
  // A copy with a logger name (shown after the level).
  Logger Named(std::string name) const;

  // Whether any output accepts `level`.
  bool Enabled(Level level) const;
  // Writes one record. `loc` is the caller shown when this logger reports
  // callers. A fatal record ends the process after it is written.
  void Write(Level level, std::string_view msg, const Fields& fields = {},
             const Loc& loc = Loc::current()) const;

  // Flushes every output.
  void Sync() const;

 private:
  friend struct LoggerAccess;
  // `loc` null: no caller.
  void WriteRecord(Level level, std::string_view msg, const Fields& fields, const Loc* loc) const;

  std::shared_ptr<const internal::Core> core_;
  std::shared_ptr<const Fields> context_;
  std::string name_;
  bool addCaller_ = false;
};

// ---- set-up ----
// The start-up console logger: every level, to standard error, ISO 8601 local
// time with milliseconds, callers on, stack traces from warning up.
void SetupConsoleLogger();
// The file logger: records go to "<logDir>/<baseFileName>.log" (rotating
// writer: logMaxSize megabytes, backups kept logMaxAge days and logMaxBackups
// files, 0 meaning no limit), standard output and standard error, each output
// taking the levels its enabler accepts; an empty enabler means no such
// output, but one must be given. Stack traces go on records that
// stackTraceEnabler (required) accepts. Creates logDir (0750) when missing;
// ends the process with a fatal record when that fails. Afterwards the
// default logger reports no callers; the package logger does.
void SetupGlobalLogger(const std::string& logDir, const std::string& baseFileName,
                       int logMaxSize, int logMaxAge, int logMaxBackups,
                       const std::string& functionKey, LevelEnabler logEnabler,
                       LevelEnabler stdOutEnabler, LevelEnabler stdErrEnabler,
                       LevelEnabler stackTraceEnabler);

// The process-wide default logger (records written through it directly carry
// no caller once the file logger is set up).
Logger DefaultLogger();
// The package logger behind LogInfo and the others (reports callers).
Logger PackageLogger();

// ---- writing ----
void LogInfo(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());
void LogWarning(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());
void LogErrorWithMsg(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());
// An error record: the prefix alone as message, the field "error" (none for
// no error).
void LogError(const errors::Error& err, Loc loc = Loc::current());
// A fatal record with the message unprefixed; the process then ends.
[[noreturn]] void LogFatal(std::string_view msg, const Fields& fields = {}, Loc loc = Loc::current());

void LogDebugSlow(TraceFlag flag, std::string_view msg, const Fields& fields, Loc loc);
void EntrySlow(TraceFlag flag, const Fields& fields, Loc loc);
void ExitSlow(TraceFlag flag, const Fields& fields, Loc loc);

// Whether LogDebug of the class writes now: tracing runs and the class is on.
bool DebugEnabled(TraceFlag flag);
// Whether Entry / Exit of the class write now: also entryexit is on.
bool EntryExitEnabled(TraceFlag flag);

// Fields that cost something to build are given as a callable producing
// them; the record functions call it only when the record is written.
template <class F>
concept FieldsMaker = std::is_invocable_r_v<Fields, F&>;

// A debug record through the class's child logger (field "class"), while
// tracing runs and the class is on.
inline void LogDebug(TraceFlag flag, std::string_view msg, const Fields& fields = {},
                     Loc loc = Loc::current()) {
  if (TraceRunning()) LogDebugSlow(flag, msg, fields, loc);
}
template <FieldsMaker F>
void LogDebug(TraceFlag flag, std::string_view msg, F&& fields, Loc loc = Loc::current()) {
  if (DebugEnabled(flag)) LogDebugSlow(flag, msg, fields(), loc);
}
// "-> Entry" / "<- Exit" debug records, while tracing runs and both
// entryexit and the class are on.
inline void Entry(TraceFlag flag, const Fields& fields = {}, Loc loc = Loc::current()) {
  if (TraceRunning()) EntrySlow(flag, fields, loc);
}
inline void Exit(TraceFlag flag, const Fields& fields = {}, Loc loc = Loc::current()) {
  if (TraceRunning()) ExitSlow(flag, fields, loc);
}
template <FieldsMaker F>
void Entry(TraceFlag flag, F&& fields, Loc loc = Loc::current()) {
  if (EntryExitEnabled(flag)) EntrySlow(flag, fields(), loc);
}
template <FieldsMaker F>
void Exit(TraceFlag flag, F&& fields, Loc loc = Loc::current()) {
  if (EntryExitEnabled(flag)) ExitSlow(flag, fields(), loc);
}

// "[<n>] " + s, n being the calling thread's number.
std::string WithGoID(std::string_view s);
// A small, stable number for the calling thread (1, 2, ... in order of first use).
uint64_t ThreadNumber();

// Writes one record through the process-wide default logger, as the modules
// that log "directly" do. `loc` is shown only while the default logger
// reports callers (the start-up console logger).
void LogDirect(Level level, std::string_view msg, const Fields& fields = {},
               Loc loc = Loc::current());

}  // namespace jorv::logs
