// Internals of the file-system server, for the module's tests and benchmark.
#pragma once

#include <chrono>
#include <memory>

#include "fuse/fuseutil/file_system.h"
#include "fuse/mount.h"

namespace jorv::fuse::fuseutil {

// A Server that runs every request on the reading task, one at a time: the
// yardstick the pooled server's cost per request is measured against. Not
// for real mounts: one slow operation stops the whole mount.
std::unique_ptr<Server> NewInlineFileSystemServer(FileSystem& fs);

// NewFileSystemServer with another bound below which a look-up or attribute
// read counts as quick (so that the next of its kind is answered by the
// reading task itself).
std::unique_ptr<Server> NewFileSystemServerQuickBelow(FileSystem& fs, std::chrono::microseconds quick);

}  // namespace jorv::fuse::fuseutil
