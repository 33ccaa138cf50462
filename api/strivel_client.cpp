/*
 * Makes sign-ons and credential changes take turns over one node, password and update time. Under
 * the mutex, a flag marks a pending change and a count tracks credentials in use. Readers wait for
 * the flag to clear, then raise the count; a changer sets the flag and may wait for the count to
 * reach zero. One condition variable serves both waits, so signals go to all waiters.
 */
#include "api/strivel_client.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "api/proto_errors.h"

namespace jorv::api {
namespace {

StrivelClient::Time NowUTC() { return std::chrono::system_clock::now(); }

}  // namespace

StrivelClient::StrivelClient(std::string node, std::string server, std::string_view password, std::string endpoint,
                             bool supportCredentialChanges, std::string adminEndpoint)
    : server_(std::move(server)),
      endpoint_(std::move(endpoint)),
      adminEndpoint_(std::move(adminEndpoint)),
      supportCredentialChanges_(supportCredentialChanges),
      node_(std::move(node)),
      password_(sec::Scrambled::Of(password)),
      credentialUpdateTime_(NowUTC()) {}

std::shared_ptr<StrivelClient> NewStrivelClient(std::string node, std::string server, std::string_view password,
                                                std::string endpoint, bool supportCredentialChanges,
                                                std::string adminEndpoint) {
  return std::make_shared<StrivelClient>(std::move(node), std::move(server), password, std::move(endpoint),
                                         supportCredentialChanges, std::move(adminEndpoint));
}

std::string StrivelClient::Node() const {
  std::lock_guard lk(mu_);
  return node_;
}

StrivelClient::Time StrivelClient::CredentialUpdateTime() const {
  std::lock_guard lk(mu_);
  return credentialUpdateTime_;
}

// The password changes under the credential lock, so it is read under it
// too; the lock is only held for the copy, never while a sign-on runs.
std::string StrivelClient::Password() const {
  std::lock_guard lk(mu_);
  return password_.Reveal();
}

void StrivelClient::SetPassword(std::string_view pwd) {
  std::lock_guard lk(mu_);
  setPasswordLocked(pwd);
}

// Expects mu_ to be held. UpdateCredential already holds it, and the mutex is not recursive, so
// SetPassword cannot be called from there.
void StrivelClient::setPasswordLocked(std::string_view pwd) { password_ = sec::Scrambled::Of(pwd); }

void StrivelClient::PrepareUpdateCredential(bool wait) {
  if (!supportCredentialChanges_) return;
  std::unique_lock lk(mu_);
  // Set before the wait, so new readers are held back and the count can only fall while the flag
  // stands.
  credentialChanging_ = true;
  if (wait) credentialCond_.wait(lk, [&] { return signOnsInProgress_ == 0; });
}

void StrivelClient::CancelCredentialUpdate() {
  if (!supportCredentialChanges_) return;
  {
    std::lock_guard lk(mu_);
    credentialChanging_ = false;
  }
  credentialCond_.notify_all();
}

void StrivelClient::UpdateCredential(std::string node, std::string_view password) {
  if (!supportCredentialChanges_) return;
  {
    std::lock_guard lk(mu_);
    node_ = std::move(node);
    setPasswordLocked(password);
    // Moves in the same locked step as node and password, so a reader gets all three from one
    // update. SetPassword leaves it alone.
    credentialUpdateTime_ = NowUTC();
    credentialChanging_ = false;
  }
  credentialCond_.notify_all();
}

StrivelClient::Credential StrivelClient::ReadCredential() {
  std::unique_lock lk(mu_);
  if (supportCredentialChanges_) {
    credentialCond_.wait(lk, [&] { return !credentialChanging_; });
    ++signOnsInProgress_;
  }
  return Credential{node_, password_.Reveal(), credentialUpdateTime_};
}

std::optional<StrivelClient::Credential> StrivelClient::ReadCredentialUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (supportCredentialChanges_) {
    // With no change pending this succeeds even past the deadline. On a timeout the count was not
    // raised, so completing would take away another sign-on's share.
    if (!credentialCond_.wait_until(lk, deadline, [&] { return !credentialChanging_; })) return std::nullopt;
    ++signOnsInProgress_;
  }
  return Credential{node_, password_.Reveal(), credentialUpdateTime_};
}

void StrivelClient::CompleteCredentialUse() {
  if (!supportCredentialChanges_) return;
  {
    std::lock_guard lk(mu_);
    // The count is unsigned: an unmatched call at 0 would wrap to the largest value and leave a
    // waiting changer blocked.
    if (signOnsInProgress_ > 0) --signOnsInProgress_;
  }
  credentialCond_.notify_all();
}

logs::Fields StrivelClient::LogFields() const {
  std::lock_guard lk(mu_);
  return {logs::String("node", node_), logs::String("endpoint", endpoint_),
          logs::String("adminendpoint", adminEndpoint_),
          logs::Bool("supportsCredentialChanges", supportCredentialChanges_),
          logs::String("lastCredentialUpdate",
                       fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::nanoseconds>(credentialUpdateTime_)))};
}

SessionError::SessionError(std::shared_ptr<const StrivelClient> client, AuthResultCode resultCode)
    : Client(std::move(client)), ResultCode(resultCode) {
  // Copies taken now keep the node as it was at the error, even if the credential is updated
  // later.
  if (Client) {
    endpoint_ = Client->Endpoint();
    node_ = Client->Node();
  }
}

}  // namespace jorv::api
