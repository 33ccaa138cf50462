// The trace classes of the logging package and their tracer.
//
// 26 named classes (100..125), each on or off, plus one running flag for all
// tracing. Debug, entry and exit records are written only while tracing runs
// and their class is on.
//
// Thread safety: TraceStatusMutex guards TraceStatus changes and the Enabled
// flags of TraceFlags (read lock to read them, write lock to change them).
// TraceStatus is also an atomic so hot paths may test it without the lock.
#pragma once

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/logs/tracer.h"

namespace jorv::logs {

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

struct TraceFlagItem {
  TraceFlag Flag = 0;
  std::string Text;  // lower case
  bool Enabled = false;
};

// A table of trace classes. Its operations lock TraceStatusMutex themselves.
class Traces {
 public:
  Traces() = default;
  explicit Traces(std::map<TraceFlag, TraceFlagItem> items) : items_(std::move(items)) {}

  // Blanks removed, lower-cased, split at ","; "*" anywhere switches every
  // class. Gives (TraceQuery, names that matched no class or "N/A").
  TraceEnableResult TraceEnable(std::string_view flags, bool enable);
  // The texts of the classes that are on, joined by ",", or "N/A".
  std::string TraceQuery() const;
  // Whether `flag` is a class of this table and on. The caller holds
  // TraceStatusMutex (at least shared).
  bool EnabledLocked(TraceFlag flag) const;
  // The class text of `flag`, or "" for no class. Texts never change.
  const std::string& Text(TraceFlag flag) const;

 private:
  std::map<TraceFlag, TraceFlagItem> items_;
};

// True while tracing runs; false at start.
extern std::atomic<bool> TraceStatus;
inline bool TraceRunning() { return TraceStatus.load(std::memory_order_relaxed); }
extern std::shared_mutex TraceStatusMutex;

// The package's table: the 26 classes, all off at start.
extern Traces TraceFlags;

// A tracer over one table and one running flag.
class JorvTrace final : public Tracer {
 public:
  // `traces` and `status` must outlive this tracer.
  JorvTrace(Traces& traces, std::atomic<bool>& status) : traces_(traces), status_(status) {}
  JorvTrace(const JorvTrace&) = delete;
  JorvTrace& operator=(const JorvTrace&) = delete;

  bool IsRunning() override;
  void TraceBegin(bool enable) override;
  TraceEnableResult TraceEnable(std::string_view flags, bool enable) override;
  std::string TraceQuery() override;

 private:
  Traces& traces_;
  std::atomic<bool>& status_;
};

// The package's tracer, over TraceFlags and TraceStatus.
extern JorvTrace PTracer;

}  // namespace jorv::logs
