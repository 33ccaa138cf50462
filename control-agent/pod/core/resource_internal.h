// Helpers the volume and snapshot files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>
#include <string_view>

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "control-agent/db/handle.h"
#include "control-agent/pod/core/chain_hold.h"

namespace jorv::controlagent::pod {
class Pod;
struct Poolv1;
struct ProxyAgent;
}

namespace jorv::controlagent::pod::internal {

// A database error with code 3, logged where it is made.
inline Error DBErr(const Error& err) { return errors::WithCode(err, errors::GRC_DB_ERROR, true); }

// The request's transaction (GetTxn): the one the context carries, else a
// new one this operation ends. Unless Keep() was called, one this operation
// began is rolled back when the object goes; a context's stays its caller's.
class RequestTxn {
 public:
  static Result<RequestTxn> Begin(db::DBHandle& dbh, const Context* ctx) {
    auto begun = dbh.GetTxn(ctx);
    if (!begun.ok()) return begun.error();
    return RequestTxn(begun->txn, !(ctx && db::TxnOf(*ctx)));
  }
  RequestTxn(RequestTxn&& o) noexcept : txn_(std::move(o.txn_)), own_(o.own_), keep_(o.keep_) { o.txn_.reset(); }
  RequestTxn& operator=(RequestTxn&&) = delete;
  ~RequestTxn() {
    if (!keep_) Rollback();
  }

  db::Txn* get() const { return txn_.get(); }
  db::Txn& operator*() const { return *txn_; }
  // Commits a transaction this operation began; success for a context's.
  Error CommitOwn() { return own_ ? txn_->Commit() : Error(); }
  void Keep() { keep_ = true; }
  // Rolls back now a transaction this operation began that is still open.
  void Rollback() {
    if (own_ && txn_ && !txn_->Done()) (void)txn_->Rollback();
  }

 private:
  RequestTxn(db::TxnPtr t, bool own) : txn_(std::move(t)), own_(own) {}
  db::TxnPtr txn_;
  bool own_ = false;
  bool keep_ = false;
};

// The first links of a resource's chain: the pool and its primary
// credential (read), then the agent when given (read), its lock and release
// traced with the two texts and the agent's address.
std::vector<ChainLink> PoolAgentLinks(const Pod* pod, Poolv1& pool, ProxyAgent* agent, const char* lockedText,
                                      const char* unlockedText);

// A cache's bound and idle time: bound and "pod.hm2_expiration_interval"
// minutes, or 1 and 30 minutes while caching is off.
struct CacheLimits {
  int64_t bound;
  std::chrono::minutes timeout;
};
CacheLimits CacheLimitsOf(const Pod& pod, int64_t bound);

// "(<pod label>) msg", "(CommonPod) msg" without a pod.
std::string LabelOf(const Pod* pod, std::string_view msg);

}  // namespace jorv::controlagent::pod::internal
