// The structured logger: records are encoded here in the console layout and
// handed, as finished lines, to spdlog sinks (standard streams, and our
// rotating file sink), each behind its own level enabler.
#include "common/logs/logs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "common/logs/funcname.h"
#include "common/logs/json_string.h"
#include "common/logs/rotating.h"

namespace jorv::logs {

// ---------------------------------------------------------------- levels

const char* LevelName(Level l) {
  // There is no default label, so a compiler can warn when a new level lacks a name; a value
  // outside the enum falls through to "UNKNOWN".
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

LevelEnabler LevelsFrom(Level min) {
  // Relies on the enum being declared from least to most severe: with min Warn (2), Error (3)
  // passes and Info (1) does not.
  return [min](Level l) { return static_cast<int>(l) >= static_cast<int>(min); };
}

uint64_t ThreadNumber() {
  // The counter is shared by all threads, while n is set once per thread on its first call.
  // Numbers are not reused when a thread ends.
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t n = next.fetch_add(1);
  return n;
}

std::string WithGoID(std::string_view s) { return fmt::format("[{}] {}", ThreadNumber(), s); }

// ---------------------------------------------------------------- encoding

namespace internal {

// RFC3339Nano drops trailing zeros of the fraction and writes "Z" for a zero offset. ISO8601Millis
// has exactly three fraction digits and an offset without a colon, such as "+0530".
enum class TimeLayout { RFC3339Nano, ISO8601Millis };

struct Output {
  LevelEnabler enabled;
  std::shared_ptr<spdlog::sinks::sink> sink;
};

// What a logger and its copies share. Loggers hold it as a pointer to const, so it is filled in
// completely before a logger is made from it and needs no lock afterwards.
struct Core {
  std::vector<Output> outputs;
  TimeLayout time = TimeLayout::RFC3339Nano;
  std::string functionKey;  // empty: records name no function
  LevelEnabler stackTrace;  // empty: no stack traces
};

}  // namespace internal

namespace {

using internal::TimeLayout;

void AppendTime(std::string& out, std::chrono::system_clock::time_point t, TimeLayout layout) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For ns = -1,
  // secs is 0 and frac -1; borrowing one second gives secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Seconds east of UTC. The sign is taken off first so that the divisions work on a positive
  // number: -12600 gives '-', 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  if (layout == TimeLayout::ISO8601Millis) {
    fmt::format_to(std::back_inserter(out), ".{:03}{}{:02}{:02}", frac / 1'000'000, sign,
                   off / 3600, off / 60 % 60);
    return;
  }
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000" and then ".005". The
    // trimming loop ends because frac is not zero.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (off == 0) {
    out += 'Z';
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
}

// A duration as records show it: the largest units first, "1h2m3.5s",
// "1.5ms", "250µs", "0s".
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit in an int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // Splits off the lowest prec decimal digits of x, puts them in front of *tail as a fraction
  // without trailing zeros, and returns the rest. For x = 1500000 and prec 6, the tail "ms"
  // becomes ".5ms" and 1 is returned.
  auto frac = [](uint64_t x, int prec, std::string* tail) {
    uint64_t p = 1;
    for (int i = 0; i < prec; ++i) p *= 10;
    uint64_t f = x % p;
    if (f != 0) {
      std::string digits = fmt::format("{:0{}}", f, prec);
      while (digits.back() == '0') digits.pop_back();
      *tail = "." + digits + *tail;
    }
    return x / p;
  };
  std::string out;
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Below one second a single unit is used, and prec is the number of decimal digits between
    // that unit and nanoseconds.
    std::string unit = u < 1'000 ? "ns" : u < 1'000'000 ? "\xC2\xB5s" : "ms";
    int prec = u < 1'000 ? 0 : u < 1'000'000 ? 3 : 6;
    std::string tail = unit;
    uint64_t whole = frac(u, prec, &tail);
    out = std::to_string(whole) + tail;
  } else {
    // Built from the right. 3723500000000 ns gives secs 3723 and tail ".5s", so "3.5s"; then mins
    // 62 puts "2m" in front and hours 1 puts "1h", for "1h2m3.5s". Zero units below the largest
    // stay, so an hour is "1h0m0s".
    std::string tail = "s";
    uint64_t secs = frac(u, 9, &tail);
    out = std::to_string(secs % 60) + tail;
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// The caller keeps `first` across all fields of a record, so the comma is also right between
// context fields and the record's own.
void AppendField(std::string& out, bool& first, const Field& f) {
  auto key = [&](std::string_view k) {
    if (!first) out += ", ";
    first = false;
    AppendJSONString(out, k);
    out += ": ";
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // Errors write their keys themselves because they may yield two members: "error", and
        // "errorVerbose" when the longer text adds something.
        if constexpr (std::is_same_v<T, errors::Error>) {
          key(f.key);
          std::string plain = v.Message();
          AppendJSONString(out, plain);
          std::string verbose = v.Verbose();
          if (verbose != plain) {
            key(f.key + "Verbose");
            AppendJSONString(out, verbose);
          }
          return;
        } else {
          key(f.key);
          if constexpr (std::is_same_v<T, std::monostate>) {
            out += "null";
          } else if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            fmt::format_to(std::back_inserter(out), "{}", v);
          } else if constexpr (std::is_same_v<T, double>) {
            // JSON has no number for these values, so they are written as strings.
            if (std::isnan(v)) out += "\"NaN\"";
            else if (std::isinf(v)) out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
            else fmt::format_to(std::back_inserter(out), "{}", v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            AppendJSONString(out, v);
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            AppendJSONString(out, DurationText(v));
          } else if constexpr (std::is_same_v<T, RawJSON>) {
            // Copied without quoting or checking, so malformed text here would break the whole
            // fields object.
            out += v.text;
          }
        }
      },
      f.value);
}

// Functions on the way from a logging call to the stack capture.
bool IsLoggingFrame(std::string_view name) {
  // Names are compared whole. A function that is renamed, or newly placed between a caller and the
  // capture, has to be updated here or its frame will head the trace.
  static constexpr std::string_view kNames[] = {
      "jorv::logs::Logger::WriteRecord", "jorv::logs::Logger::Write",
      "jorv::logs::LogInfo",             "jorv::logs::LogWarning",
      "jorv::logs::LogErrorWithMsg",     "jorv::logs::LogError",
      "jorv::logs::LogFatal",            "jorv::logs::LogDirect",
      "jorv::logs::LogDebugSlow",        "jorv::logs::EntrySlow",
      "jorv::logs::ExitSlow",            "jorv::logs::internal::WriteDebug",
      "jorv::errors::WithCode",
      // The protocol client's line writers.
      "jorv::api::pctx::internal::WriteLine", "jorv::api::pctx::ErrorWithContext",
      "jorv::api::pctx::errorWithContext",    "jorv::api::pctx::entry",
      "jorv::api::pctx::exit",
  };
  for (std::string_view n : kNames) {
    if (name == n) return true;
  }
  return false;
}

std::string ClockText() {
  std::string t;
  AppendTime(t, std::chrono::system_clock::now(), TimeLayout::RFC3339Nano);
  return t;
}

// Hands finished lines to the rotating writer.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingSink(std::unique_ptr<RotatingWriter> w) : w_(std::move(w)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is already a complete line, so the sink's formatter is bypassed. A failed write
    // is thrown because sink_it_ returns nothing; WriteRecord catches it and reports it on
    // standard error.
    if (auto err = w_->Write(std::string_view(msg.payload.data(), msg.payload.size()))) {
      throw spdlog::spdlog_ex(err.Message());
    }
  }
  void flush_() override {}  // writes go straight to the file

 private:
  std::unique_ptr<RotatingWriter> w_;
};

// Lines that other code logs through spdlog's own default logger come to our
// default logger at info level.
class RedirectSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}
};

template <class StdSink>
std::shared_ptr<spdlog::sinks::sink> StdStreamSink() {
  auto s = std::make_shared<StdSink>();
  // The pattern is the bare message and the line ending is empty, since WriteRecord has already
  // laid out the line and added its newline.
  s->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  return s;
}

}  // namespace

// ---------------------------------------------------------------- Logger

struct LoggerAccess {
  // Logger befriends this struct, which lets the set-up code install a core without a public
  // constructor for it.
  static Logger Make(std::shared_ptr<const internal::Core> core) {
    Logger l;
    l.core_ = std::move(core);
    return l;
  }
  // The null location means no caller is shown: the text came through spdlog, so any location from
  // here would point at the redirect.
  static void WriteNoCaller(const Logger& l, Level level, std::string_view msg) {
    l.WriteRecord(level, msg, {}, nullptr);
  }
};

Logger Logger::WithCaller(bool on) const {
  Logger l = *this;
  l.addCaller_ = on;
  return l;
}

Logger Logger::With(Fields fields) const {
  Logger l = *this;
  // The existing fields are copied into a new vector because other loggers may share the old one.
  // New fields go last, and a repeated key is not merged, so it appears twice in the output.
  auto merged = std::make_shared<Fields>(context_ ? *context_ : Fields{});
  merged->insert(merged->end(), std::make_move_iterator(fields.begin()),
                 std::make_move_iterator(fields.end()));
  l.context_ = std::move(merged);
  return l;
}

Logger Logger::Named(std::string name) const {
  Logger l = *this;
  // Names nest with dots: "a" and then "b" gives "a.b", while the first name stands alone.
  l.name_ = name_.empty() ? std::move(name) : name_ + "." + name;
  return l;
}

bool Logger::Enabled(Level level) const {
  // A default-constructed logger has no core and so accepts no level, which is what makes it
  // silent.
  if (!core_) return false;
  return std::any_of(core_->outputs.begin(), core_->outputs.end(),
                     [level](const internal::Output& o) { return o.enabled(level); });
}

void Logger::Sync() const {
  if (!core_) return;
  for (const auto& o : core_->outputs) {
    // Each sink is tried on its own, so a failure in one does not keep the later ones from being
    // flushed.
    try {
      o.sink->flush();
    } catch (const std::exception& e) {
      fmt::print(stderr, "{} sync error: {}\n", ClockText(), e.what());
    }
  }
}

void Logger::Write(Level level, std::string_view msg, const Fields& fields, const Loc& loc) const {
  WriteRecord(level, msg, fields, &loc);
}

void Logger::WriteRecord(Level level, std::string_view msg, const Fields& fields,
                         const Loc* loc) const {
  // Nothing is formatted unless at least one output wants the level. It also guarantees that core_
  // is set before it is dereferenced.
  if (Enabled(level)) {
    const internal::Core& c = *core_;
    std::string line;
    line.reserve(128 + msg.size());
    AppendTime(line, std::chrono::system_clock::now(), c.time);
    line += '\t';
    line += LevelName(level);
    if (!name_.empty()) {
      line += '\t';
      line += name_;
    }
    // The location is used only if this logger reports callers, even though Write passes one every
    // time.
    if (addCaller_ && loc) {
      fmt::format_to(std::back_inserter(line), "\t{}:{}", ShortCallerPath(loc->file_name()),
                     loc->line());
      if (!c.functionKey.empty()) {
        line += '\t';
        line += QualifiedFunctionName(loc->function_name());
      }
    }
    line += '\t';
    line.append(msg);
    // With no fields at all the tab and braces are left out, rather than writing an empty object.
    if ((context_ && !context_->empty()) || !fields.empty()) {
      line += "\t{";
      bool first = true;
      if (context_) {
        for (const Field& f : *context_) AppendField(line, first, f);
      }
      for (const Field& f : fields) AppendField(line, first, f);
      line += '}';
    }
    if (c.stackTrace && c.stackTrace(level)) {
      // Leading frames of the logging machinery are no use to the reader.
      errors::StackTrace st = errors::ToStackTrace(errors::CaptureStack(0));
      // Only the leading run of logging frames is dropped; one that appears deeper in the stack
      // stays in the trace.
      size_t skip = 0;
      while (skip < st.size() && IsLoggingFrame(st[skip].name())) ++skip;
      std::string trace;
      for (size_t i = skip; i < st.size(); ++i) {
        if (!trace.empty()) trace += '\n';
        trace += st[i].Format('v', true);
      }
      if (!trace.empty()) {
        line += '\n';
        line += trace;
      }
    }
    line += '\n';

    // log_msg holds views of name_ and line, so both must outlive the sink calls below. The info
    // level is only a filler: the sinks are called directly and filtering is done by the enablers.
    spdlog::details::log_msg m(spdlog::string_view_t(name_), spdlog::level::info,
                               spdlog::string_view_t(line));
    for (const auto& o : c.outputs) {
      // Enabled said that some output takes the level, not which one, so each is asked again.
      if (!o.enabled(level)) continue;
      // A failing output is reported on standard error and the loop goes on, so the remaining
      // outputs still get the record.
      try {
        o.sink->log(m);
      } catch (const std::exception& e) {
        fmt::print(stderr, "{} write error: {}\n", ClockText(), e.what());
      }
    }
  }
  // Outside the Enabled test on purpose of control flow: a fatal record ends the process even when
  // no output accepts it, and then its message goes to standard error instead.
  if (level == Level::Fatal) {
    if (!Enabled(level)) fmt::print(stderr, "{}\tFATAL\t{}\n", ClockText(), msg);
    Sync();
    // _Exit neither flushes C streams nor runs static destructors or atexit handlers, so whatever
    // is still buffered has to be written out first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
}

// ---------------------------------------------------------------- globals

namespace {

// The child loggers live beside the logger they derive from, so installing a new package also
// drops children that point at the old outputs.
struct Package {
  Logger logger;
  std::mutex childMutex;
  std::map<TraceFlag, Logger> children;  // guarded by childMutex
};

// Function-local so that logging from another file's static initialiser finds
// them constructed.
std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  // The slot starts with a silent logger rather than null, so callers can dereference what they
  // load even before set-up.
  static std::atomic<std::shared_ptr<const Logger>> slot{std::make_shared<const Logger>()};
  return slot;
}
std::atomic<std::shared_ptr<Package>>& PackageSlot() {
  static std::atomic<std::shared_ptr<Package>> slot{std::make_shared<Package>()};
  return slot;
}

void Install(const Logger& def, const Logger& pkg) {
  DefaultSlot().store(std::make_shared<const Logger>(def));
  // The package is filled before it is published. Readers hold their own shared_ptr, so one that
  // loaded the previous package can finish with it after the swap.
  auto p = std::make_shared<Package>();
  p->logger = pkg;
  PackageSlot().store(std::move(p));
  // Redirect spdlog's own default logger (used by components that log on
  // their own) to ours.
  static std::once_flag once;
  // Once is enough, because the sink looks up the default logger for each line and so follows
  // later installs.
  std::call_once(once, [] {
    auto l = std::make_shared<spdlog::logger>("", std::make_shared<RedirectSink>());
    // An spdlog logger starts at info; trace lets its lower levels through too, and all of them
    // come out as INFO.
    l->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(l));
  });
}

[[noreturn]] void ProgrammingError(std::string_view msg) {
  // Goes straight to standard error because it reports a wrong set-up call, when the loggers may
  // still be silent.
  fmt::print(stderr, "programming error: {}\n", msg);
  std::abort();
}

// A directory name in its shortest lexical form: no trailing "/", "." for "".
std::string CleanDir(std::string dir) {
  if (dir.empty()) return ".";
  // Works on the text alone, without touching the disk: "/var/log/../x/" becomes "/var/x/" and
  // then "/var/x". The size test in the loop keeps the root "/".
  std::string clean = std::filesystem::path(dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

Logger ChildLogger(Package& p, TraceFlag flag) {
  // The lock covers the lookup and the first-use insertion. The child is returned by value, so
  // writing the record happens after the lock is released.
  std::lock_guard<std::mutex> g(p.childMutex);
  auto it = p.children.find(flag);
  if (it == p.children.end()) {
    it = p.children.emplace(flag, p.logger.With({String("class", TraceFlags.Text(flag))})).first;
  }
  return it->second;
}


void RedirectSink::sink_it_(const spdlog::details::log_msg& msg) {
  std::shared_ptr<const Logger> def = DefaultSlot().load();
  LoggerAccess::WriteNoCaller(*def, Level::Info,
                              std::string_view(msg.payload.data(), msg.payload.size()));
}

}  // namespace

Logger DefaultLogger() { return *DefaultSlot().load(); }
Logger PackageLogger() { return PackageSlot().load()->logger; }

void SetupConsoleLogger() {
  std::shared_ptr<internal::Core> core;
  try {
    // Building the core allocates and may throw. With no logger to report that yet, the failure is
    // printed directly and the process exits with status 1.
    core = std::make_shared<internal::Core>();
    core->outputs.push_back({LevelsFrom(Level::Debug), StdStreamSink<spdlog::sinks::stderr_sink_mt>()});
    core->time = TimeLayout::ISO8601Millis;
    core->stackTrace = LevelsFrom(Level::Warn);
  } catch (const std::exception& e) {
    fmt::print(stderr, "setting up the console logger failed: {}\n", e.what());
    std::_Exit(1);
  }
  Logger dev = LoggerAccess::Make(core).WithCaller(true);
  // Both slots get the same logger, so at this stage LogDirect shows callers too.
  Install(dev, dev);
}

void SetupGlobalLogger(const std::string& logDir, const std::string& baseFileName, int logMaxSize,
                       int logMaxAge, int logMaxBackups, const std::string& functionKey,
                       LevelEnabler logEnabler, LevelEnabler stdOutEnabler,
                       LevelEnabler stdErrEnabler, LevelEnabler stackTraceEnabler) {
  // Both requirements are checked before the disk or the current loggers are touched; breaking
  // either one aborts.
  if (!logEnabler && !stdOutEnabler && !stdErrEnabler) {
    ProgrammingError("must enable at least one log destination");
  }
  if (!stackTraceEnabler) ProgrammingError("must supply stack trace enabler");

  std::string dir = logDir;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // The new loggers are not installed yet, so this record goes through the package logger of the
    // moment, normally the console one.
    if (auto err = MakeLogDir(dir)) LogFatal("Can not create log directory", {Err(err)});
  }

  auto core = std::make_shared<internal::Core>();
  core->time = TimeLayout::RFC3339Nano;
  core->functionKey = functionKey;
  core->stackTrace = std::move(stackTraceEnabler);
  if (logEnabler) {
    // For "logs/" and "app" this gives "logs/app.log".
    std::string file = CleanDir(dir) + "/" + baseFileName + ".log";
    auto w = std::make_unique<RotatingWriter>(file, logMaxSize, logMaxAge, logMaxBackups);
    // The enabler is tested before it is moved, so an output in the core always has a callable
    // predicate. The sink takes ownership of the writer.
    core->outputs.push_back({std::move(logEnabler), std::make_shared<RotatingSink>(std::move(w))});
  }
  if (stdOutEnabler) {
    core->outputs.push_back({std::move(stdOutEnabler), StdStreamSink<spdlog::sinks::stdout_sink_mt>()});
  }
  if (stdErrEnabler) {
    core->outputs.push_back({std::move(stdErrEnabler), StdStreamSink<spdlog::sinks::stderr_sink_mt>()});
  }
  Logger combined = LoggerAccess::Make(core);
  // The two loggers share one core and so the same outputs; they differ only in caller reporting.
  Install(combined, combined.WithCaller(true));
}

// ---------------------------------------------------------------- writing

namespace internal {
// Not in an anonymous namespace: stack traces must be able to name it.
[[gnu::noinline]] void WriteDebug(TraceFlag flag, std::string_view msg, const Fields& fields, const Loc& loc,
                bool entryExit) {
  // A cheap way out before the lock is taken. The flags are then read under one shared lock, so
  // entryexit and the class are judged in the same state; the lock is held until the record is
  // written.
  if (!TraceRunning()) return;
  std::shared_lock<std::shared_mutex> lk(TraceStatusMutex);
  if (entryExit && !TraceFlags.EnabledLocked(TrEntryExit)) return;
  if (!TraceFlags.EnabledLocked(flag)) return;
  // This reference keeps the package and its mutex alive even if another one is installed
  // meanwhile.
  std::shared_ptr<Package> p = PackageSlot().load();
  ChildLogger(*p, flag).Write(Level::Debug, WithGoID(msg), fields, loc);
}
}  // namespace internal

void LogInfo(std::string_view msg, const Fields& fields, Loc loc) {
  PackageLogger().Write(Level::Info, WithGoID(msg), fields, loc);
}

void LogWarning(std::string_view msg, const Fields& fields, Loc loc) {
  PackageLogger().Write(Level::Warn, WithGoID(msg), fields, loc);
}

void LogErrorWithMsg(std::string_view msg, const Fields& fields, Loc loc) {
  PackageLogger().Write(Level::Error, WithGoID(msg), fields, loc);
}

void LogError(const errors::Error& err, Loc loc) {
  Fields f;
  // Without an error the record still appears, with only the thread prefix, such as "[3] ", as its
  // message.
  if (err) f.push_back(Err(err));
  PackageLogger().Write(Level::Error, WithGoID(""), f, loc);
}

void LogFatal(std::string_view msg, const Fields& fields, Loc loc) {
  PackageLogger().Write(Level::Fatal, msg, fields, loc);
  std::_Exit(1);  // not reached: a fatal record ends the process
}

bool DebugEnabled(TraceFlag flag) {
  if (!TraceRunning()) return false;
  std::shared_lock<std::shared_mutex> lk(TraceStatusMutex);
  return TraceFlags.EnabledLocked(flag);
}

bool EntryExitEnabled(TraceFlag flag) {
  if (!TraceRunning()) return false;
  // Both flags are read under the same lock, as in WriteDebug, so the answer never mixes two trace
  // settings.
  std::shared_lock<std::shared_mutex> lk(TraceStatusMutex);
  return TraceFlags.EnabledLocked(TrEntryExit) && TraceFlags.EnabledLocked(flag);
}

void LogDebugSlow(TraceFlag flag, std::string_view msg, const Fields& fields, Loc loc) {
  // WriteDebug repeats the checks the inline callers made, since tracing may have changed in
  // between. The location is handed on because taking it here would name this function.
  internal::WriteDebug(flag, msg, fields, loc, false);
}

void EntrySlow(TraceFlag flag, const Fields& fields, Loc loc) {
  // The final true makes the record depend on entryexit as well as on its class.
  internal::WriteDebug(flag, "-> Entry", fields, loc, true);
}

void ExitSlow(TraceFlag flag, const Fields& fields, Loc loc) {
  internal::WriteDebug(flag, "<- Exit", fields, loc, true);
}

void LogDirect(Level level, std::string_view msg, const Fields& fields, Loc loc) {
  // The loaded shared_ptr lives to the end of the statement, so the logger outlasts the write even
  // if the slot is replaced.
  DefaultSlot().load()->Write(level, msg, fields, loc);
}

}  // namespace jorv::logs
