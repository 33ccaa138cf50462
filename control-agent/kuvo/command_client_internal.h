// What the command clients' server threads share.
//
// ServerPool: the session pool of one server thread: opened on
// the first request, and shut down and opened anew for the request after a
// failed one, so that a broken connection or a changed credential heals on
// the next command.
//
// Used by the thread that owns it only; the pool itself is thread-safe.
#pragma once

#include <memory>

#include "api/session_pool.h"
#include "common/errors/errors.h"

namespace jorv::controlagent::kuvo::internal {

// The agent's client TLS configuration toward the storage server, or tls
// when given.
Result<sec::SSLCtxPtr> ClientTLS(sec::SSLCtxPtr tls);

class ServerPool {
 public:
  // `client` must be non-null.
  ServerPool(std::shared_ptr<api::StrivelClient> client, api::PoolConfiguration cfg)
      : client_(std::move(client)), cfg_(std::move(cfg)) {}
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;
  ~ServerPool() { reset(); }

  // One session of the current pool, renewing the pool first when the last
  // request failed or there is none. A failure is logged ("Failed to get
  // session from session pool"), counts as a failed request and comes back
  // as code 5 "Failed to get session".
  Result<api::SessionPtr> Borrow(const Context& ctx);
  // Hands the session back (a non-null err retires it).
  void Return(const Context& ctx, api::SessionPtr s, const Error& err = {});
  // Whether the request just served failed: the next Borrow renews.
  void SetFailed(bool failed) { failed_ = failed; }
  api::SessionPool* pool() const { return pool_.get(); }

 private:
  void reset();

  const std::shared_ptr<api::StrivelClient> client_;
  const api::PoolConfiguration cfg_;
  std::unique_ptr<api::SessionPool> pool_;
  bool failed_ = false;  // the previous request failed
};

}  // namespace jorv::controlagent::kuvo::internal
