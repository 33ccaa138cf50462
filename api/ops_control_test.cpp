// The policy, pool statistics and inode mark the stand-in hands out, set
// through its control interface and read back over a session.
#include <gtest/gtest.h>

#include "api/filespace_ops.h"
#include "api/ingest.h"
#include "api/object_meta_ops.h"
#include "api/ops_test_fixture.h"
#include "api/policy.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"

namespace jorv::api {
namespace {

using testing::OpsTest;
using json = nlohmann::json;
namespace http = boost::beast::http;

// Adds a control server over the fixture's server_, so that a change made by HTTP and a read made
// through the session s_ meet in the same server state.
class ControlTest : public OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    // The control server is built on *server_, so the base SetUp has to run first.
    control_ = std::make_unique<ss::ControlServer>(*server_);
    // Start returns an Error, which tests true on failure. Port 0 asks for any free port, and Call
    // reads the chosen one from port().
    ASSERT_FALSE(control_->Start(0));
  }
  void TearDown() override {
    // Stopped while the server it refers to is still up; the base TearDown comes after it.
    control_->Stop();
    OpsTest::TearDown();
  }
  ss::testing::ControlReply Call(http::verb m, const std::string& target, const json& body = nullptr) {
    return ss::testing::ControlRequest(control_->port(), m, target, body);
  }
  std::unique_ptr<ss::ControlServer> control_;
};

// A control request the stand-in refuses, with its answer's status.
struct BadRequest {
  http::verb method;
  std::string target;
  json body;
  unsigned status;
};

// Each part sets a value by PUT and reads it back with a session operation. The file space goes
// the other way: made over the session, then listed by the control interface.
TEST_F(ControlTest, PolicyPoolsAndInodeMarkAsTheSessionSeesThem) {
  // The extra brace level makes "classes" an array of two objects. Only GOLD, the default class,
  // has a copy group, so the session's standard class can be told apart from SILVER.
  json policy = {{"domain", "GOLDDOM"},
                 {"domainType", 0},
                 {"defaultClass", "GOLD"},
                 {"classes",
                  {{{"name", "GOLD"},
                    {"id", 12},
                    {"copyGroup", {{"id", 13}, {"name", "GOLDCG"}, {"destination", "GOLDPOOL"}, {"containerStg", true}}}},
                   {{"name", "SILVER"}, {"id", 14}}}}};
  auto put = Call(http::verb::put, "/policy", policy);
  ASSERT_EQ(put.status, 200u) << put.body.dump();
  // The answer to the PUT equals what GET returns; it serves again at the end as the reference for
  // an unchanged policy.
  EXPECT_EQ(Call(http::verb::get, "/policy").body, put.body);
  auto pc = GetPolicyAndMgmtClass(*s_, bg_);
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  EXPECT_EQ(pc->policy.Domain, "GOLDDOM");
  EXPECT_EQ(pc->standard->Name, "GOLD");
  EXPECT_EQ(pc->standard->CopyGroup->CopyGroupDest, "GOLDPOOL");
  // 13 is the id of the default class's copy group, not the id of the class itself, which is 12.
  EXPECT_EQ(pc->policy.CopyGroupID, 13u);

  // The three members given come back as 5, 1000 and 600; the three statistics not given read as
  // 0.
  ASSERT_EQ(Call(http::verb::put, "/stgpools/9", {{"numFiles", 5}, {"capacity", 1000}, {"free", 600}}).status, 200u);
  auto [st, serr] = GetStgpoolStats(*s_, bg_, 9);
  EXPECT_FALSE(serr);
  EXPECT_EQ(st, (StgpoolStats{5, 1000, 0, 600, 0, 0}));

  ASSERT_EQ(Call(http::verb::put, "/nodes/NODE1/inodehwm", {{"inodeHwm", 4096}}).status, 200u);
  EXPECT_EQ(GetNodeInodeIDHwm(*s_, bg_).first, 4096u);

  MakeFS("/vol1");
  auto fss = Call(http::verb::get, "/filespaces");
  ASSERT_EQ(fss.status, 200u);
  // An assertion rather than an expectation, because the lines below index element 0.
  ASSERT_EQ(fss.body.size(), 1u);
  EXPECT_EQ(fss.body[0]["name"], "/vol1");
  EXPECT_EQ(fss.body[0]["type"], "API:Jorv");

  // In order: a class entry with nothing but an id, an array where an object is needed, a pool
  // number that is not numeric, and a negative mark, each answered 400. A method the path does not
  // take gets 405 instead.
  const BadRequest bad[] = {
      {http::verb::put, "/policy", {{"classes", {{{"id", 1}}}}}, 400},
      {http::verb::put, "/policy", json::array(), 400},
      {http::verb::put, "/stgpools/nine", {{"free", 1}}, 400},
      {http::verb::put, "/nodes/NODE1/inodehwm", {{"inodeHwm", -1}}, 400},
      {http::verb::post, "/policy", {{"domain", "X"}}, 405},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.target);
    EXPECT_EQ(Call(b.method, b.target, b.body).status, b.status);
  }
  EXPECT_EQ(Call(http::verb::get, "/policy").body, put.body) << "a refused change changes nothing";
}

// An object-information update keeps the data megablocks up to the highest
// number it names (and the attribute megablock); a reference count set
// through the control interface is what the session then reads.
TEST_F(ControlTest, ObjectInfoUpdateDetachesMegablocksAndReferenceCountIsSettable) {
  Filespace fs = MakeFS("/vol1");
  // Stores one object in a begin and end pair and returns its id, or 0 when the begin failed. mb
  // chooses between a megablock and a plain object, and seq is passed on as its sequence number.
  auto store = [&](bool mb, int32_t seq) {
    Object o;
    o.Filespace = fs;
    o.ObjectName = {"/", "f"};
    auto id = SendObjBegin(*s_, bg_, o, mb, {}, seq);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    EXPECT_FALSE(SendObjEnd(*s_, bg_, o, {}));
    return id.ok() ? *id : 0;
  };
  const uint64_t file = store(false, 0);
  std::map<int32_t, uint64_t> mbs;
  // Keeps the id stored for each sequence number, so that the query results can be checked for the
  // right megablock and not just the right number.
  for (int32_t seq : {-1, 0, 1, 2}) mbs[seq] = store(true, seq);
  Object holder;
  holder.Filespace = fs;
  // The four links to the file are sent between the begin and the end of this further object, and
  // its end completes them.
  ASSERT_TRUE(SendObjBegin(*s_, bg_, holder, true, {}, 0).ok());
  for (auto [seq, mb] : mbs) ASSERT_FALSE(UpdateMbForObj(*s_, bg_, fs.ID, 0, 9, file, seq, mb));
  ASSERT_FALSE(SendObjEnd(*s_, bg_, holder, {}));

  // The steps build on each other: naming 2 keeps all four, naming 0 then drops 1 and 2, and
  // naming 0 again changes nothing. In another order the expected lists would differ, as a dropped
  // link is not restored.
  struct Step {
    int32_t maxSeq;
    std::vector<int32_t> left;
  } steps[] = {{2, {-1, 0, 1, 2}}, {0, {-1, 0}}, {0, {-1, 0}}};
  ObjTime t = ObjTime::FromSys(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4});
  for (const Step& st : steps) {
    SCOPED_TRACE(st.maxSeq);
    ASSERT_FALSE(UpdateObjinfoByID(*s_, bg_, fs.ID, 0, 0, 9, file, 1, 2, 0644, t, t, t, st.maxSeq));
    auto [list, err] = QueryMbForObj(*s_, bg_, fs.ID, 0, 9, file);
    ASSERT_FALSE(err) << err.Message();
    std::vector<int32_t> left;
    // The snapshot is ordered by sequence number, so left comes out ascending and can be compared
    // as a vector. A number that was not stored would make mbs[seq] yield 0 and fail the
    // comparison.
    for (auto [seq, mb] : list->Snapshot()) {
      left.push_back(seq);
      EXPECT_EQ(mb, mbs[seq]);
    }
    EXPECT_EQ(left, st.left);
  }
  auto fss = Call(http::verb::get, "/filespaces");
  // Objects are matched by id, not by position. The last step named 0, so that is the highest
  // number expected here.
  for (const json& o : fss.body[0]["objects"])
    if (o["id"] == file) {
      EXPECT_EQ(o["maxMbSeq"], 0);
    }

  // Without a count set through the control interface the session reads 1.
  EXPECT_EQ(GetObjRefCount(*s_, bg_, fs.ID, file).first, 1);
  auto r = Call(http::verb::put, "/objects/" + std::to_string(file) + "/refcount", {{"refCount", 2}});
  ASSERT_EQ(r.status, 200u) << r.body.dump();
  EXPECT_EQ(GetObjRefCount(*s_, bg_, fs.ID, file).first, 2);
  // A JSON null is accepted and takes the set count away, so the reading falls from 2 back to 1.
  ASSERT_EQ(Call(http::verb::put, "/objects/" + std::to_string(file) + "/refcount", {{"refCount", nullptr}}).status,
            200u);
  EXPECT_EQ(GetObjRefCount(*s_, bg_, fs.ID, file).first, 1);

  // Malformed ids and counts that are text, negative or absent give 400. A well-formed request for
  // an object that does not exist gives 404, and GET on this path gives 405.
  const BadRequest bad[] = {
      {http::verb::get, "/objects/1/refcount", nullptr, 405},
      {http::verb::put, "/objects/x/refcount", {{"refCount", 1}}, 400},
      {http::verb::put, "/objects/-1/refcount", {{"refCount", 1}}, 400},
      {http::verb::put, "/objects/1/refcount", {{"refCount", "two"}}, 400},
      {http::verb::put, "/objects/1/refcount", {{"refCount", -3}}, 400},
      {http::verb::put, "/objects/1/refcount", json::object(), 400},
      {http::verb::put, "/objects/999999/refcount", {{"refCount", 1}}, 404},
  };
  for (const auto& b : bad) {
    // Several cases share a target, so the body is needed to tell which one failed.
    SCOPED_TRACE(b.target + " " + b.body.dump());
    EXPECT_EQ(Call(b.method, b.target, b.body).status, b.status);
  }
}

}  // namespace
}  // namespace jorv::api
