// The container pool directory: chosen, emptied, made private (0700) and
// proven writable at start; nothing of an earlier run survives in it, but
// the dedup container files ("<id>.dcf") of uploads the run left queued,
// when the caller keeps them (the container pool checks them against the
// store at its start).
//
// Only the pool's own directory is emptied: a real directory (not a
// symbolic link), neither "/" nor the home directory, that is empty or holds
// the marker file kCntrPoolMarker, which a successful check leaves in it.
// Entries whose names begin with a dot stay. Removal follows no symbolic
// link and crosses no mount point. Anything else fails a configured path and
// skips a default location.
//
// Thread safety: the functions keep no state; two callers must not prepare
// the same directory at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace jorv::mountagent::jorv {

// Marks a directory as the container pool's (mode 0600, empty).
inline constexpr std::string_view kCntrPoolMarker = ".jorv-cntrpool";

// The directory to use: `dir` itself when configPathSet and dir is not
// empty (its failure is returned, no default tried), else the first default
// location that can be prepared (ErrNoContainerPoolDir when none).
Result<std::string> ValidateContainerPoolDir(const std::string& dir, bool configPathSet,
                                             bool keepContainers = false);
// Prepares a configured directory: made one level deep when missing,
// emptied (but its dedup container files when keepContainers), set to 0700
// and tested.
Error ValidateConfiguredCntrPoolDir(const std::string& dir, bool keepContainers = false);
// Whether name is a dedup container's file name: "<id>.dcf" or
// "<id>.<n>.dcf", in decimal digits.
bool IsDedupContainerFileName(std::string_view name);
// Creates and removes "jorv.tmp" (mode 0600, no symbolic link followed) in
// path.
Error TestContainerPoolPath(const std::string& path);

// The default locations in order: "/jorv/storage/cntrpool", then
// "storage/cntrpool" beside the running executable and in the home
// directory ($HOME). Errors: the executable's path or HOME is unknown.
Result<std::vector<std::string>> defaultCntrPoolLocations();
// Tries each location in order (made with its parents when missing,
// prepared when it is the pool's own) and answers the first usable one, or
// ErrNoContainerPoolDir.
Result<std::string> validateAlternateCntrPoolDirs(const std::vector<std::string>& locations,
                                                  bool keepContainers = false);

}  // namespace jorv::mountagent::jorv
