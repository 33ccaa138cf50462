// The file-system server: serves a connection by running each request on a
// pooled worker pool against a FileSystem and replying.
#pragma once

#include <memory>

#include "fuse/mount.h"
#include "fuse/fuseutil/file_system.h"

namespace jorv::fuse::fuseutil {

// A Server around fs; fs must outlive serving. Forgets run on the reading
// task in the order the kernel sent them; every other request runs on one of
// 100 workers. When the input ends, serving waits for the operations in
// flight, then calls fs.Destroy() once.
std::unique_ptr<Server> NewFileSystemServer(FileSystem& fs);

}  // namespace jorv::fuse::fuseutil
