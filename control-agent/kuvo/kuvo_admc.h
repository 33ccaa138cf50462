// KuvoAdmc: a pod's administrator command client toward the storage server.
//
// Commands are queued and run by a few long-lived server threads, each with
// a small session pool of its own (command_client_internal.h): one standard
// thread serves `Requests` strictly in order, the others serve
// `OnDemandRequests` in parallel. Each pool is opened on its thread's first
// request and renewed after a failed one (a failed borrow, a transport or
// protocol failure, or a command whose caller stopped waiting).
//
// Every command passes the special tracer's LogCMD first; every command
// text that reaches a log record or an error goes through sanitizeCommand.
//
// Lifecycle: made by NewKuvoAdmc; the destructor closes both queues, lets
// the threads finish what is queued, and joins them. Callers must not be
// waiting in ExecSync then.
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/admin_command.h"
#include "api/session_pool.h"
#include "api/strivel_client.h"
#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::kuvo {

// The reply to one command. Res is null when the command did not run.
struct AdmResponse {
  std::shared_ptr<const api::CommandResult> Res;
  Error Err;
};

struct AdmCmdReq {
  std::string Command;  // as sent (after LogCMD)
  bool Commit = false;
  bool Confirm = false;
  std::shared_ptr<sync::BoundedQueue<AdmResponse>> Response;  // capacity 1
  // Set by a caller that stopped waiting: the session that served the
  // command is not trusted for the next one.
  std::shared_ptr<std::atomic<bool>> Abandoned;
};

// A result code the caller did not tolerate; its text is the code.
class AdmRCError final : public errors::ErrorBase {
 public:
  explicit AdmRCError(uint16_t code) : Code_(code) {}
  std::string Message() const override { return std::to_string(Code_); }
  uint16_t ResultCode() const { return Code_; }

 private:
  uint16_t Code_;
};

inline constexpr size_t kAdmQueueCapacity = 10;
inline constexpr std::chrono::seconds kAdmDefaultTimeout{300};

// The two pools of the table: standard thread, on-demand thread.
api::PoolConfiguration AdminStandardPool(sec::SSLCtxPtr tls);
api::PoolConfiguration AdminOnDemandPool(sec::SSLCtxPtr tls);

class KuvoAdmc {
 public:
  using CredentialUpdate = std::function<void(std::string name, std::string_view password)>;

  ~KuvoAdmc();
  KuvoAdmc(const KuvoAdmc&) = delete;
  KuvoAdmc& operator=(const KuvoAdmc&) = delete;

  // Runs one command and waits for its reply at most `timeout` (300 s when
  // none; the wait for room in the queue is not counted). Errors carry code
  // 24: the time-out ("Storage Strivel server failed to respond within
  // specified time"), a failure to run the command, or a result code other
  // than 0 that toleratedErrors does not list ("command <sanitized>: <code>",
  // wrapping AdmRCError). The reply comes back with the error when there is one.
  std::pair<AdmResponse, Error> ExecSync(bool ondemand, std::string_view command, bool commit, bool confirm,
                                         const std::vector<uint16_t>& toleratedErrors = {},
                                         std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Queues the command on the standard queue and returns its reply queue at
  // once: no time-out, no result-code check.
  std::shared_ptr<sync::BoundedQueue<AdmResponse>> ExecASync(std::string_view command, bool commit, bool confirm);

  // The credential gate of the administrator client (api/strivel_client.h).
  void PauseAdminCredential();
  void UnpauseAdminCredential();
  void UpdateCredential(std::string admin, std::string_view password);

  // Closes the standard queue: the standard thread ends once it is empty.
  void Close();

  const std::shared_ptr<api::StrivelClient>& client() const { return client_; }

  friend Result<std::pair<std::shared_ptr<KuvoAdmc>, KuvoAdmc::CredentialUpdate>> NewKuvoAdmc(
      std::string, std::string_view, const std::string&, int, const std::string&, bool,
      const std::vector<std::string>&, int, sec::SSLCtxPtr);

 private:
  KuvoAdmc(std::shared_ptr<api::StrivelClient> client, sec::SSLCtxPtr tls);
  // One standard thread and num - 1 on-demand threads.
  void Servers(int num);
  // The body of one server thread.
  void Serve(bool ondemand);

  sync::BoundedQueue<AdmCmdReq> OnDemandRequests{kAdmQueueCapacity};
  sync::BoundedQueue<AdmCmdReq> Requests{kAdmQueueCapacity};
  const std::shared_ptr<api::StrivelClient> client_;  // the administrator, with credential changes
  const sec::SSLCtxPtr tlsConfig_;
  std::vector<std::jthread> servers_;
};

// Makes the client of administrator `admin` toward addr:port and starts
// numServers server threads (at least one). The TLS configuration is the
// agent's client configuration (GlobalAgentSecurityConfig) unless one is
// given; without either it fails. secPath, isCA and hosts are not used.
// The second result installs a new administrator credential in the client.
Result<std::pair<std::shared_ptr<KuvoAdmc>, KuvoAdmc::CredentialUpdate>> NewKuvoAdmc(
    std::string admin, std::string_view pwd, const std::string& addr, int port, const std::string& secPath, bool isCA,
    const std::vector<std::string>& hosts, int numServers, sec::SSLCtxPtr tls = nullptr);

}  // namespace jorv::controlagent::kuvo
