// JSON records of the REST views that the file system's own types do not
// serialise.
//
// Thread safety: each function takes the locks of the record it reads.
#pragma once

#include <chrono>
#include <string>

namespace jorv::mountagent::jorv {
struct inodeInfo;
class Filesystem;
}

namespace jorv::mountagent::api {

// The inode record of fs with its public fields as keys; its children are
// copied under their lock.
std::string InodeJSON(jorv::Filesystem& fs, jorv::inodeInfo& info);
// "2006-01-02T15:04:05.999999999Z".
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace jorv::mountagent::api
