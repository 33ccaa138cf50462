// KuvoNodec: the node client of one primary node credential of a pool. It
// signs on as that node (agent sessions of the pool) and creates the node's
// file spaces, one operation at a time on its own server thread, whose
// session pool is opened on the first request and renewed after a failed one.
//
// Operations: "makefs" (Content: the file-space name as a std::string; the
// file space "/" + name of type "API:Jorv" is made, Load is its
// api::Filespace) and "stop" (the thread ends). Malformed requests are
// code 2; a session that could not be had is code 5; no reply within 300 s
// is code 24.
//
// Lifecycle: the owner sends "stop" when the credential goes; the
// destructor closes the queue and joins the thread (after "stop" at once).
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/session_pool.h"
#include "api/strivel_client.h"
#include "common/errors/errors.h"
#include "common/sync/queue.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::kuvo {

struct NodeResponse {
  std::any Load;  // "makefs": the new api::Filespace
  Error Err;
};

struct NodeReq {
  std::string Op;  // "makefs" or "stop"
  std::any Content;
  std::shared_ptr<sync::BoundedQueue<NodeResponse>> Response;  // capacity 1
};

inline constexpr std::chrono::seconds kNodeTimeout{300};

// The node client's pool of the table, for the node of pool `poolId`.
api::PoolConfiguration NodePool(sec::SSLCtxPtr tls, int32_t poolId);

class KuvoNodec {
 public:
  ~KuvoNodec();
  KuvoNodec(const KuvoNodec&) = delete;
  KuvoNodec& operator=(const KuvoNodec&) = delete;

  // Runs one operation and waits for its reply at most 300 s.
  NodeResponse ExecSync(std::string op, std::any content);

  // The credential gate of the node's client (api/strivel_client.h).
  void SetClientPassword(std::string user, std::string_view password);
  void PauseClientCredential();
  void UnpauseClientCredential();

  // Closes the queue: the thread ends once it is empty.
  void Close();

  const std::shared_ptr<api::StrivelClient>& client() const { return client_; }
  int32_t poolId() const { return poolId_; }

  friend Result<std::unique_ptr<KuvoNodec>> NewKuvoNodec(std::string, std::string_view, const std::string&, int,
                                                         const std::string&, bool, const std::vector<std::string>&,
                                                         int32_t, sec::SSLCtxPtr);

 private:
  KuvoNodec(std::shared_ptr<api::StrivelClient> client, sec::SSLCtxPtr tls, int32_t poolId);
  void Serve();

  sync::BoundedQueue<NodeReq> Requests{10};
  const std::shared_ptr<api::StrivelClient> client_;  // the node, with credential changes
  const sec::SSLCtxPtr tlsConfig_;
  const int32_t poolId_;
  std::jthread server_;
};

// Makes the client of `node` toward addr:port and starts its thread. The
// TLS configuration is the agent's client configuration unless one is
// given; without either it fails. secPath, isCA and hosts are not used.
Result<std::unique_ptr<KuvoNodec>> NewKuvoNodec(std::string node, std::string_view pwd, const std::string& addr,
                                                int port, const std::string& secPath, bool isCA,
                                                const std::vector<std::string>& hosts, int32_t poolid,
                                                sec::SSLCtxPtr tls = nullptr);

}  // namespace jorv::controlagent::kuvo
