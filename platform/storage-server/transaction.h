// A transaction open on one session, and the changes it stages.
//
// Verbs inside an update transaction do not touch the server's state: they
// stage changes here. On the client's commit vote the staged changes are
// checked and applied in order to a copy of the state, under one write lock
// of the StateStore, and the copy replaces the state only when every check
// passed: a transaction is applied whole or not at all. The copy shares the
// large components with the state until a change reaches one of them
// (copy_on_write.h): only what the transaction changes is copied, and
// stored chunk bytes never are. On an abort
// vote (or an injected abort, or a failed check) the staged changes are
// dropped. Handlers that hand out identifiers before the commit (object ids)
// allocate them when they stage.
//
// Thread safety: owned by one session and used on its thread; Commit takes
// the store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace jorv::platform::storageserver {

struct State;
class StateStore;

class StagedChange {
 public:
  virtual ~StagedChange() = default;
  // One line for logs ("add file space /vol1").
  virtual std::string Describe() const = 0;
  // Whether the change can apply to `s` (the state with the transaction's
  // earlier changes applied): 0, or the abort reason that ends the
  // transaction (an AbortReason value).
  virtual uint16_t Check(const State& s) const {
    (void)s;
    return 0;
  }
  // Applies the change; called right after its Check passed.
  virtual void Apply(State& s) = 0;
};

// A change made of two functions, for handlers that need no class.
std::unique_ptr<StagedChange> MakeChange(std::string description,
                                         std::function<uint16_t(const State&)> check,
                                         std::function<void(State&)> apply);

class Transaction {
 public:
  enum class Kind { Plain, Enhanced };  // VB_BeginTxn or VB_BeginTxnEnhanced

  Transaction(Kind kind, uint64_t bytesEstimate) : kind_(kind), bytes_(bytesEstimate) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Kind kind() const { return kind_; }
  uint64_t bytesEstimate() const { return bytes_; }

  void Stage(std::unique_ptr<StagedChange> c) { staged_.push_back(std::move(c)); }
  size_t staged() const { return staged_.size(); }
  std::vector<std::string> Describe() const;

  // Checks then applies every staged change; 0 on success, else the first
  // failing check's abort reason (and nothing applied). Empties the stage.
  uint16_t Commit(StateStore& store);
  // Drops every staged change.
  void Abort() { staged_.clear(); }

 private:
  const Kind kind_;
  const uint64_t bytes_;
  std::vector<std::unique_ptr<StagedChange>> staged_;
};

}  // namespace jorv::platform::storageserver
