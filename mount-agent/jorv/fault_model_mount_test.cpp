// The seeded model of file operations while the storage server misbehaves
// at random: dropped and slow dedup queries, refused sign-ons, refused and
// broken container uploads, a failing megablock insert, switched on and off
// between operations, with remounts over the same tables between steps.
// Whatever fsync and close acknowledged, and whatever a refused sync left
// behind once the server answers again, reads back identical, before and
// after a remount over fresh tables; nothing reads back as zeros. Needs root.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/verbs.h"
#include "mount-agent/jorv/ops/write_model_test_util.h"
#include "platform/storage-server/fault_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::ModelRun;
namespace ss = ::jorv::platform::storageserver;

class RandomFaults : public testing::WriteMountTest {
 protected:
  RandomFaults() { cntrTuning_.monitorPeriod = 300ms; }

  // What the server may do, and whether it keeps written bytes from the
  // local containers (lifted before a remount) or only from the server.
  struct Kind {
    const char* name;
    ss::Fault fault;
    bool front;
  };
  static std::vector<Kind> Kinds() {
    ss::Fault slow = ss::FaultOn(api::VB_PaDedupChunksQry, 5);
    slow.delay = 300ms;
    ss::Fault noSignOn = ss::FaultOn(api::VB_Authenticate, 2);
    noSignOn.result = 4;
    ss::Fault refusedEnd = ss::FaultOn(api::VB_PaEndUploadCntrsIdent, 0);
    refusedEnd.result = 2;
    ss::Fault refusedBegin = ss::FaultOn(api::VB_PaBeginUploadCntrsIdent, 0);
    refusedBegin.result = 1;
    return {
        {"one dedup query dropped", ss::DropOn(api::VB_PaDedupChunksQry, 1), true},
        {"dedup queries dropped", ss::DropOn(api::VB_PaDedupChunksQry, 0), true},
        {"slow dedup queries", slow, true},
        {"sign-ons refused", noSignOn, true},
        {"container uploads refused", refusedEnd, false},
        {"container uploads broken", ss::DropOn(api::VB_ExtData, 0), false},
        {"upload batches refused", refusedBegin, false},
        {"one megablock insert dropped", ss::DropOn(api::VB_PaMbIns, 1), false},
    };
  }

  // Arms faults at random and lifts each lasting one after a few seconds
  // (a writer may wait for room while one lasts, so the lift cannot wait
  // for the next operation); retry dates move back while it lives.
  class Chaos {
   public:
    explicit Chaos(RandomFaults& t)
        : t_(t), ager_(t), kinds_(Kinds()), thread_([this](std::stop_token st) { Loop(st); }) {}

    void BeforeOp(std::mt19937_64& g) {
      if (g() % 100 >= 12) return;
      const Kind& k = kinds_[g() % kinds_.size()];
      const auto life = std::chrono::milliseconds(500 + g() % 3000);
      std::lock_guard l(mu_);
      if (lifted_) return;
      armed_.push_back({t_.server_->faults().Add(k.fault), k.front, std::chrono::steady_clock::now() + life});
    }
    void Quiesce() { Lift([](const Armed& a) { return a.front; }); }
    void LiftAll() {
      {
        std::lock_guard l(mu_);
        lifted_ = true;
      }
      Lift([](const Armed&) { return true; });
    }

   private:
    struct Armed {
      uint64_t id;
      bool front;
      std::chrono::steady_clock::time_point until;
    };
    template <typename Pred>
    void Lift(Pred p) {
      std::lock_guard l(mu_);
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (p(*it)) {
          t_.server_->faults().Remove(it->id);
          it = armed_.erase(it);
        } else {
          ++it;
        }
      }
    }
    void Loop(std::stop_token st) {
      while (!st.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        Lift([now](const Armed& a) { return a.until <= now; });
        std::this_thread::sleep_for(100ms);
      }
    }

    RandomFaults& t_;
    RetryAger ager_;
    const std::vector<Kind> kinds_;
    std::mutex mu_;
    std::vector<Armed> armed_;
    bool lifted_ = false;
    std::jthread thread_;  // last: stopped before the rest goes
  };

  void RunSeeds(std::vector<uint64_t> seeds) {
    int refused = 0;
    std::vector<std::unique_ptr<ModelRun>> runs;
    for (uint64_t seed : testing::ModelSeeds(std::move(seeds))) {
      Chaos chaos(*this);
      runs.push_back(std::make_unique<ModelRun>(
          *this, seed,
          std::vector<std::string>{fmt::format("f{}a", seed), fmt::format("f{}b", seed), fmt::format("f{}c", seed)},
          true));
      runs.back()->WithFaults({[&](std::mt19937_64& g) { chaos.BeforeOp(g); }, [&] { chaos.Quiesce(); },
                               [&] { chaos.LiftAll(); },
                               [&] {
                                 Unmount();
                                 BuildWhole(false);
                                 if (HasFatalFailure()) return;
                                 EXPECT_NE(Volume(vol_), 0u);
                                 Mount();
                               },
                               40});
      runs.back()->Run(120);
      if (HasFailure()) return;
      refused += runs.back()->refused();
      runs.back()->Verify("after its run");
    }
    RecordProperty("refused", refused);
    RemountRebuilt();
    for (auto& r : runs) r->Verify("after the remount over fresh tables");
  }
};

TEST_F(RandomFaults, SeededOperationsLoseNothing) { RunSeeds({7, 8}); }

}  // namespace
}  // namespace jorv::mountagent::jorv
