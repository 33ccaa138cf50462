/*
 * Exercises the file-space and pool operations through a session against a test server whose
 * stored state and log of received verbs can be inspected. Besides checking results, the tests
 * count verbs to prove what was or was not sent. Arming an abort makes the server refuse a chosen
 * verb, which reaches the error paths.
 */
#include "api/filespace_ops.h"

#include <gtest/gtest.h>

#include "api/literal_name.h"
#include "api/ops_test_fixture.h"
#include "api/proto_errors.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// An error that is not an abort gives 0xFFFF, so a comparison with an expected reason fails
// plainly instead of dereferencing null.
uint16_t ReasonOf(const Error& e) {
  const auto* a = e.As<AbortError>();
  return a ? a->AbortReason : 0xFFFF;
}

TEST_F(OpsTest, CreateListAndResolveFilespaces) {
  Filespace vol1 = MakeFS("/vol1");
  EXPECT_EQ(vol1.Name, "/vol1");
  EXPECT_EQ(vol1.Node, "NODE1");
  EXPECT_NE(vol1.ID, 0u);
  auto stored = Stored([&](const ss::ObjectStore& o) { return *o.FindFilespace(vol1.ID); });
  EXPECT_EQ(stored.type, "API:Jorv");
  EXPECT_EQ(stored.node, "NODE1");
  Filespace vol2 = MakeFS("/vol2");

  // The same name again: refused without a word to the server.
  size_t adds = Received(VB_FSAdd);
  auto again = NewFilespace(*s_, bg_, "/vol1", std::string(JorvFSType), "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(ReasonOf(again.error()), AbortFSAlreadyDefined);
  EXPECT_EQ(again.error().As<AbortError>()->AbortContext, AbortFilespace);
  EXPECT_EQ(Received(VB_FSAdd), adds);

  auto all = GetAllFilespaces(*s_, bg_);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Name, "/vol1");
  EXPECT_EQ((*all)[1].Name, "/vol2");
  EXPECT_EQ((*all)[1].ID, vol2.ID);

  // The current file space answers a repeated look-up; another name queries.
  size_t queries = Received(VB_FSQryEnhanced);
  // The refused creation above looked up /vol1 and left it current, so the first look-up of /vol2
  // has to query and only the second is answered by the session.
  ASSERT_TRUE(GetFilespace(*s_, bg_, "/vol2").ok());
  ASSERT_TRUE(GetFilespace(*s_, bg_, "/vol2").ok());
  EXPECT_EQ(Received(VB_FSQryEnhanced), queries + 1);
  ASSERT_TRUE(GetFilespace(*s_, bg_, "/vol1").ok());
  EXPECT_EQ(Received(VB_FSQryEnhanced), queries + 2);

  // FSID: a set id is used as it is; id 0 resolves the name.
  EXPECT_EQ(*FSID(*s_, bg_, Filespace{"NODE1", "/vol2", 77}), 77u);
  Filespace byName{"NODE1", "/vol2"};
  // /vol1 is current at this point, so the name is really resolved at the server; the caller's
  // object keeps id 0.
  EXPECT_EQ(*FSID(*s_, bg_, byName), vol2.ID);
  EXPECT_EQ(byName.ID, 0u);

  auto missing = GetFilespace(*s_, bg_, "/nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ReasonOf(missing.error()), AbortNoMatch);

  ASSERT_FALSE(DeleteFilespace(*s_, bg_, "/vol2"));
  // The deleted file space had been the current one, so a stale entry would make this look-up
  // succeed.
  EXPECT_EQ(ReasonOf(GetFilespace(*s_, bg_, "/vol2").error()), AbortNoMatch);
  EXPECT_EQ(GetAllFilespaces(*s_, bg_)->size(), 1u);
}

TEST_F(OpsTest, WildcardNamesAreRefusedBeforeAnythingIsSent) {
  MakeFS("/vol1");
  MakeFS("/vol2");
  // The count is taken after the setup, so any verb sent by the refused calls below would change
  // it.
  size_t verbs = server_->verbLog().Since(0).size();
  // One name has the wildcard at its end, the other is nothing but the wildcard, which could match
  // both file spaces.
  for (std::string name : {std::string("/vol\x18"), std::string("\x18")}) {
    EXPECT_TRUE(NewFilespace(*s_, bg_, name, std::string(JorvFSType), "").error().Is<WildcardInName>());
    EXPECT_TRUE(GetFilespace(*s_, bg_, name).error().Is<WildcardInName>());
    EXPECT_TRUE(DeleteFilespace(*s_, bg_, name).Is<WildcardInName>());
  }
  EXPECT_EQ(server_->verbLog().Since(0).size(), verbs);
  // Both file spaces survive, so no refused deletion was carried out as a pattern.
  EXPECT_EQ(GetAllFilespaces(*s_, bg_)->size(), 2u);
}

TEST_F(OpsTest, CreationAbortsAreErrors) {
  struct Case {
    const char* name;
    uint32_t verb;
    uint16_t reason;
    bool addSent;
  } cases[] = {
      // The server refused the creation itself.
      {"commit aborted", VB_EndTxnEnhanced, AbortNoStorageSpace, true},
      // The look-up was aborted for another reason than no match: whether the
      // name is free is unknown, so nothing is created.
      {"look-up aborted", VB_FSQryEnhanced, AbortSystemError, false},
  };
  // The cases can share /vol1 because each failed creation must leave the store empty, which is
  // checked at the end of every round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t adds = Received(VB_FSAdd);
    // The look-up sends no VB_EndTxnEnhanced, so an abort armed on that verb strikes the
    // creation's commit and not the query before it.
    Arm(AbortOn(c.verb, c.reason));
    auto fs = NewFilespace(*s_, bg_, "/vol1", std::string(JorvFSType), "");
    ASSERT_FALSE(fs.ok());
    EXPECT_EQ(ReasonOf(fs.error()), c.reason);
    EXPECT_EQ(Received(VB_FSAdd), adds + (c.addSent ? 1 : 0));
    EXPECT_EQ(Stored([](const ss::ObjectStore& o) { return o.filespaces().size(); }), 0u);
  }
  // Creating the same name now succeeds, so the aborts left the session usable and nothing behind
  // on the server.
  EXPECT_TRUE(NewFilespace(*s_, bg_, "/vol1", std::string(JorvFSType), "").ok());
}

TEST_F(OpsTest, AgentProtocolTypeInodeMarkAndPoolStatistics) {
  Filespace fs = MakeFS("/vol1");
  auto [t0, e0] = GetFSInfo(*s_, bg_, fs.ID);
  EXPECT_FALSE(e0);
  EXPECT_EQ(t0, 0);
  ASSERT_FALSE(SetFSInfo(*s_, bg_, fs.ID, 3));
  auto [t1, e1] = GetFSInfo(*s_, bg_, fs.ID);
  EXPECT_FALSE(e1);
  EXPECT_EQ(t1, 3);
  // Setting the type of an unknown id aborts with a different reason than reading it:
  // AbortFSNotDefined here, AbortNoMatch below.
  EXPECT_EQ(ReasonOf(SetFSInfo(*s_, bg_, 999, 3)), AbortFSNotDefined);
  auto [t2, e2] = GetFSInfo(*s_, bg_, 999);
  EXPECT_EQ(ReasonOf(e2), AbortNoMatch);
  EXPECT_EQ(t2, 0);

  auto [h0, he0] = GetNodeInodeIDHwm(*s_, bg_);
  EXPECT_FALSE(he0);
  EXPECT_EQ(h0, 0u);
  // 123456789012 does not fit in 32 bits, so the check also catches a mark cut short on the way.
  server_->state().Write([](ss::State& st) { st.objects.inodeHwm["NODE1"] = 123456789012ull; });
  auto [h1, he1] = GetNodeInodeIDHwm(*s_, bg_);
  EXPECT_FALSE(he1);
  EXPECT_EQ(h1, 123456789012ull);

  server_->state().Write([](ss::State& st) {
    // Inside this void lambda a failed ASSERT leaves only the lambda, not the test. The capacity
    // 5000000000 is above 4294967295, so it needs the full 64-bit field.
    ASSERT_FALSE(st.policy.SetPoolJSON(7, nlohmann::json{{"numFiles", 42}, {"capacity", 5000000000ull},
                                                         {"occupancy", 1000}, {"free", 4999999000ull},
                                                         {"access", 1}, {"compress", 2}}));
  });
  auto [st, se] = GetStgpoolStats(*s_, bg_, 7);
  EXPECT_FALSE(se);
  EXPECT_EQ(st, (StgpoolStats{42, 5000000000ull, 1000, 4999999000ull, 1, 2}));
  // The statistics come back beside the server's abort.
  Arm(AbortOn(VB_PaQryStgpoolStats, AbortSystemError));
  auto [st2, se2] = GetStgpoolStats(*s_, bg_, 7);
  EXPECT_EQ(ReasonOf(se2), AbortSystemError);
  EXPECT_EQ(st2.numFiles, 42u);
  // A clean ping shows that the aborted query was read to its end and left no reply on the
  // channel.
  EXPECT_FALSE(s_->Ping(bg_));
}

}  // namespace
}  // namespace jorv::api
