/*
 * Keeps the protocol client's trace flags and answers whether a line may be logged. A TraceMgr
 * turns its table into two maps, name to number for switching and number to name for listing, plus
 * an array of atomics indexed by flag number for fast checks. The maps stay unchanged after
 * construction, so they can be read without a lock. InstallTraceMgr publishes one manager through
 * an atomic pointer, which FlagOn reads on each call.
 */
#include "api/pctx/trace.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

namespace jorv::api::pctx {

const std::vector<TraceFlagItem> APITraceFlags = {
    {TrEntry, "entry"},         {TrExit, "exit"},
    {TrAPISess, "session"},     {TrAPIPool, "pooling"},
    {TrAPIWire, "wire"},        {TrAPIRaw, "raw"},
    {TrAPIDelete, "delete"},    {TrAPIFilespace, "filespace"},
    {TrAPICredentials, "credentials"}, {TrAPIOs, "os"},
    {TrAPIAdmin, "admin"},      {TrAPITest, "test"},
    {TrAPILog, "log"},          {TrAPIArchiveRestore, "archive"},
    {TrAPITxn, "transaction"},
};

// The highest number must be known before the array is allocated. It gets max_ + 1 entries so that
// max_ itself is a valid index: the default table ends at 14 and needs 15.
TraceMgr::TraceMgr(const std::vector<TraceFlagItem>& table) {
  for (const auto& it : table) {
    names_[it.Flag] = std::string(it.Text);
    numbers_[std::string(it.Text)] = it.Flag;
    max_ = std::max(max_, it.Flag);
  }
  enabled_ = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(max_) + 1);
  for (TraceFlag f = 0; f <= max_; ++f) enabled_[f].store(false);
}

bool TraceMgr::IsRunning() { return running_.load(std::memory_order_relaxed); }

// Relaxed order is enough, since the switch publishes no other data; a logging thread may just
// notice the change slightly later.
void TraceMgr::TraceBegin(bool enable) { running_.store(enable, std::memory_order_relaxed); }

bool TraceMgr::FlagEnabled(TraceFlag flag) const {
  // The range check comes first, so a number outside the table reads as off instead of indexing
  // past the array.
  return flag >= 0 && flag <= max_ && enabled_[flag].load(std::memory_order_relaxed);
}

bool TraceMgr::On(TraceFlag flag) const {
  return running_.load(std::memory_order_relaxed) && FlagEnabled(flag);
}

// Items are split at commas without trimming, so " wire" with a leading blank is unknown. An empty
// `flags` counts as one unknown empty item, but the joined text is then empty too and is reported
// as "N/A".
logs::TraceEnableResult TraceMgr::TraceEnable(std::string_view flags, bool enable) {
  std::string lower(flags);
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::vector<std::string> invalid;
  size_t start = 0;
  while (true) {
    size_t comma = lower.find(',', start);
    std::string item = lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item == "*") {
      for (const auto& [flag, name] : names_) {
        // Enabling everything would flood the log with entry/exit lines;
        // those two are only ever switched by name.
        if (enable && (name == "entry" || name == "exit")) continue;
        enabled_[flag].store(enable, std::memory_order_relaxed);
      }
      // Items before the star have already taken effect, and unknown ones among them are still
      // reported: "bogus,*" gives "bogus" as invalid.
      break;
    }
    if (auto it = numbers_.find(item); it != numbers_.end()) {
      enabled_[it->second].store(enable, std::memory_order_relaxed);
    } else {
      invalid.push_back(std::move(item));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string inv = fmt::format("{}", fmt::join(invalid, ","));
  return {TraceQuery(), inv.empty() ? "N/A" : inv};
}

// Lists names in flag-number order, whatever order they were switched on in, and regardless of
// whether tracing runs.
std::string TraceMgr::TraceQuery() {
  std::vector<std::string_view> on;
  for (const auto& [flag, name] : names_) {
    if (FlagEnabled(flag)) on.push_back(name);
  }
  if (on.empty()) return "N/A";
  return fmt::format("{}", fmt::join(on, ","));
}

namespace {
std::atomic<TraceMgr*> installed{nullptr};
std::atomic<bool> debugSwitch{false};
}  // namespace

TraceMgr& InstallTraceMgr() {
  static std::once_flag once;
  // Debug mode is switched on by the first call only; a later call does not undo a SetDebug(false)
  // made in between.
  std::call_once(once, [] {
    SetDebug(true);
    installed.store(new TraceMgr(APITraceFlags), std::memory_order_release);  // lives forever
  });
  return *installed.load(std::memory_order_acquire);
}

TraceMgr* InstalledTraceMgr() { return installed.load(std::memory_order_acquire); }

bool FlagOn(TraceFlag flag) {
  TraceMgr* m = installed.load(std::memory_order_acquire);
  return m && m->On(flag);
}

bool SetDebug(bool on) {
  debugSwitch.store(on, std::memory_order_relaxed);
  return on;
}

bool debugMode() { return debugSwitch.load(std::memory_order_relaxed); }

}  // namespace jorv::api::pctx
