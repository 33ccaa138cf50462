// Interim logger: writes plain lines to standard error until the full
// console layout and rotating file writer land.
#include "common/logs/logs.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace jorv::logs {

std::atomic<bool> TraceStatus{false};

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::DPanic: return "DPANIC";
    case Level::Panic: return "PANIC";
    case Level::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

uint64_t ThreadNumber() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t n = next.fetch_add(1);
  return n;
}

std::string WithGoID(std::string_view s) { return fmt::format("[{}] {}", ThreadNumber(), s); }

namespace {
std::mutex mu;
void write(Level level, std::string_view msg, const Fields&) {
  std::lock_guard<std::mutex> g(mu);
  fmt::print(stderr, "{}\t{}\n", LevelName(level), msg);
}
}  // namespace

void SetupConsoleLogger() {}
void SetupGlobalLogger(const std::string&, const std::string&, int, int, int, const std::string&,
                       LevelEnabler, LevelEnabler, LevelEnabler, LevelEnabler) {}

void LogInfo(std::string_view msg, const Fields& f, Loc) { write(Level::Info, WithGoID(msg), f); }
void LogWarning(std::string_view msg, const Fields& f, Loc) { write(Level::Warn, WithGoID(msg), f); }
void LogErrorWithMsg(std::string_view msg, const Fields& f, Loc) { write(Level::Error, WithGoID(msg), f); }
void LogError(const errors::Error& err, Loc) {
  write(Level::Error, WithGoID("") + err.Message(), {});
}
void LogFatal(std::string_view msg, const Fields& f, Loc) {
  write(Level::Fatal, msg, f);
  std::exit(1);
}
void LogDebugSlow(TraceFlag, std::string_view msg, const Fields& f, Loc) { write(Level::Debug, WithGoID(msg), f); }
void EntrySlow(TraceFlag, const Fields& f, Loc) { write(Level::Debug, WithGoID("-> Entry"), f); }
void ExitSlow(TraceFlag, const Fields& f, Loc) { write(Level::Debug, WithGoID("<- Exit"), f); }
void LogDirect(Level level, std::string_view msg, const Fields& f) { write(level, msg, f); }
void ErrorsPackageLog(Level level, const errors::Error& err, int64_t) { write(level, err.Message(), {}); }

}  // namespace jorv::logs
