// Test helpers: a private log directory with the file logger pointed at it.
// For tests only.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/logs/logs.h"

namespace jorv::logs::testing {

// A fresh directory under $TMPDIR (or /tmp), removed on destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/jorv-test-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of `text`, without their line endings.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    out.push_back(text.substr(pos, nl - pos));
  }
  return out;
}

// Points the file logger at `<dir>/test.log`, every level, no standard
// streams, stack traces for `stackFrom` and up (never when Fatal+1).
inline std::string SetupFileLogger(const std::string& dir, const std::string& functionKey = "func",
                                   LevelEnabler stack = [](Level) { return false; }) {
  SetupGlobalLogger(dir, "test", 1, 0, 0, functionKey, LevelsFrom(Level::Debug), nullptr, nullptr,
                    std::move(stack));
  return dir + "/test.log";
}

}  // namespace jorv::logs::testing
