/*
 * Accepts an access-log line for a pod, queues a copy with its account name, and repeats it in the
 * debug log when API tracing is on.
 */
#include "common/logs/logs.h"
#include "control-agent/pod/core/pod.h"

namespace jorv::controlagent::pod {

size_t Pod::Write(std::string_view line, std::string_view account) {
  // TryPush does not wait: when the queue is full the line is dropped, and the caller still gets
  // the full length back.
  LogCh.TryPush(LogLine{std::string(account), std::string(line)});
  if (logs::DebugEnabled(logs::TrApi)) {
    std::string_view text = line;
    // The line's own end is the record's.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    logs::LogDebug(logs::TrApi, PodLog(text));
  }
  return line.size();
}

}  // namespace jorv::controlagent::pod
