// The bridge from the FUSE layer's text lines to the structured log, and
// the "fusedebug" trace switch that gates its debug lines.
//
// Thread safety: every operation may run on any thread at once; the flag's
// state is one atomic boolean.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "common/logs/tracer.h"
#include "fuse/mount_config.h"

namespace jorv::mountagent::jorvmnt {

// One trace flag as a Tracer; its Write logs FUSE debug lines while the
// flag is on.
class fuseZapTraceAdapter : public logs::Tracer {
 public:
  explicit fuseZapTraceAdapter(std::string text = "fusedebug") : text_(std::move(text)) {}
  fuseZapTraceAdapter(const fuseZapTraceAdapter&) = delete;
  fuseZapTraceAdapter& operator=(const fuseZapTraceAdapter&) = delete;

  bool IsRunning() override { return enabled_.load(); }
  void TraceBegin(bool) override {}
  logs::TraceEnableResult TraceEnable(std::string_view flags, bool enable) override;
  std::string TraceQuery() override { return enabled_.load() ? text_ : "N/A"; }

  size_t Write(std::string_view line) { return WriteLog(line, true); }
  // Trims the line; an error line is logged as the field "error", a debug
  // line only while the flag is on. The trimmed length.
  size_t WriteLog(std::string_view line, bool debug);

 private:
  const std::string text_;
  std::atomic<bool> enabled_{false};
};

// Logs the FUSE layer's error lines; forwards the trace operations to the
// adapter it holds.
class fuseZapErrorAdapter : public logs::Tracer {
 public:
  explicit fuseZapErrorAdapter(fuseZapTraceAdapter& a) : a_(a) {}
  bool IsRunning() override { return a_.IsRunning(); }
  void TraceBegin(bool enable) override { a_.TraceBegin(enable); }
  logs::TraceEnableResult TraceEnable(std::string_view flags, bool enable) override {
    return a_.TraceEnable(flags, enable);
  }
  std::string TraceQuery() override { return a_.TraceQuery(); }
  size_t Write(std::string_view line) { return a_.WriteLog(line, false); }

 private:
  fuseZapTraceAdapter& a_;
};

// The mount's line loggers over the adapters: "FUSE: " debug lines and
// "FUSEERR: " error lines. The adapters must outlive the mount.
fuse::Logger fuseDebugLogger(fuseZapTraceAdapter& a);
fuse::Logger fuseErrorLogger(fuseZapErrorAdapter& a);

}  // namespace jorv::mountagent::jorvmnt
