/*
 * Reads two environment variables, one that changes how a flush polls and one that names a file
 * holding the start-up. An empty variable counts as unset, and a setting that takes effect is
 * logged as a warning.
 */
#include "mount-agent/api/test_settings.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/logs/logs.h"
#include "mount-agent/api/params.h"

namespace jorv::mountagent::api {

std::optional<FlushPolling> FlushPollingFromEnvironment() {
  const char* v = std::getenv("JORVMNT_TEST_FLUSH_POLLING");
  if (!v || !*v) return std::nullopt;
  const std::string text = v;
  const size_t x = text.find('x');
  auto attempts = ParseDecimal(text.substr(0, x));
  // Without an "x" the empty text makes the parse fail; npos + 1 would wrap to 0 and read the
  // first number again, turning "60" into 60x60.
  auto ms = x == std::string::npos ? ParseDecimal("") : ParseDecimal(text.substr(x + 1));
  if (!attempts.ok() || !ms.ok() || *attempts < 1 || *attempts > 1000 || *ms < 0 || *ms > 60000) {
    logs::LogWarning("ignoring a malformed test setting", {logs::String("JORVMNT_TEST_FLUSH_POLLING", text)});
    return std::nullopt;
  }
  logs::LogWarning("flush polling set by a test setting",
                   {logs::Int("attempts", *attempts), logs::Int("interval ms", *ms)});
  return FlushPolling{static_cast<int>(*attempts), std::chrono::milliseconds(*ms)};
}

void HoldStartForTests(const std::function<bool()>& stopRequested) {
  const char* path = std::getenv("JORVMNT_TEST_HOLD_FILE");
  if (!path || !*path) return;
  auto exists = [&] {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink still holds the start.
    return ::lstat(path, &st) == 0;
  };
  if (!exists()) return;
  logs::LogWarning("start-up held by a test setting", {logs::String("JORVMNT_TEST_HOLD_FILE", path)});
  while (exists() && !stopRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Also logged when stopRequested ended the wait and the file is still there.
  logs::LogInfo("start-up released");
}

}  // namespace jorv::mountagent::api
