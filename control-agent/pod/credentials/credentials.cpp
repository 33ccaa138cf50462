/*
 * Keeps each credential as two entries of the process's secret store, the password under its name
 * and the time it was set under a derived key, and puts them together again on reading. The
 * exported functions only choose the kind, administrator or node; protect, remove and get do the
 * work. The global store is looked up on every call, so replacing it takes effect with the next
 * call.
 */
#include "control-agent/pod/credentials/credentials.h"

#include <memory>
#include <variant>

#include "common/logs/logs.h"
#include "security/sec/password.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {

const Error ErrCredentialNotProtected = errors::New("credential not in secret store");

namespace {

using sec::AgentCommonConfigType;

// Distinct from ErrCredentialNotProtected, so that a missing store is not mistaken for a name that
// was never stored.
const Error ErrNoSecretStore = errors::New("secret store not prepared");

// "NODE1" gives "NODE1_rotation_time"; its in-progress entry "NODE1_tmp" gives
// "NODE1_tmp_rotation_time", so the two set times never collide.
std::string RotationKey(const std::string& name) { return name + std::string(kRotationTimeSuffix); }

// The password goes first and its failure ends the call, so the set time is not added after a
// failed password.
Error protect(const std::string& name, std::string password, jorv::util::Time date, AgentCommonConfigType kind) {
  auto store = sec::GlobalAgentCommonConfig();
  if (!store) return ErrNoSecretStore;
  if (Error e = store->Add(name, std::move(password), kind)) return e;
  return store->Add(RotationKey(name), date.FormatRFC3339Local(), sec::ExtendedType);
}

// Both removals are attempted whatever the first returns, so a name without a set time, or without
// either entry, is no special case.
void remove(const std::string& name, AgentCommonConfigType kind) {
  auto store = sec::GlobalAgentCommonConfig();
  if (!store) return;
  (void)store->Remove(name, kind);
  (void)store->Remove(RotationKey(name), sec::ExtendedType);
}

StoredCredential get(const std::string& name, AgentCommonConfigType kind) {
  StoredCredential out;
  auto store = sec::GlobalAgentCommonConfig();
  if (!store) {
    out.err = ErrNoSecretStore;
    return out;
  }
  // Asked before unwrapping, so that an absent name yields the one error callers compare by
  // identity, while a password that cannot be unwrapped returns the store's own error.
  if (!store->Exists(name, kind)) {
    out.err = ErrCredentialNotProtected;
    return out;
  }
  auto pw = store->UnwrapString(name, kind);
  if (!pw.ok()) {
    out.err = pw.error();
    return out;
  }
  // Set before the time is looked at: each failure below still hands the password over, which
  // SettlePendingNodePassword relies on.
  out.password = std::move(*pw);
  const std::string key = RotationKey(name);
  auto when = store->UnwrapInterface(key, sec::ExtendedType);
  if (!when.ok()) {
    out.err = when.error();
    return out;
  }
  const auto* text = std::get_if<std::string>(&*when);
  // A missing entry arrives as monostate and not as a failed unwrap, so it is told apart here from
  // one of another type, such as a number.
  if (!text) {
    out.err = std::holds_alternative<std::monostate>(*when)
                  ? errors::Errorf("no set time stored for {}", name)
                  : errors::Errorf("set time of {} is not text", name);
    return out;
  }
  auto t = jorv::util::Time::ParseRFC3339(*text);
  if (!t.ok()) {
    out.err = t.error();
    return out;
  }
  out.rotationTime = *t;
  return out;
}

}  // namespace

Result<std::string> GenerateNodePassword() { return sec::GenerateQuvSafePassword(kGeneratedPasswordLength); }

Error ProtectNodeCredential(const std::string& nodeName, std::string password, jorv::util::Time date) {
  logs::LogInfo("Setting new password and date",
                {logs::String("nodeName", nodeName), logs::String("date", date.FormatRFC3339Local())});
  return protect(nodeName, std::move(password), date, sec::NodeCredType);
}

StoredCredential GetNodeCredential(const std::string& nodeName) { return get(nodeName, sec::NodeCredType); }

Error ProtectAdminCredential(const std::string& adminName, std::string password, jorv::util::Time date) {
  return protect(adminName, std::move(password), date, sec::AdminCredType);
}

StoredCredential GetAdminCredential(const std::string& adminName) {
  return get(adminName, sec::AdminCredType);
}

void RemoveAdminCredential(const std::string& adminName) { remove(adminName, sec::AdminCredType); }

void RemoveNodeCredential(const std::string& nodeName) { remove(nodeName, sec::NodeCredType); }

std::string InProgressCredentialName(const std::string& name) { return name + "_tmp"; }

}  // namespace jorv::controlagent::pod
