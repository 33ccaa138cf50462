// The password of the administrator the agent manages on the storage server
// ("VARNEL-JORV-ADMIN"), kept in the secret store with the time it was set.
//
// Entry points, on the common pod only (members of Pod, defined in
// admin_rotation.cpp):
// - reconcileAdminCredentials(): the common pod's start calls it right after
//   making its administrator client (Admc). When the main entry no longer
//   signs on, the in-progress entry "VARNEL-JORV-ADMIN_tmp" that an
//   interrupted rotation left is tried, installed and made the main entry;
//   the in-progress entry is removed in every successful case. A failure
//   after which the agent must not go on comes back as a db::FatalError:
//   the caller ends the process with db::ExitIfFatal.
// - rotateAdminCredential(stop): the rotation thread's body, started by the
//   common pod's start on a thread of its own; runs adminRotate whenever the
//   stored password is PWDRotationInterval seconds old, until stop is
//   requested (a rotation under way finishes first).
// - adminRotate(): one rotation: a new password on the server, in the common
//   pod's client, in every subscriber's client (adminCredSubscribers) and in
//   the store. The in-progress entry holds the new password from before the
//   server is asked until the main entry holds it too. When it cannot be
//   stored, the server is not asked.
//
// Passwords never reach a log record.
// Thread safety: the three run on the common pod, one rotation at a time
// (the rotation thread is the only caller of adminRotate once started).
#pragma once

#include <string>

namespace jorv::controlagent::pod {

// The in-progress administrator entry: kManagedAdmin + "_tmp".
std::string InProgressAdminName();

// The test the reconciliation runs with the current credential.
inline constexpr const char* kAdminCredentialProbe = "SELECT 1 FROM ADMINS FETCH FIRST ROW ONLY";

}  // namespace jorv::controlagent::pod
