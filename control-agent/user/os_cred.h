// IsCurrentOSCred: whether a name and password are those of the OS user the
// agent runs as (the storage server instance's owner), asked of the
// instance's local password-check service over its unix socket.
//
// Only the agent's own user can pass: any other name is refused without an
// error and leaves no defender record. The user's defender record (type
// SERVICE_ACC) is checked first: a locked account is refused without asking
// the service, and a password the service refuses counts one failure.
//
// Errors carry an agent code and are logged as they are made: 1 for a
// locked account or a refused password, 5 for any other failure (no HOME,
// no service, a malformed reply, no reply within the time limit). The
// password is never logged.
//
// Thread safety: may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::controlagent::user {

class Defender;

// The instance directory in the owner's home and its socket.
inline constexpr const char* kQuarnInstanceDir = "QUVDB1";
inline constexpr const char* kPasswordCheckSocket = "quvdbauth";

// The 520-byte request (OSCredValid): ReqType 1, Length 520, then the
// name's and the password's bytes, each cut at 256 and zero-filled. All
// numbers little-endian.
inline constexpr size_t kOSCredRequestSize = 520;
inline constexpr size_t kOSCredReplySize = 12;
std::string OSCredValidRequest(std::string_view name, std::string_view pwd);

// Where and how long the service is asked.
struct PasswordCheck {
  // Empty: <$HOME>/QUVDB1/quvdbauth.
  std::string socketPath;
  // For the whole exchange: connecting, writing and the reply.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
};

// With the process's defender and the service under $HOME.
Result<bool> IsCurrentOSCred(const std::string& name, const std::string& pwd);
// With the given defender and service; `defender` must outlive the call.
Result<bool> IsCurrentOSCred(Defender& defender, const PasswordCheck& check, const std::string& name,
                             const std::string& pwd);

}  // namespace jorv::controlagent::user
