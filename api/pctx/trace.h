// The protocol client's API trace flags and their trace manager.
//
// Info and debug lines of the protocol client appear only while the installed
// TraceMgr runs and the line's flag is on; error lines always appear. Without
// an installed manager every flag is off.
//
// Thread safety: all functions may be called from any thread. The running
// state and the flags are single atomics: the logging path reads them without
// a lock.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/logs/tracer.h"

namespace jorv::api::pctx {

using TraceFlag = int;

struct TraceFlagItem {
  TraceFlag Flag;
  std::string_view Text;
};

inline constexpr TraceFlag TrEntry = 0, TrAPI = 0, TrExit = 1, TrAPISess = 2, TrAPIPool = 3,
                           TrAPIWire = 4, TrAPIRaw = 5, TrAPIDelete = 6, TrAPIFilespace = 7,
                           TrAPICredentials = 8, TrAPIOs = 9, TrAPIAdmin = 10, TrAPITest = 11,
                           TrAPILog = 12, TrAPIArchiveRestore = 13, TrAPITxn = 14;

// The table of API trace flags, in flag-number order.
extern const std::vector<TraceFlagItem> APITraceFlags;

// One set of trace flags with a running switch. Flags keep their values
// while tracing is stopped.
class TraceMgr final : public logs::Tracer {
 public:
  // A manager over `table` (flag numbers >= 0), all flags off, not running.
  explicit TraceMgr(const std::vector<TraceFlagItem>& table = APITraceFlags);
  TraceMgr(const TraceMgr&) = delete;
  TraceMgr& operator=(const TraceMgr&) = delete;

  bool IsRunning() override;
  void TraceBegin(bool enable) override;
  // Items are lower-cased; "*" switches every flag (except "entry" and "exit"
  // when enabling) and ends the walk; unknown items come back as invalid.
  logs::TraceEnableResult TraceEnable(std::string_view flags, bool enable) override;
  std::string TraceQuery() override;

  // Whether `flag` is on, whether or not tracing runs.
  bool FlagEnabled(TraceFlag flag) const;
  // Running and `flag` on: the gate of info and debug lines.
  bool On(TraceFlag flag) const;
  // The highest flag number of the table.
  TraceFlag FlagsMax() const { return max_; }

 private:
  std::map<TraceFlag, std::string> names_;      // traceFlagsMap
  std::map<std::string, TraceFlag, std::less<>> numbers_;  // traceFlagsTextMap
  TraceFlag max_ = 0;                           // traceFlagsMax
  std::unique_ptr<std::atomic<bool>[]> enabled_;  // flagsEnabled, max_+1 entries
  std::atomic<bool> running_{false};
};

// Start-up installation, before any session is opened: switches debug mode on
// and creates the program's TraceMgr (all off, not running). Idempotent: a
// later call gives the same manager. Register the result in the program's
// FederalTracer. The manager lives until the process ends.
TraceMgr& InstallTraceMgr();
// The installed manager, or nullptr before installation.
TraceMgr* InstalledTraceMgr();
// Whether `flag` is on in the installed manager and it runs.
bool FlagOn(TraceFlag flag);

// The debug switch (off at program start) gates debug lines in addition to
// their flag. SetDebug gives the value it set.
bool SetDebug(bool on);
bool debugMode();

}  // namespace jorv::api::pctx
