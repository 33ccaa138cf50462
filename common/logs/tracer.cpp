#include "common/logs/tracer.h"

#include "common/logs/logs.h"

namespace jorv::logs {

namespace {
// Drops trailing characters found in `chars`.
std::string TrimEnd(std::string s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
  return s;
}
}  // namespace

bool FederalTracer::IsRunning() { return status_.load(std::memory_order_relaxed); }

void FederalTracer::TraceBegin(bool enable) {
  status_.store(enable, std::memory_order_relaxed);
  for (Tracer* t : tracers_) t->TraceBegin(enable);
}

std::string FederalTracer::TraceQuery() {
  std::string out;
  for (Tracer* t : tracers_) {
    std::string q = t->TraceQuery();
    if (q == "N/A") continue;
    out += q;
    out += ", ";
  }
  out = TrimEnd(std::move(out), ", ");
  return out.empty() ? "N/A" : out;
}

TraceEnableResult FederalTracer::TraceEnable(std::string_view flags, bool enable) {
  std::string invalid(flags);
  const bool star = flags.find('*') != std::string_view::npos;
  if (star && flags.size() > 1) LogWarning("Trace flags are ignored as * is specified");
  std::string enabled;
  for (Tracer* t : tracers_) {
    LogDebug(TrFsUtil, "FederalTracer->TraceEnable", {String("input trace flags", invalid)});
    TraceEnableResult r = t->TraceEnable(invalid, enable);
    invalid = star ? "*" : r.invalid;
    if (r.enabled != "N/A") enabled += r.enabled + ",";
    if (invalid == "N/A") break;
  }
  if (invalid == "*") invalid = "N/A";
  enabled = TrimEnd(std::move(enabled), ",");
  return {enabled.empty() ? "N/A" : enabled, invalid};
}

}  // namespace jorv::logs
