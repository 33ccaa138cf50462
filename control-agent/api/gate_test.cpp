/*
 * Checks which account requests the gate lets run, keeps waiting or drops, and how it takes turns
 * with the pod's central writer. Handlers marked by an X-Id header block on a shared hold and log
 * their start and end in one event list, to which the writer's job adds too, so order is judged by
 * positions in that list. The tests with a server set limits before Start, fill slots with held
 * requests, wait until the hold or the counters show them, and only then act. The throwing handler
 * is called through the gate directly, without a server.
 */
#include "control-agent/api/gate.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_primary.h"
#include "control-agent/pod/central/central_server.h"
#include "control-agent/user/testing_password_check.h"

namespace jorv::controlagent::api {
namespace {

using testing::PrimaryFixture;
using Headers = std::vector<std::pair<std::string, std::string>>;

// What happened, in order: "start <id>", "end <id>", "job".
class Events {
 public:
  void Add(std::string e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> All() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // An event that has not happened gives SIZE_MAX, which is above every real position, so the
  // tests use it both to prove absence and as the starting value of a minimum.
  size_t IndexOf(const std::string& e) const {
    std::lock_guard g(mu_);
    auto it = std::find(events_.begin(), events_.end(), e);
    return it == events_.end() ? SIZE_MAX : static_cast<size_t>(it - events_.begin());
  }
  // The predicate is tested before the first sleep, so an event added earlier is found at once.
  // False means 60 seconds went by without it.
  bool WaitFor(const std::string& e) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(60),
                        [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A cache whose one expired entry the writer's kind-8 job removes; the
// removal is the job's event.
class RecordingCache final : public pod::hm2Cache {
 public:
  explicit RecordingCache(Events& e) : events_(e) {}
  int32_t AtomicIncRefcount(int64_t, int32_t count) override { return refs_ += count; }
  // The earliest possible time together with a minimal expiry of zero makes the entry count as
  // expired, which the job needs before it calls Del.
  hashmap::Clock::time_point GetTime(int64_t) const override { return hashmap::Clock::time_point::min(); }
  hashmap::Clock::duration MinimalExpDuring() const override { return {}; }
  void Del(int64_t) override { events_.Add("job"); }
  const std::string& Name() const override { return name_; }

 private:
  Events& events_;
  std::atomic<int32_t> refs_{0};
  const std::string name_ = "recording";
};

class GateTest : public PrimaryFixture {
 protected:
  // Start is left to each test, so that limits, time-outs and the password socket can be set
  // before the server runs.
  void SetUp() override {
    PrimaryFixture::SetUp();
    acme_ = AddAccount("acme", "acme-key", "acme-secret-0016");
    beta_ = AddAccount("beta", "beta-key", "beta-secret-0016");
    // Requests with "X-Id" are held in their handler until the gate opens.
    env_->holdLaterHandlers = [this](http::Request& r) {
      std::string id = r.headers.Get("X-Id");
      // Requests without the header run straight through and leave no events, which is how the
      // tests send probes that must not block.
      if (id.empty()) return;
      events_.Add("start " + id);
      // "firm" ones stay held when their time-out answers them.
      hold_.Pass(id.starts_with("firm") ? Context::Background() : r.ctx);
      events_.Add("end " + id);
    };
  }
  void TearDown() override {
    // The order matters: handlers blocked on the hold must be released before their calls are
    // waited for, and the writer's channel must be closed before the join so that CentralServer
    // can return. A thread still joinable at its destruction would end the process.
    hold_.Open();
    for (auto& f : calls_) f.wait();
    if (writer_.joinable()) {
      acme_->RWCh.Close();
      writer_.join();
    }
    PrimaryFixture::TearDown();
  }

  std::string Token(const std::string& key) {
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{"", key, "JORV Control Agent", now, now, now + 86400};
    return *SignToken(c, *env_->tokenKey());
  }
  // A held account request in the background.
  std::shared_future<http::ClientResponse> Held(const std::string& key, const std::string& id) {
    auto f = std::async(std::launch::async, [this, key, id] {
                return Call("GET", API("session"), {{"Authorization", "Bearer " + Token(key)}, {"X-Id", id}});
              }).share();
    // The last future of a std::async call blocks in its destructor until the call ends. The copy
    // kept here lets a test discard the returned one without waiting for a held request.
    calls_.push_back(f);
    return f;
  }
  int64_t Queued(pod::Pod& p) {
    std::lock_guard g(p.mutex);
    return p.QueuedRequests;
  }
  int64_t Ongoing(pod::Pod& p) {
    std::lock_guard g(p.mutex);
    return p.OngoingRequests;
  }
  bool WaitCounts(pod::Pod& p, int64_t ongoing, int64_t queued) {
    return http::testing::WaitFor([&] { return Ongoing(p) == ongoing && Queued(p) == queued; });
  }
  void StartWriter() {
    // The thread owns a copy of the pod pointer, so the pod lives as long as CentralServer runs on
    // it.
    writer_ = std::thread([p = acme_] { p->CentralServer(); });
  }
  void QueueJob() {
    pod::QueueResourceWrite(*acme_, pod::NewResourceWrite(pod::kRWKindHM2, pod::kRWActionHM2Remove,
                                                          pod::hm2resource{std::make_shared<RecordingCache>(events_), 1}));
  }

  Events events_;
  http::testing::Gate hold_;
  std::vector<std::shared_future<http::ClientResponse>> calls_;
  std::shared_ptr<pod::Pod> acme_, beta_;
  std::thread writer_;
};

// The figures fit a MaxConnections of 100: a tenth, 10, run and 99 wait; one more would bring the
// waiting to 100 and is dropped.
TEST_F(GateTest, ATenthRunsTheRestWaitAndAFullBacklogIsDropped) {
  logs::testing::TempDir dir;
  auto me = user::testing::CurrentAccount();
  ASSERT_TRUE(me);
  user::testing::PasswordCheckService service(JORV_PASSWORD_CHECK, dir.path() + "/quvdbauth");
  ASSERT_TRUE(service.ok());
  ASSERT_EQ(service.Send("user " + me->name + " pw"), "ok");
  env_->passwordCheckSocket = dir.path() + "/quvdbauth";
  Start();

  for (int i = 0; i < 10; ++i) Held("acme-key", "run" + std::to_string(i));
  ASSERT_TRUE(hold_.WaitForWaiting(10));
  // Sent alone and seen in the queue before the other 98, so wait0 is known to be a waiter when
  // the order is checked at the end.
  auto eleventh = Held("acme-key", "wait0");
  ASSERT_TRUE(WaitCounts(*acme_, 10, 1));
  for (int i = 1; i < 99; ++i) Held("acme-key", "wait" + std::to_string(i));
  ASSERT_TRUE(WaitCounts(*acme_, 10, 99));

  auto dropped = Call("GET", API("session"), {{"Authorization", "Bearer " + Token("acme-key")}});
  EXPECT_EQ(dropped.status, 429);
  EXPECT_EQ(ErrorText(dropped.body), "Too many concurrent requests, request dropped");
  EXPECT_EQ(Queued(*acme_), 99) << "a refused request changes no counter";

  // Another account and the instance owner go on.
  EXPECT_EQ(Call("GET", API("session"), {{"Authorization", "Bearer " + Token("beta-key")}}).status, 200);
  EXPECT_EQ(Call("GET", API("status"), {{"Authorization", Basic(me->name, "pw")}}).status, 200);

  hold_.Open();
  for (auto& f : calls_) EXPECT_EQ(f.get().status, 200);
  EXPECT_TRUE(WaitCounts(*acme_, 0, 0));
  // Nobody ran before a slot was free: the first waiter started after the first end.
  size_t firstEnd = SIZE_MAX;
  // The smallest position among the ten ends is the moment the first slot became free.
  for (int i = 0; i < 10; ++i) firstEnd = std::min(firstEnd, events_.IndexOf("end run" + std::to_string(i)));
  EXPECT_LT(firstEnd, events_.IndexOf("start wait0")) << "the eleventh started while ten ran";
}

// With a limit of 10 a tenth is a single slot. One request runs, nine wait, and the next would be
// the tenth waiting, which equals the limit, so it gets 429.
TEST_F(GateTest, OneRunsAtATimeWithTenConnections) {
  acme_->S.MaxConnections = 10;
  Start();
  Held("acme-key", "a");
  ASSERT_TRUE(hold_.WaitForWaiting(1));
  for (int i = 0; i < 9; ++i) Held("acme-key", "q" + std::to_string(i));
  ASSERT_TRUE(WaitCounts(*acme_, 1, 9));
  auto r = Call("GET", API("session"), {{"Authorization", "Bearer " + Token("acme-key")}});
  EXPECT_EQ(r.status, 429);
}

TEST_F(GateTest, TheWritersJobStartsAfterTheLastRunningRequest) {
  Start();
  StartWriter();
  for (int i = 0; i < 3; ++i) Held("acme-key", "run" + std::to_string(i));
  ASSERT_TRUE(hold_.WaitForWaiting(3));
  QueueJob();
  // The writer has the job and waits for the three; newcomers wait for it.
  ASSERT_TRUE(http::testing::WaitFor([&] {
    std::lock_guard g(acme_->mutex);
    return acme_->RWing;
  }));
  // Sent only after RWing was seen. Earlier it could have taken a free slot beside the three and
  // started before the job.
  auto late = Held("acme-key", "late");
  // A request of another account is not held back by acme's writer.
  EXPECT_EQ(Call("GET", API("session"), {{"Authorization", "Bearer " + Token("beta-key")}}).status, 200);
  EXPECT_EQ(events_.IndexOf("job"), SIZE_MAX);
  hold_.Open();
  ASSERT_TRUE(events_.WaitFor("job"));
  EXPECT_EQ(late.get().status, 200);
  size_t job = events_.IndexOf("job");
  for (int i = 0; i < 3; ++i) EXPECT_LT(events_.IndexOf("end run" + std::to_string(i)), job);
  EXPECT_GT(events_.IndexOf("start late"), job);
}

TEST_F(GateTest, TheWritersWaitIsBounded) {
  acme_->RWWaitBound = std::chrono::milliseconds(300);
  Start();
  StartWriter();
  Held("acme-key", "stuck");
  ASSERT_TRUE(hold_.WaitForWaiting(1));
  QueueJob();
  // The job runs although the request still runs, once the bound has passed.
  ASSERT_TRUE(events_.WaitFor("job"));
  // The hold stays closed until TearDown, so the request still occupies its slot while the job has
  // already run.
  EXPECT_EQ(Ongoing(*acme_), 1);
  EXPECT_EQ(events_.IndexOf("end stuck"), SIZE_MAX);
}

TEST_F(GateTest, ARequestTheTimeOutAnsweredLeavesWithoutItsHandler) {
  acme_->S.MaxConnections = 10;
  tune_ = [](PrimaryServerOptions& o) { o.requestTimeout = std::chrono::milliseconds(500); };
  Start();
  // The "firm" prefix keeps this handler blocked past its own 500 ms time-out. It therefore holds
  // the only slot, a tenth of 10, for as long as the second request waits.
  auto first = Held("acme-key", "firm first");
  ASSERT_TRUE(hold_.WaitForWaiting(1));
  auto second = Held("acme-key", "second");
  auto r = second.get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "{\n  \"error\": \"Timeout\"\n}");
  // One is still counted as running because the first handler has not returned, although its
  // client already has an answer.
  ASSERT_TRUE(WaitCounts(*acme_, 1, 0)) << "the answered request left the queue";
  hold_.Open();
  first.wait();
  ASSERT_TRUE(WaitCounts(*acme_, 0, 0));
  // Checked after both counters are back at zero, when no request is left that could still start.
  EXPECT_EQ(events_.IndexOf("start second"), SIZE_MAX);
}

TEST_F(GateTest, AHandlerThatThrowsFreesItsSlot) {
  acme_->S.MaxConnections = 10;
  bool thrown = false;
  http::Handler gated = GainPass(
      [&](http::Request&, http::Response&) {
        thrown = true;
        throw std::runtime_error("handler failed");
      },
      env_);
  http::Request r;
  r.method = "GET";
  r.target = "/api/v1beta/pool";
  // Stands in for the authenticator, which would otherwise put the pod into the request.
  r.env[kCtxPod] = acme_;
  http::Response w;
  EXPECT_THROW(gated(r, w), std::runtime_error);
  // Shows that the exception came from the handler and not from a refusal before it.
  EXPECT_TRUE(thrown);
  EXPECT_EQ(Ongoing(*acme_), 0);
  EXPECT_EQ(Queued(*acme_), 0);
}

}  // namespace
}  // namespace jorv::controlagent::api
