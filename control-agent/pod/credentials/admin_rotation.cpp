/*
 * Keeps the managed administrator's password fresh and consistent between the server, the pods'
 * clients and the secret store. rotateAdminCredential is the timed loop, and adminRotate does one
 * change: it stores the new password under an in-progress name, changes it on the server, passes
 * it to the clients, then stores it under the real name. reconcileAdminCredentials repairs a
 * change that was cut short between these steps, using the in-progress entry.
 */
#include "control-agent/pod/credentials/admin_rotation.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/logs/logs.h"
#include "control-agent/db/fatal.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "control-agent/util/password_rules.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {
namespace {

// The result codes every command of this file accepts besides 0.
const std::vector<uint16_t> kTolerated{api::ADMCMDRC_ITEM_ALREADY_EXISTS};

// Runs one administrator command and returns its error, or fails without sending anything when the
// pod has no client. A result code listed in kTolerated is accepted.
Error exec(Pod& p, const std::string& command) {
  if (!p.Admc) return errors::New("no administrator client");
  return p.Admc->ExecSync(false, command, true, true, kTolerated).second;
}

// Also false when there is no global store, so callers treat a missing store like a missing entry.
bool storeHoldsAdmin(const std::string& name) {
  auto store = sec::GlobalAgentCommonConfig();
  return store && store->Exists(name, sec::AdminCredType);
}

// Whole seconds and nanoseconds: the stored time is exact to the second.
std::chrono::nanoseconds ageOf(const jorv::util::Time& set) {
  const jorv::util::Time now = jorv::util::Time::Now();
  // The nanosecond part may be negative and then corrects the seconds: set at 98.7 s and read at
  // 100.2 s gives 2 s - 0.5 s = 1.5 s.
  return std::chrono::seconds(now.Unix() - set.Unix()) +
         std::chrono::nanoseconds(int64_t{now.Nanosecond()} - set.Nanosecond());
}

using Subscribers = std::vector<std::pair<const Pod*, Pod::CredentialUpdate>>;

// Copies the subscribers into a list, so a rotation pauses, resumes and updates the same pods even
// if the map changes meanwhile.
Subscribers subscribersOf(const Pod& p) {
  Subscribers out;
  if (p.adminCredSubscribers)
    p.adminCredSubscribers->Range([&](const Pod* const& pod, const Pod::CredentialUpdate& update) {
      out.emplace_back(pod, update);
      return true;
    });
  return out;
}

}  // namespace

std::string InProgressAdminName() { return InProgressCredentialName(kManagedAdmin); }

// Suppose a rotation changed the server from password A to B but stopped before storing B under
// the real name. The probe with A fails, the in-progress entry supplies B, the second probe
// succeeds, and B becomes the stored password.
Error Pod::reconcileAdminCredentials() {
  const std::string tmpName = InProgressAdminName();
  if (!Admc) return db::Fatal("No administrator client to check the stored credentials with");
  if (exec(*this, kAdminCredentialProbe)) {
    if (!storeHoldsAdmin(tmpName)) return db::Fatal("No valid stored credentials, please run service sync-admin");
    StoredCredential tmp = GetAdminCredential(tmpName);
    if (tmp.err) return db::Fatal("Failed to retrieve in progress admin credential", {logs::Err(tmp.err)});
    // The client must have the in-progress password before the second probe, which would otherwise
    // repeat the first.
    Admc->UpdateCredential(KuvoAdmin->Name, tmp.password);
    if (exec(*this, kAdminCredentialProbe))
      return db::Fatal(
          "No valid stored credentials after trying primary and in progress credentials. Please run service "
          "sync-admin");
    // The in-progress entry's own rotation time is kept, so the password's age still counts from
    // when it was made.
    if (Error e = ProtectAdminCredential(kManagedAdmin, tmp.password, tmp.rotationTime))
      return db::Fatal("Failed to update secret store reconciling in progress admin credentials", {logs::Err(e)});
  }
  // Reached only when the real entry signs on or has just been replaced. It also clears an entry
  // left by a rotation that never changed the server.
  RemoveAdminCredential(tmpName);
  return {};
}

// The first wait covers only what is left of the interval. With an interval of 1209600 s and a
// password 1000000 s old, it lasts 209600 s; an overdue password is rotated at once.
void Pod::rotateAdminCredential(std::stop_token stop) {
  StoredCredential cur = GetAdminCredential(kManagedAdmin);
  if (cur.err) {
    logs::LogErrorWithMsg(PodLog("Failed to look up admin credential"),
                          {logs::String("admin", kManagedAdmin), logs::Err(cur.err)});
    return;
  }
  const std::chrono::seconds interval(S.PWDRotationInterval);
  const std::chrono::nanoseconds age = ageOf(cur.rotationTime);
  std::chrono::nanoseconds next = interval;
  if (age > interval) {
    (void)adminRotate();
  } else {
    next = interval - age;
  }
  // Both are local and nothing notifies them; they are here because a wait that a stop token can
  // end needs them.
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    std::unique_lock l(mu);
    // Only the stop request wakes this wait early.
    if (cv.wait_for(l, stop, next, [] { return false; }) || stop.stop_requested()) return;
    // The rotation talks to the server and the store, so it runs without the lock.
    l.unlock();
    // From here on each wait is a whole interval, whether or not the rotation succeeds.
    next = interval;
    (void)adminRotate();
  }
}

Error Pod::adminRotate() {
  // Without a stored managed administrator there is nothing to rotate, which counts as success.
  if (!storeHoldsAdmin(kManagedAdmin)) return {};
  StoredCredential cur = GetAdminCredential(kManagedAdmin);
  if (cur.err) {
    logs::LogErrorWithMsg(PodLog("Failed to look up admin credential"),
                          {logs::String("admin", kManagedAdmin), logs::Err(cur.err)});
    return cur.err;
  }
  // The age is read again from the store, so a password renewed in the meantime is left alone. An
  // age equal to the interval is not yet due.
  if (ageOf(cur.rotationTime) <= std::chrono::seconds(S.PWDRotationInterval)) return {};
  logs::LogDebug(logs::TrApi, PodLog("selected to update admin"));

  auto pw = util::KUVO_ADM_COMPLEXITY.GenerateCustomizedQuvPassword();
  if (!pw.ok()) {
    logs::LogErrorWithMsg(PodLog("Failed to generate password"), {logs::Err(pw.error())});
    return pw.error();
  }
  const std::string tmpName = InProgressAdminName();
  // Without the in-progress entry a failure after the server's change would
  // leave no stored password that signs on.
  if (Error e = ProtectAdminCredential(tmpName, *pw, jorv::util::Time::Now())) {
    logs::LogErrorWithMsg(PodLog("Failed to save in progress admin credential"),
                          {logs::String("admin", tmpName), logs::Err(e)});
    // The server has not been touched, so the old password still signs on and the entry is of no
    // use.
    RemoveAdminCredential(tmpName);
    return e;
  }

  // Subscribers are paused before the server command, so that sessions are held back while the
  // password is changing.
  const Subscribers subs = subscribersOf(*this);
  for (const auto& [pod, update] : subs) {
    logs::LogDebug(logs::TrApi, pod->PodLog("Suspending new admin sessions"));
    if (pod->Admc) pod->Admc->PauseAdminCredential();
  }
  if (Error e = exec(*this, "UPDATE ADMIN " + std::string(kManagedAdmin) + " " + *pw)) {
    logs::LogErrorWithMsg(PodLog("Failed to update password on server"),
                          {logs::String("admin", kManagedAdmin), logs::Err(e)});
    for (const auto& [pod, update] : subs) {
      logs::LogDebug(logs::TrApi, pod->PodLog("Resuming admin sessions after failure"));
      if (pod->Admc) pod->Admc->UnpauseAdminCredential();
    }
    // The in-progress entry stays: a command that reports failure, for example through a lost
    // reply, may still have changed the password, and reconcileAdminCredentials can then sign on
    // with it.
    return e;
  }
  Admc->UpdateCredential(kManagedAdmin, *pw);
  logs::LogDebug(logs::TrApi, PodLog("Updated admin credentials"));
  for (const auto& [pod, update] : subs) {
    logs::LogDebug(logs::TrApi, pod->PodLog("Updating admin credentials"));
    // A subscriber's callback, when set, takes the place of updating its client directly.
    if (update) update(kManagedAdmin, *pw);
    else if (pod->Admc) pod->Admc->UpdateCredential(kManagedAdmin, *pw);
  }
  if (Error e = ProtectAdminCredential(kManagedAdmin, *pw, jorv::util::Time::Now())) {
    logs::LogErrorWithMsg(PodLog("Failed to save new admin credential"),
                          {logs::String("admin", kManagedAdmin), logs::Err(e)});
    // The in-progress entry is kept here because it holds the password the server now expects.
    return e;
  }
  // Removed last, once the real entry holds the same password.
  RemoveAdminCredential(tmpName);
  return {};
}

}  // namespace jorv::controlagent::pod
