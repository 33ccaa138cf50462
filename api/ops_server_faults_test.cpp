// The operations against a server that answers out of turn: handlers
// registered over the stand-in's own for the verbs each case asks about.
#include <gtest/gtest.h>

#include "api/filespace_ops.h"
#include "api/fs_verbs.h"
#include "api/object_meta_ops.h"
#include "api/ops_test_fixture.h"
#include "api/policy.h"
#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/transaction.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// Builds a verb from the record and replies with it. A failed build is returned without sending
// anything; the handlers stop on any error, so no end verb follows a reply that failed.
template <class T>
Error Send(ss::Conversation& c, uint32_t code, const T& rec) {
  auto v = MakeVerb(code, rec);
  return v ? c.Reply(*v) : v.error();
}

// Scripts the server's answers to five queries. Sign-on is not among them, so SetUp and Reopen
// work as in the base fixture.
class OutOfTurnTest : public OpsTest {
 protected:
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    // The lambda captures nothing, so it can be called after Options has returned.
    o.extraHandlers = [](ss::HandlerRegistry& r) {
      // The policy query ended at once, without the policy set.
      r.Add<PSQryVerb>(VB_PSQry, ss::Phase::SignedOn,
                       [](ss::Conversation& c, const VerbWrapper&, const PSQryVerb&) {
                         return ss::EndQueryTransaction(c, 0);
                       });
      // A file-space query ended by the client's kind of end verb.
      r.Add<FSQryEnhancedVerb>(VB_FSQryEnhanced, ss::Phase::SignedOn,
                               [](ss::Conversation& c, const VerbWrapper&, const FSQryEnhancedVerb&) {
                                 // This handler does not go through EndQueryTransaction, so it
                                 // clears the session's transaction itself. The test sends its
                                 // next query on the same session.
                                 c.session().txn.reset();
                                 // The client expects VB_EndTxn here; VB_EndTxnEnhanced is the
                                 // verb the client itself sends to commit.
                                 return c.Reply(NewEndTxnEnhancedVerb(VoteCommit));
                               });
      // Statistics ended before they were sent.
      r.Add<PaQryStgpoolStatsVerb>(VB_PaQryStgpoolStats, ss::Phase::SignedOn,
                                   [](ss::Conversation& c, const VerbWrapper&, const PaQryStgpoolStatsVerb&) {
                                     return ss::EndQueryTransaction(c, 0);
                                   });
      // Two agent-protocol types: the second counts.
      r.Add<PaFsQryVerb>(VB_PaFsQry, ss::Phase::SignedOn,
                         [](ss::Conversation& c, const VerbWrapper&, const PaFsQryVerb&) -> Error {
                           // Sends type 1, then type 2, then the end, so a reader that stops at
                           // the first reply would return 1.
                           for (uint16_t t : {1, 2})
                             if (Error e = Send(c, VB_PaFsQryResp, PaFsQryRespVerb{0, t})) return e;
                           return ss::EndQueryTransaction(c, 0);
                         });
      // The same sequence twice: the later megablock replaces the earlier.
      r.Add<ObjMbQueryVerb>(VB_MBQueryIdent, ss::Phase::SignedOn,
                            [](ss::Conversation& c, const VerbWrapper&, const ObjMbQueryVerb&) -> Error {
                              // Sequence 4 is sent with 100 and then 200, and -1 follows with 300.
                              // The reader should end with {-1: 300, 4: 200}, whatever order the
                              // replies came in.
                              for (uint64_t mb : {100, 200})
                                if (Error e = Send(c, VB_MBQueryResp, ObjMbQueryRespVerb{4, mb})) return e;
                              if (Error e = Send(c, VB_MBQueryResp, ObjMbQueryRespVerb{-1, 300})) return e;
                              return ss::EndQueryTransaction(c, 0);
                            });
    };
    return o;
  }
};

// The cases run one after another on s_, so each must leave a session in step or have it replaced
// before the next one.
TEST_F(OutOfTurnTest, AnswersOutOfTurn) {
  auto policy = GetPolicyAndMgmtClass(*s_, bg_);
  ASSERT_FALSE(policy.ok());
  ASSERT_TRUE(policy.error().As<OutOfSequence>());
  // The error names the verb that did arrive, here the early end of the query.
  EXPECT_EQ(policy.error().As<OutOfSequence>()->VerbError.Actual, VB_EndTxn);
  // The session is marked as failed and replaced, so that nothing left of this exchange reaches
  // the next case.
  s_->MarkError(bg_);
  Reopen();

  auto fs = GetFilespace(*s_, bg_, "/vol1");
  ASSERT_FALSE(fs.ok());
  EXPECT_TRUE(fs.error().As<OutOfSequence>());
  // A failed lookup must not leave a current file space on the session.
  EXPECT_FALSE(s_->CurrentFilespace());

  auto [stats, serr] = GetStgpoolStats(*s_, bg_, 1);
  EXPECT_TRUE(serr.As<OutOfSequence>());
  // The statistics come back beside the error and must hold only default values.
  EXPECT_EQ(stats, StgpoolStats{});
  s_->MarkError(bg_);
  Reopen();

  auto [type, terr] = GetFSInfo(*s_, bg_, 1);
  EXPECT_FALSE(terr) << terr.Message();
  // The type from the last reply wins, and a second reply is not an error.
  EXPECT_EQ(type, 2);

  auto [list, lerr] = QueryMbForObj(*s_, bg_, 1, 0, 5, 5);
  ASSERT_FALSE(lerr) << lerr.Message();
  EXPECT_EQ(list->Snapshot(), (std::map<int32_t, uint64_t>{{-1, 300}, {4, 200}}));
}

TEST_F(OpsTest, MegablockListOfAnObjectWithoutMegablocks) {
  Filespace fs = MakeFS("/vol1");
  // Puts the object straight into the server's state, with no megablock linked to it. Its node and
  // file space are those the session asks about.
  server_->state().Write([&](ss::State& st) {
    ss::StoredObject o;
    o.id = 77;
    o.node = "NODE1";
    o.fsId = fs.ID;
    o.hl = "/", o.ll = "f";
    st.objects.PutObject(o);
  });
  // Object 77 exists but has no megablocks: that is an empty list and no error.
  auto [list, err] = QueryMbForObj(*s_, bg_, fs.ID, 0, 77, 77);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(list->Size(), 0u);
  // Object 78 was never stored, so the server aborts the query. The error carries the file-space
  // context.
  auto [none, nerr] = QueryMbForObj(*s_, bg_, fs.ID, 0, 78, 78);
  ASSERT_TRUE(nerr.As<AbortError>());
  EXPECT_EQ(nerr.As<AbortError>()->AbortContext, AbortFilespace);
  EXPECT_TRUE(none) << "the list comes back beside the server's abort";
}

}  // namespace
}  // namespace jorv::api
