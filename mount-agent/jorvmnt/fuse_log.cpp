/*
 * Carries text lines from the FUSE layer into the structured log. Both logger functions end in
 * WriteLog, which logs error lines whatever the switch says and debug lines only while it is on.
 * TraceEnable sets that one atomic switch at run time, also when called through the error adapter.
 */
#include "mount-agent/jorvmnt/fuse_log.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "common/errors/errors.h"
#include "common/logs/logs.h"

namespace jorv::mountagent::jorvmnt {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

logs::TraceEnableResult fuseZapTraceAdapter::TraceEnable(std::string_view flags, bool enable) {
  if (flags.find('*') != std::string_view::npos) {
    enabled_.store(enable);
    return {enable ? text_ : "N/A", "N/A"};
  }
  std::string cleaned;
  for (char c : flags)
    if (!std::isspace(static_cast<unsigned char>(c))) cleaned += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> rest;
  bool taken = false;
  size_t start = 0;
  // For "FuseDebug, x" the cleaned list is "fusedebug,x": the first item sets the switch and x is
  // returned as the second result. A repeated fusedebug would land there too.
  while (start <= cleaned.size()) {
    size_t comma = cleaned.find(',', start);
    if (comma == std::string::npos) comma = cleaned.size();
    std::string item = cleaned.substr(start, comma - start);
    if (!taken && item == text_) {
      enabled_.store(enable);
      taken = true;
    } else if (!item.empty()) {
      rest.push_back(std::move(item));
    }
    start = comma + 1;
  }
  std::string invalid;
  for (const auto& r : rest) invalid += (invalid.empty() ? "" : ",") + r;
  return {enabled_.load() ? text_ : "N/A", invalid.empty() ? "N/A" : invalid};
}

size_t fuseZapTraceAdapter::WriteLog(std::string_view line, bool debug) {
  std::string_view t = trim(line);
  if (!debug) {
    logs::LogErrorWithMsg("", {logs::Err(errors::New(std::string(t)))});
  } else if (enabled_.load()) {
    logs::PackageLogger().Write(logs::Level::Debug, "[" + std::to_string(logs::ThreadNumber()) + "] " + std::string(t));
  }
  return t.size();
}

fuse::Logger fuseDebugLogger(fuseZapTraceAdapter& a) {
  return [&a](const std::string& line) {
    // Testing the switch here avoids building the prefixed string while tracing is off; WriteLog
    // tests it again, since it can change in between.
    if (a.IsRunning()) a.Write("FUSE: " + line);
  };
}

fuse::Logger fuseErrorLogger(fuseZapErrorAdapter& a) {
  return [&a](const std::string& line) { a.Write("FUSEERR: " + line); };
}

}  // namespace jorv::mountagent::jorvmnt
