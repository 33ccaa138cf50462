// Settings that only tests give a mount agent process, through its
// environment. Unset, as in every real run, they change nothing.
//
//   JORVMNT_TEST_FLUSH_POLLING="<attempts>x<milliseconds>"  how a flush waits
//       for a busy volume, instead of 60 attempts 5 s apart;
//   JORVMNT_TEST_HOLD_FILE=<path>  the start-up waits, with its file system
//       built but not yet served by the REST API, while that file exists.
//
// Thread safety: both may be called from any thread.
#pragma once

#include <functional>
#include <optional>

#include "mount-agent/api/fs_handlers.h"

namespace jorv::mountagent::api {

// The flush polling the environment asks for; none when unset or not of
// the form above (then logged).
std::optional<FlushPolling> FlushPollingFromEnvironment();

// Returns once the hold file is gone or stopRequested answers true;
// at once when no hold file is named.
void HoldStartForTests(const std::function<bool()>& stopRequested);

}  // namespace jorv::mountagent::api
