// Administrator and node passwords of the process's secret store
// (sec::GlobalAgentCommonConfig), each with the time it was set.
//
// A password lives under its name (kind 0 administrators, kind 1 nodes); the
// time it was set lives beside it as the extended entry "<name>_rotation_time",
// RFC 3339 text in the host's local zone, to the second, with the zone's
// offset. Any zone reads back as the same instant.
//
// Thread safety: any thread; the store serialises its readers and writers.
// A Protect adds its two entries one after the other, so a reader can
// briefly see a new password with the previous time.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/util/time.h"

namespace jorv::controlagent::pod {

// "credential not in secret store": the store holds no password of that
// name. One value; callers recognise it by identity (sec::IsError).
extern const Error ErrCredentialNotProtected;

inline constexpr std::string_view kRotationTimeSuffix = "_rotation_time";
inline constexpr int kGeneratedPasswordLength = 64;

// A new node or administrator password: kGeneratedPasswordLength characters
// drawn from the 90 of sec::kSafeSet with the cryptographic random source.
Result<std::string> GenerateNodePassword();

// What the store holds of one credential. err is ErrCredentialNotProtected
// (password empty) when the name is absent; when the rotation entry is
// missing, not text or not RFC 3339, err says so and password is still set.
struct [[nodiscard]] StoredCredential {
  std::string password;
  jorv::util::Time rotationTime;
  Error err;
};

// Stores the node's password and its set time; the first failing addition
// (a missing store, or a write of the bound store's file, which keeps the
// change in memory) is returned. Logs the node and the time, never the
// password.
Error ProtectNodeCredential(const std::string& nodeName, std::string password, jorv::util::Time date);
StoredCredential GetNodeCredential(const std::string& nodeName);

// The same for administrators (kind 0), without the log line.
Error ProtectAdminCredential(const std::string& adminName, std::string password, jorv::util::Time date);
StoredCredential GetAdminCredential(const std::string& adminName);
// Removes the administrator and its set time; failures are ignored.
void RemoveAdminCredential(const std::string& adminName);
// Removes the node and its set time; failures are ignored.
void RemoveNodeCredential(const std::string& nodeName);

// While a new password is being given to the server it is also stored, with
// its own set time, under this name of the same kind ("<name>_tmp"): stored
// before the server gets it and removed once it is stored under the name
// itself, so that a failure in between leaves a stored password that signs on.
std::string InProgressCredentialName(const std::string& name);

}  // namespace jorv::controlagent::pod
