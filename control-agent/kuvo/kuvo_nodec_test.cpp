// KuvoNodec against the stand-in over TLS, in both certificate modes.
#include "control-agent/kuvo/kuvo_nodec.h"

#include <gtest/gtest.h>

#include "api/objects.h"
#include "control-agent/kuvo/testing_standin.h"

namespace jorv::controlagent::kuvo {
namespace {

using namespace std::chrono_literals;
using testing::KuvoStandinTest;
namespace ss = jorv::platform::storageserver;

class KuvoNodecTest : public KuvoStandinTest {
 protected:
  // The stand-in's file spaces of the node: name -> type.
  std::map<std::string, std::string> Filespaces(const std::string& node) {
    // The map is built while Read runs and returned by value, so the caller holds no reference
    // into the server's state.
    return server_->state().Read([&](const ss::State& s) {
      std::map<std::string, std::string> out;
      for (const auto& [id, fs] : s.objects.filespaces())
        if (fs.node == node) out[fs.name] = fs.type;
      return out;
    });
  }
};
JORV_KUVO_CERT_MODES(KuvoNodecTest);

TEST_P(KuvoNodecTest, MakefsCreatesTheVolumesFileSpace) {
  auto nodec = Nodec("NODE1", "node-pw-1", 7);
  ASSERT_TRUE(nodec);
  NodeResponse r = nodec->ExecSync("makefs", std::string("vol-17"));
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The pointer form of any_cast gives null for a wrong type instead of throwing, so the assertion
  // below can end the test before fs is used.
  auto* fs = std::any_cast<api::Filespace>(&r.Load);
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Name, "/vol-17");
  EXPECT_NE(fs->ID, 0u);
  EXPECT_EQ(Filespaces("NODE1"), (std::map<std::string, std::string>{{"/vol-17", "API:Jorv"}}));
  // The node's sessions are agent sessions of its pool.
  bool sawAgent = false;
  for (const auto& e : server_->verbLog().Since(0))
    if (e.verb == api::VB_PaPing && e.account == "NODE1") sawAgent = true;
  EXPECT_TRUE(sawAgent);

  // A file space that exists already: the server's refusal comes back, and
  // the next request is served on a new pool.
  NodeResponse again = nodec->ExecSync("makefs", std::string("vol-17"));
  EXPECT_TRUE(again.Err);
  EXPECT_FALSE(again.Load.has_value());
  NodeResponse other = nodec->ExecSync("makefs", std::string("vol-18"));
  EXPECT_FALSE(other.Err) << other.Err.Message();
  // The two are /vol-17 from the first request and /vol-18 from the one after the refusal.
  EXPECT_EQ(Filespaces("NODE1").size(), 2u);
}

TEST_P(KuvoNodecTest, MalformedRequestsAreCode2) {
  auto nodec = Nodec("NODE1", "node-pw-1", 7);
  ASSERT_TRUE(nodec);
  // The first two cases vary only the content: an int, then an any holding nothing. The third has
  // a valid string, so only its operation can be the reason for the refusal.
  const struct {
    const char* op;
    std::any content;
    const char* text;
  } cases[] = {
      {"makefs", 42, "Failed to convert content 42 to string"},
      {"makefs", std::any{}, "Failed to convert content <nil> to string"},
      {"frob", std::string("x"), "unsupported op frob"},
  };
  for (const auto& c : cases) {
    NodeResponse r = nodec->ExecSync(c.op, c.content);
    EXPECT_EQ(errors::Code(r.Err), errors::GRC_SYSTEM_ERROR) << c.text;
    EXPECT_EQ(r.Err.Message(), c.text);
    EXPECT_FALSE(r.Load.has_value());
  }
  EXPECT_TRUE(Filespaces("NODE1").empty());
}

TEST_P(KuvoNodecTest, WrongPasswordIsCode5AndANewPasswordHeals) {
  auto nodec = Nodec("NODE1", "wrong", 7);
  // A wrong password does not show here, because the session pool is opened only when a request
  // first needs it.
  ASSERT_TRUE(nodec);
  NodeResponse r = nodec->ExecSync("makefs", std::string("v1"));
  EXPECT_EQ(errors::Code(r.Err), errors::GRC_INTERNAL_ERROR);
  EXPECT_EQ(r.Err.Message(), "Failed to get session");
  // The password is changed on the running client. The same request then succeeds without a second
  // KuvoNodec, which shows that the earlier failure is not kept.
  nodec->SetClientPassword("NODE1", "node-pw-1");
  r = nodec->ExecSync("makefs", std::string("v1"));
  EXPECT_FALSE(r.Err) << r.Err.Message();
}

TEST_P(KuvoNodecTest, StopEndsTheThread) {
  auto nodec = Nodec("NODE1", "node-pw-1", 7);
  ASSERT_TRUE(nodec);
  NodeResponse r = nodec->ExecSync("stop", {});
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Load.has_value());
  // Nothing serves the queue any more: a later request is refused at once.
  const auto start = std::chrono::steady_clock::now();
  NodeResponse late = nodec->ExecSync("makefs", std::string("v2"));
  EXPECT_EQ(errors::Code(late.Err), errors::GRC_KUVO_INTERNAL_ERROR);
  // The elapsed time matters as much as the code, since a request that ran out of time would carry
  // code 24 as well. The bound of 60 s lies far below the 300 s of kNodeTimeout, so only a refusal
  // without waiting passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(Filespaces("NODE1").empty());
}

}  // namespace
}  // namespace jorv::controlagent::kuvo
