// The interface every trace facility offers, and the tracer that fans one
// request out to several facilities.
//
// Lists of trace names are comma-separated; "*" addresses every class of a
// facility; "N/A" stands for an empty list.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace jorv::logs {

// The two lists a TraceEnable request gives: the facility's classes now on,
// and the names it does not know ("N/A" when empty).
struct TraceEnableResult {
  std::string enabled;
  std::string invalid;
};

// A trace facility. Implementations guard their own state: every operation
// may be called from any thread.
class Tracer {
 public:
  virtual ~Tracer() = default;
  // Whether tracing of this facility runs.
  virtual bool IsRunning() = 0;
  // Starts (true) or stops (false) tracing of this facility.
  virtual void TraceBegin(bool enable) = 0;
  // Switches the classes named in `flags` on or off.
  virtual TraceEnableResult TraceEnable(std::string_view flags, bool enable) = 0;
  // The classes that are on, comma-separated, or "N/A".
  virtual std::string TraceQuery() = 0;
};

// Fans requests out to the registered tracers in registration order. Each
// tracer in turn sees only the names its predecessors did not know.
//
// Register every tracer during start-up, before any request can arrive; the
// registered tracers must outlive this one. After that every operation may be
// called from any thread (no lock: the list is fixed, the status atomic).
class FederalTracer final : public Tracer {
 public:
  FederalTracer() = default;
  FederalTracer(const FederalTracer&) = delete;
  FederalTracer& operator=(const FederalTracer&) = delete;

  template <class... Ts>
  void Register(Ts&... ts) {
    static_assert((std::is_base_of_v<Tracer, Ts> && ...), "Register takes Tracers");
    (tracers_.push_back(&ts), ...);
  }

  // The status of the last TraceBegin given to this tracer.
  bool IsRunning() override;
  void TraceBegin(bool enable) override;
  TraceEnableResult TraceEnable(std::string_view flags, bool enable) override;
  // The tracers' answers other than "N/A", joined by ", ", or "N/A".
  std::string TraceQuery() override;

 private:
  std::vector<Tracer*> tracers_;  // not owned
  std::atomic<bool> status_{false};
};

}  // namespace jorv::logs
