// The transaction of one resource operation: the request's own when its
// context carries one (its beginner ends it), else a new one that is ours
// to commit, rolled back when the operation leaves without committing.
#pragma once

#include "common/errors/errors.h"
#include "common/sync/context.h"
#include "control-agent/db/handle.h"

namespace jorv::controlagent::pod::internal {

class RequestTxn {
 public:
  // The error of GetTxn (code 3) when none can be had.
  static Result<RequestTxn> Begin(db::DBHandle& h, const Context* ctx) {
    auto begun = h.GetTxn(ctx);
    if (!begun.ok()) return begun.error();
    return RequestTxn(begun->txn, !(ctx && db::TxnOf(*ctx)));
  }
  RequestTxn(RequestTxn&& o) noexcept : txn_(std::move(o.txn_)), own_(o.own_) { o.txn_.reset(); }
  RequestTxn& operator=(RequestTxn&&) = delete;
  ~RequestTxn() { Rollback(); }

  db::Txn* get() const { return txn_.get(); }
  // Commits a transaction of our own; the request's is left to its beginner.
  Error Commit() { return own_ && !txn_->Done() ? txn_->Commit() : Error(); }
  // Rolls back a transaction of our own that is still open.
  void Rollback() {
    if (txn_ && own_ && !txn_->Done()) (void)txn_->Rollback();
  }

 private:
  RequestTxn(db::TxnPtr txn, bool own) : txn_(std::move(txn)), own_(own) {}
  db::TxnPtr txn_;
  bool own_;
};

}  // namespace jorv::controlagent::pod::internal
