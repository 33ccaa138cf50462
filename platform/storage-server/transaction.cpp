#include "platform/storage-server/transaction.h"

#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {

namespace {
class FnChange final : public StagedChange {
 public:
  FnChange(std::string d, std::function<uint16_t(const State&)> c, std::function<void(State&)> a)
      : desc_(std::move(d)), check_(std::move(c)), apply_(std::move(a)) {}
  std::string Describe() const override { return desc_; }
  uint16_t Check(const State& s) const override { return check_ ? check_(s) : 0; }
  void Apply(State& s) override { apply_(s); }

 private:
  std::string desc_;
  std::function<uint16_t(const State&)> check_;
  std::function<void(State&)> apply_;
};
}  // namespace

std::unique_ptr<StagedChange> MakeChange(std::string description,
                                         std::function<uint16_t(const State&)> check,
                                         std::function<void(State&)> apply) {
  return std::make_unique<FnChange>(std::move(description), std::move(check), std::move(apply));
}

std::vector<std::string> Transaction::Describe() const {
  std::vector<std::string> out;
  for (auto& c : staged_) out.push_back(c->Describe());
  return out;
}

uint16_t Transaction::Commit(StateStore& store) {
  auto staged = std::move(staged_);
  staged_.clear();
  if (staged.empty()) return 0;
  // Each change is checked against the state its predecessors left, on a
  // copy that replaces the state only when all of them passed: later changes
  // may depend on earlier ones (an object in a file space added just before).
  return store.Write([&](State& s) -> uint16_t {
    State next = s;
    for (auto& c : staged) {
      if (uint16_t reason = c->Check(next)) return reason;
      c->Apply(next);
    }
    s = std::move(next);
    return 0;
  });
}

}  // namespace jorv::platform::storageserver
