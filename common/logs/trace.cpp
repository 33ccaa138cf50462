/*
 * Holds the table of trace classes and the switch that starts tracing, and lets both be changed
 * and queried by name. PTracer is the front that callers use; it passes class changes and queries
 * on to TraceFlags and keeps the on/off state in TraceStatus. One mutex guards the Enabled flags
 * and the switch: readers share it and writers take it alone. It is not recursive, so a function
 * that holds it must release it before calling another that locks it.
 */
#include "common/logs/trace.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/logs/logs.h"

namespace jorv::logs {

std::atomic<bool> TraceStatus{false};
std::shared_mutex TraceStatusMutex;

namespace {
std::map<TraceFlag, TraceFlagItem> PackageClasses() {
  static const std::pair<TraceFlag, const char*> kClasses[] = {
      {TrFsRead, "fsread"},           {TrFsWrite, "fswrite"},
      {TrFsHandle, "fshandle"},       {TrFsPage, "fspage"},
      {TrFsInode, "fsinode"},         {TrFsCntr, "fscntr"},
      {TrFsDedup, "fsdedup"},         {TrFsSnap, "fssnap"},
      {TrFsUtil, "fsutil"},           {TrFsJournal, "fsjournal"},
      {TrFsInit, "fsinit"},           {TrInodeCache, "inodecache"},
      {TrEntryExit, "entryexit"},     {TrApi, "api"},
      {TrLock, "lock"},               {TrDetail1, "detail1"},
      {TrFsUploadCache, "uploadcache"}, {TrFsDbStatus, "fsdbstatus"},
      {TrFsDedupDetail, "fsdedupdetail"}, {TrFsInodeDetail, "fsinodedetail"},
      {TrFsJournalDetail, "fsjournaldetail"}, {TrFsWriteDetail, "fswritedetail"},
      {TrFsSnapDetail, "fssnapdetail"}, {TrFsCntrDetail, "fscntrdetail"},
      {TrFsPageDetail, "fspagedetail"}, {TrFsHandleDetail, "fshandledetail"},
  };
  // Each class starts disabled. The map orders them by flag value, which is also the order
  // TraceQuery lists them in.
  std::map<TraceFlag, TraceFlagItem> m;
  for (const auto& [flag, text] : kClasses) m[flag] = TraceFlagItem{flag, text, false};
  return m;
}
}  // namespace

Traces TraceFlags(PackageClasses());
// Must stay below TraceFlags: objects in one source file are constructed in the order they are
// written.
JorvTrace PTracer(TraceFlags, TraceStatus);

// Turns the named classes on or off and returns the classes now enabled, plus the names that
// matched nothing. "FsRead, bogus" is reduced to "fsread,bogus", enables fsread and reports bogus.
// Classes not named keep their state.
TraceEnableResult Traces::TraceEnable(std::string_view flags, bool enable) {
  std::string text;
  for (char c : flags) {
    // The cast to unsigned char matters because tolower is undefined for negative values, which a
    // plain char can hold.
    if (c != ' ') text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  // A star anywhere wins: "fsread,*" changes each class and ignores the other names.
  if (text.find('*') != std::string::npos) {
    if (names.size() > 1) LogWarning("Trace flags are ignored as * is specified");
    {
      // The inner block ends the exclusive lock before TraceQuery takes a shared one; holding both
      // in one thread would deadlock.
      std::unique_lock<std::shared_mutex> lk(TraceStatusMutex);
      for (auto& [flag, item] : items_) item.Enabled = enable;
    }
    return {TraceQuery(), "N/A"};
  }

  {
    std::unique_lock<std::shared_mutex> lk(TraceStatusMutex);
    for (auto& [flag, item] : items_) {
      auto it = std::find(names.begin(), names.end(), item.Text);
      if (it == names.end()) continue;
      item.Enabled = enable;
      // Matched names are removed, so whatever remains is unmatched. A name given twice is removed
      // once, and its second copy is reported.
      names.erase(it);
    }
  }
  std::string unmatched = names.empty() ? "N/A" : fmt::format("{}", fmt::join(names, ","));
  return {TraceQuery(), unmatched};
}

std::string Traces::TraceQuery() const {
  // The views point into items_ and are joined after the lock is released; this holds because
  // TraceEnable changes only Enabled, not the texts.
  std::vector<std::string_view> on;
  {
    std::shared_lock<std::shared_mutex> lk(TraceStatusMutex);
    for (const auto& [flag, item] : items_) {
      if (item.Enabled) on.push_back(item.Text);
    }
  }
  if (on.empty()) return "N/A";
  return fmt::format("{}", fmt::join(on, ","));
}

// Takes no lock itself, so the caller must hold TraceStatusMutex, shared or exclusive. An unknown
// flag counts as disabled.
bool Traces::EnabledLocked(TraceFlag flag) const {
  auto it = items_.find(flag);
  return it != items_.end() && it->second.Enabled;
}

const std::string& Traces::Text(TraceFlag flag) const {
  // Static, so the reference returned for an unknown flag stays valid after the call.
  static const std::string kNone;
  auto it = items_.find(flag);
  return it == items_.end() ? kNone : it->second.Text;
}

bool JorvTrace::IsRunning() {
  std::shared_lock<std::shared_mutex> lk(TraceStatusMutex);
  return status_.load();
}

void JorvTrace::TraceBegin(bool enable) {
  // Waits until readers holding the shared lock are done, so the switch does not change while one
  // of them is looking at it.
  std::unique_lock<std::shared_mutex> lk(TraceStatusMutex);
  status_.store(enable);
}

TraceEnableResult JorvTrace::TraceEnable(std::string_view flags, bool enable) {
  return traces_.TraceEnable(flags, enable);
}

std::string JorvTrace::TraceQuery() { return traces_.TraceQuery(); }

}  // namespace jorv::logs
