/*
 * Changes a node's password in the store and on the server so that a stop at any step leaves the
 * server's password stored under one of two names. ChangeNodePassword does the whole change;
 * SettlePendingNodePassword finds the in-progress entry an interrupted change left and repeats its
 * last steps. Both send the password through UpdateNode and remove the in-progress entry only
 * after the main one is stored.
 */
#include "control-agent/pod/credentials/pending_credential.h"

#include <fmt/format.h>

#include "common/logs/logs.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/util/alphanumplus.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::pod {

namespace {

constexpr uint16_t kUpdateTolerated = 10;

// Name and password go into the command unquoted, so both must be free of spaces. A pod without a
// client yields an error like a refusal, and callers need no extra check.
Error UpdateNode(Pod& pod, const std::string& node, const std::string& pw) {
  if (!pod.Admc) return errors::WithCode(errors::New("no administrator client"), 24, false);
  return pod.Admc->ExecSync(false, fmt::format("UPDATE NODE {} {}", node, pw), true, true, {kUpdateTolerated}).second;
}

}  // namespace

std::optional<ChangeFailure> ChangeNodePassword(Pod& pod, const std::string& node, const std::string& pw) {
  const std::string inProgress = InProgressCredentialName(node);
  if (Error e = ProtectNodeCredential(inProgress, pw, jorv::util::Time::Now())) {
    // A failed write leaves the entry in memory, where a later settling would find it and send a
    // password this change gave up.
    RemoveNodeCredential(inProgress);
    return ChangeFailure{ChangeStep::InProgress, e};
  }
  if (Error e = UpdateNode(pod, node, pw)) return ChangeFailure{ChangeStep::Server, e};
  if (Error e = ProtectNodeCredential(node, pw, jorv::util::Time::Now())) return ChangeFailure{ChangeStep::Store, e};
  RemoveNodeCredential(inProgress);
  return std::nullopt;
}

void SettlePendingNodePassword(Pod& pod, const std::string& nodeName) {
  auto store = sec::GlobalAgentCommonConfig();
  const std::string inProgress = InProgressCredentialName(nodeName);
  if (!store || !store->Exists(inProgress, sec::NodeCredType)) return;
  StoredCredential pending = GetNodeCredential(inProgress);
  // Judged by the password and not by err: a damaged set time does not stop the settling, while an
  // entry without a password has nothing to send.
  if (pending.password.empty()) {
    RemoveNodeCredential(inProgress);
    return;
  }
  logs::LogInfo(pod.PodLog("Completing an interrupted node password change"), {logs::String("nodeName", nodeName)});
  Error err = util::ValidateAlphanumplus(nodeName)
                  ? UpdateNode(pod, nodeName, pending.password)
                  : errors::Errorf("node name \"{}\" is not alphanumplus", nodeName);
  if (err) {
    logs::LogErrorWithMsg(pod.PodLog("Failed to update password on server"),
                          {logs::String("user", nodeName), logs::Err(err)});
    return;
  }
  // A store that cannot write its file keeps the change in memory: the
  // password read next is the server's either way.
  if (Error e = ProtectNodeCredential(nodeName, pending.password, jorv::util::Time::Now())) {
    logs::LogErrorWithMsg(pod.PodLog("Failed to save new password"), {logs::String("user", nodeName), logs::Err(e)});
    return;
  }
  RemoveNodeCredential(inProgress);
}

}  // namespace jorv::controlagent::pod
