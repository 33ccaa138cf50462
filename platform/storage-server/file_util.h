// Small file helpers of the stand-in.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::platform::storageserver {

// Writes `text` to `path` through a temporary file and a rename, so readers
// never see half a file. `secret` creates it 0600, else 0644.
Error WriteFileAtomic(const std::string& path, const std::string& text, bool secret);

// Appends `text` to `path` in one write of the file's end, creating it
// 0600 when missing.
Error AppendFile(const std::string& path, const std::string& text);

}  // namespace jorv::platform::storageserver
