// StrivelClient: the identity an agent signs on with, and its credential gate.
//
// One instance (held by shared_ptr) is shared by every session opened for
// the identity. The password is held scrambled and revealed only for a
// sign-on. With credential changes supported, a change is announced first
// (PrepareUpdateCredential), which holds back new sign-ons and can wait for
// those in progress; UpdateCredential or CancelCredentialUpdate then lets the
// held-back sign-ons continue with whatever credential is current.
//
// Calling order: a sign-on calls ReadCredential once and, whatever the
// outcome, CompleteCredentialUse once. The credential lock is never held
// across network I/O.
//
// Thread safety: every operation may be called from any thread. Node,
// password and update time are read and written under the credential lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/logs/logs.h"
#include "security/sec/obfuscate.h"

namespace jorv::api {

class StrivelClient {
 public:
  using Time = std::chrono::system_clock::time_point;

  // What one sign-on uses.
  struct Credential {
    std::string node;
    std::string password;  // clear; the caller drops it after the sign-on
    Time updateTime;
  };

  StrivelClient(std::string node, std::string server, std::string_view password, std::string endpoint,
                bool supportCredentialChanges, std::string adminEndpoint);
  StrivelClient(const StrivelClient&) = delete;
  StrivelClient& operator=(const StrivelClient&) = delete;

  std::string Node() const;
  const std::string& Server() const { return server_; }
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& AdminEndpoint() const { return adminEndpoint_; }
  bool SupportCredentialChanges() const { return supportCredentialChanges_; }
  Time CredentialUpdateTime() const;

  // The clear password.
  std::string Password() const;
  // Replaces the kept password (no gate involved).
  void SetPassword(std::string_view pwd);

  // Announces a credential change (gate active only); with wait, returns
  // once no sign-on holds a credential.
  void PrepareUpdateCredential(bool wait);
  void CancelCredentialUpdate();
  // Installs a new credential and releases held-back sign-ons (gate active
  // only; without the gate nothing changes).
  void UpdateCredential(std::string node, std::string_view password);

  // The credential for one sign-on; blocks while a change is pending.
  Credential ReadCredential();
  // As ReadCredential, but gives up at deadline while a change is still
  // pending: nothing is read then, and nothing is to be completed.
  std::optional<Credential> ReadCredentialUntil(std::chrono::steady_clock::time_point deadline);
  void CompleteCredentialUse();

  // The structured log form: never the server name, password or gate state.
  logs::Fields LogFields() const;

 private:
  void setPasswordLocked(std::string_view pwd);

  const std::string server_;
  const std::string endpoint_;
  const std::string adminEndpoint_;
  const bool supportCredentialChanges_;

  mutable std::mutex mu_;  // the credential lock
  std::condition_variable credentialCond_;
  std::string node_;
  sec::Scrambled password_;  // padded to whole blocks and scrambled; keeps its clear length
  Time credentialUpdateTime_;
  bool credentialChanging_ = false;
  uint64_t signOnsInProgress_ = 0;
};

std::shared_ptr<StrivelClient> NewStrivelClient(std::string node, std::string server, std::string_view password,
                                                std::string endpoint, bool supportCredentialChanges,
                                                std::string adminEndpoint);

}  // namespace jorv::api
