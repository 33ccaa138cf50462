/*
 * Formats a note as level name, local time and elements, and writes it to standard output when its
 * level reaches the threshold.
 */
#include "configstore/notepad.h"

#include <cstdio>
#include <ctime>

namespace jorv::configstore {

void Notepad::Note(Level level, std::initializer_list<std::string_view> elements) const {
  if (level < stdoutThreshold_) return;
  // Indexed by the numeric Level, so the order must match the enum.
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "FATAL"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(names[static_cast<int>(level)]) + " " + stamp + " ";
  bool first = true;
  for (auto e : elements) {
    if (!first) line += ' ';
    first = false;
    line.append(e);
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace jorv::configstore
