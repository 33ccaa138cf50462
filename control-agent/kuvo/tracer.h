// The control agent's special trace classes: "actlog" lets the
// administrator commands it sends appear in the storage server's activity
// log, "reconcile" keeps tracing running while a pod reconciles its
// resources with the server. They change behaviour rather than add records.
//
// specialTracer() is the process's instance (every class off), the third
// tracer of the agent's federal tracer.
//
// Thread safety: every operation may be called from any thread; the flags
// are read under the read lock and written under the write lock.
#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/logs/tracer.h"

namespace jorv::logs {
class FederalTracer;
}

namespace jorv::controlagent::kuvo {

// Appended to a command the server is to keep out of its activity log.
inline constexpr std::string_view kNoLogCmdMarker = " $$QUV_NOLOGCMD$$";

class Tracer final : public logs::Tracer {
 public:
  Tracer() = default;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  bool IsRunning() override;
  void TraceBegin(bool running) override;
  // Names are compared in lower case: "actlog", "reconcile", "*" (both);
  // others come back in the invalid list.
  logs::TraceEnableResult TraceEnable(std::string_view flags, bool enable) override;
  // "actlog", "reconcile" (in this order, joined by ","), or "N/A".
  std::string TraceQuery() override;

  // The text to send for an administrator command: unchanged while tracing
  // runs with "actlog" on, else followed by kNoLogCmdMarker. A command
  // that carries a password always gets the marker.
  std::string LogCMD(std::string_view command);

  // Stops (enable true) all tracing of `federal` around a reconciliation,
  // and afterwards (enable false) restores the running state the first
  // stop found. With "reconcile" on and tracing running it changes nothing.
  // Stops may nest: the outermost pair saves and restores.
  void QuiesceTracer(logs::FederalTracer& federal, bool enable);

 private:
  std::shared_mutex mutex_;  // the three flags
  bool show_in_actlog_ = false;
  bool show_reconcile_ = false;
  bool running_ = false;

  std::mutex quiesceMu_;  // serialises quiescing; guards the two below
  int quiesced_ = 0;      // stops not yet followed by their restore
  bool resumeRunning_ = false;  // the running state the outermost stop found
};

// The process's special tracer.
Tracer& specialTracer();

}  // namespace jorv::controlagent::kuvo
