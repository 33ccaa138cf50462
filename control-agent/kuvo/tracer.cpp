/*
 * Keeps the trace switches and applies them to commands and to the federal tracer. The running
 * state and the two flags are shared under mutex_, with readers taking it shared. LogCMD decides
 * from them whether a command goes out unmarked, and QuiesceTracer whether the federal tracer may
 * be stopped. The count of stops has its own lock, quiesceMu_.
 */
#include "control-agent/kuvo/tracer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/logs/logs.h"
#include "control-agent/kuvo/command_text.h"

namespace jorv::controlagent::kuvo {

bool Tracer::IsRunning() {
  std::shared_lock l(mutex_);
  return running_;
}

void Tracer::TraceBegin(bool running) {
  std::unique_lock l(mutex_);
  running_ = running;
}

logs::TraceEnableResult Tracer::TraceEnable(std::string_view flags, bool enable) {
  std::string invalid;
  {
    std::unique_lock l(mutex_);
    std::string lower(flags);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    size_t i = 0;
    for (;;) {
      // A missing comma gives npos, which is cut to the length so that the last name ends the
      // loop.
      const size_t j = std::min(lower.find(',', i), lower.size());
      const std::string name = lower.substr(i, j - i);
      if (name == "actlog") {
        show_in_actlog_ = enable;
      } else if (name == "reconcile") {
        show_reconcile_ = enable;
      } else if (name == "*") {
        show_in_actlog_ = show_reconcile_ = enable;
      } else if (!name.empty() || !invalid.empty()) {
        if (!invalid.empty()) invalid += ',';
        invalid += name;
      }
      if (j >= lower.size()) break;
      i = j + 1;
    }
  }
  // TraceQuery locks mutex_ itself, so the exclusive lock must have been released by the block
  // above.
  return {TraceQuery(), invalid.empty() ? "N/A" : invalid};
}

std::string Tracer::TraceQuery() {
  std::shared_lock l(mutex_);
  std::string out;
  if (show_in_actlog_) out = "actlog";
  if (show_reconcile_) out += out.empty() ? "reconcile" : ",reconcile";
  return out.empty() ? "N/A" : out;
}

std::string Tracer::LogCMD(std::string_view command) {
  bool shown;
  {
    std::shared_lock l(mutex_);
    shown = running_ && show_in_actlog_;
  }
  // A password never goes to the server's activity log, whatever is traced.
  if (shown && !IsPasswordCommand(command)) return std::string(command);
  std::string out(command);
  out += kNoLogCmdMarker;
  return out;
}

void Tracer::QuiesceTracer(logs::FederalTracer& federal, bool enable) {
  std::lock_guard q(quiesceMu_);
  {
    std::shared_lock l(mutex_);
    if (show_reconcile_ && running_) return;
  }
  bool running;
  if (enable) {
    // Stops nest: after two stops only the second resume restores the state, which the first stop
    // recorded.
    if (quiesced_++ > 0) return;
    resumeRunning_ = federal.IsRunning();
    running = false;
  } else {
    if (quiesced_ == 0) return;  // no stop to undo
    if (--quiesced_ > 0) return;
    running = resumeRunning_;
  }
  federal.TraceBegin(running);
  logs::LogInfo("trace quiescing", {logs::Bool("quiesced", enable)});
}

Tracer& specialTracer() {
  // The object is never deleted, so it stays usable while other statics are destroyed at exit.
  static Tracer* t = new Tracer();
  return *t;
}

}  // namespace jorv::controlagent::kuvo
