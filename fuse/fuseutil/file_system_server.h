// The file-system server: serves a connection by running each request on a
// pooled worker pool against a FileSystem and replying.
#pragma once

#include <memory>

#include "fuse/mount.h"
#include "fuse/fuseutil/file_system.h"

namespace jorv::fuse::fuseutil {

// A Server around fs; fs must outlive serving. Forgets run on the reading
// task in the order the kernel sent them; every other request is handed to a
// free worker (workers start as the load needs them), so a slow operation
// holds up only itself and the reading task never waits for a worker. When
// the input ends, serving waits for the operations in flight, then calls
// fs.Destroy() once.
std::unique_ptr<Server> NewFileSystemServer(FileSystem& fs);

}  // namespace jorv::fuse::fuseutil
