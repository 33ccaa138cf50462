// SendObjForBatch streaming an object's data from a reader, against a
// stand-in that takes the data as VB_ExtData and counts what arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "api/batch_ingest.h"
#include "api/ingest.h"
#include "api/ops_test_fixture.h"
#include "api/proto_errors.h"
#include "platform/storage-server/handler.h"

namespace jorv::api {
namespace {

using testing::OpsTest;

// Gives `total` bytes in reads of at most `step`, then the end of the data
// or `fail` in its place.
class CountingReader final : public DataReader {
 public:
  CountingReader(size_t total, size_t step, Error fail = {}) : left_(total), step_(step), fail_(std::move(fail)) {}
  IoResult Read(uint8_t* buf, size_t n) override {
    if (left_ == 0) return {0, fail_ ? fail_ : Error::Make<EndOfStream>()};
    size_t k = std::min({n, step_, left_});
    std::fill(buf, buf + k, uint8_t{0x5A});
    left_ -= k;
    return {k, {}};
  }

 private:
  size_t left_, step_;
  Error fail_;
};

std::atomic<uint64_t> extBytes{0}, extVerbs{0};

class BatchObjectTest : public OpsTest {
 protected:
  ss::ServerOptions Options() override {
    ss::ServerOptions o;
    o.extraHandlers = [](ss::HandlerRegistry& r) {
      r.Add<ExtDataVerb>(VB_ExtData, ss::Phase::SignedOn,
                         [](ss::Conversation& c, const VerbWrapper& v, const ExtDataVerb&) -> Error {
                           auto body = c.ReadData(v.ExtHeader.ELength - extDataVerbSize);
                           if (!body) return body.error();
                           extBytes += body->size();
                           ++extVerbs;
                           return {};
                         });
    };
    return o;
  }
  void SetUp() override {
    extBytes = 0;
    extVerbs = 0;
    OpsTest::SetUp();
    fs_ = MakeFS("/vol1");
  }
  Object Obj(uint64_t size) {
    Object o;
    o.Filespace = fs_;
    o.ObjectName = {"/", "obj"};
    o.Size = size;
    return o;
  }
  Filespace fs_;
};

TEST_F(BatchObjectTest, DataInWriteBufferSizedPieces) {
  struct Case {
    const char* name;
    uint64_t size;
    size_t step;
    uint64_t verbs;
  } cases[] = {
      {"exactly one buffer", ExtDataPayloadMax, 65536, 1},
      {"one buffer and a byte", ExtDataPayloadMax + 1, 1 << 20, 2},
      {"small reads", 100000, 999, 1},
      {"no data", 0, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extBytes = 0, extVerbs = 0;
    Object o = Obj(c.size);
    auto pc = SendObjBatchBegin(*s_, bg_, o, {});
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    CountingReader reader(c.size, c.step);
    auto id = SendObjForBatch(*s_, bg_, &reader, pc->policy, *pc->standard, o, std::nullopt);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    EXPECT_EQ(o.S3StorageClass, "STANDARD");
    ASSERT_FALSE(SendObjBatchEnd(*s_, bg_));
    EXPECT_EQ(extBytes.load(), c.size);
    EXPECT_EQ(extVerbs.load(), c.verbs);
    EXPECT_TRUE(Stored([&](const ss::ObjectStore& st) { return st.FindObject(*id) != nullptr; }));
  }
}

TEST_F(BatchObjectTest, ShortAndFailedReads) {
  // Fewer bytes than the object's size: all of them sent, then the
  // discrepancy; the transaction is the caller's to end.
  Object o = Obj(5000);
  auto pc = SendObjBatchBegin(*s_, bg_, o, {});
  ASSERT_TRUE(pc.ok());
  CountingReader shortReader(3000, 1000);
  auto id = SendObjForBatch(*s_, bg_, &shortReader, pc->policy, *pc->standard, o, std::nullopt);
  ASSERT_TRUE(id.error().As<IOAmountDiscrepancy>());
  EXPECT_EQ(id.error().As<IOAmountDiscrepancy>()->Actual, 3000);
  EXPECT_FALSE(AbortTransaction(*s_, bg_));
  EXPECT_EQ(extBytes.load(), 3000u);  // the abort's answer follows the data

  // A reader that breaks off: the insert is aborted here and the session is
  // marked unrecoverable.
  size_t before = ObjectCount();
  pc = SendObjBatchBegin(*s_, bg_, o, {});
  ASSERT_TRUE(pc.ok());
  CountingReader broken(2000, 1000, Error::Make<UnexpectedEndOfStream>());
  id = SendObjForBatch(*s_, bg_, &broken, pc->policy, *pc->standard, o, std::nullopt);
  const auto* lost = id.error().As<LostConnectionError>();
  ASSERT_TRUE(lost) << id.error().Message();
  EXPECT_EQ(lost->Context, ConnectionContext::client);
  EXPECT_TRUE(s_->UnrecoverableError());
  EXPECT_EQ(ObjectCount(), before);
  auto log = server_->verbLog().Since(0);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().name, "VB_EndTxnEnhanced");
  EXPECT_EQ(nlohmann::json::parse(log.back().fieldsJson)["Vote"], VoteAbort);
}

TEST_F(BatchObjectTest, RawDataVerbs) {
  ASSERT_FALSE(WriteExtData(*s_, bg_, {}));
  ASSERT_FALSE(s_->Ping(bg_));  // answered after the data were taken
  EXPECT_EQ(extVerbs.load(), 1u);
  EXPECT_EQ(extBytes.load(), 0u);

  Bytes piece(1000, 7);
  ASSERT_FALSE(SendExtDataVerbHeader(*s_, bg_, 3000));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(WriteExtDataPayload(*s_, bg_, piece));
  ASSERT_FALSE(WriteExtData(*s_, bg_, Bytes(ExtDataPayloadMax, 1)));
  // The payload went from the caller's bytes: the channel's arena held only
  // the verb's header.
  EXPECT_EQ(s_->channel().VerbArena().size(), extDataVerbSize);
  ASSERT_FALSE(s_->Ping(bg_));
  EXPECT_EQ(extVerbs.load(), 3u);
  EXPECT_EQ(extBytes.load(), 3000u + ExtDataPayloadMax);

  EXPECT_TRUE(WriteExtData(*s_, bg_, Bytes(ExtDataPayloadMax + 1, 1)));
  EXPECT_TRUE(SendExtDataVerbHeader(*s_, bg_, ExtDataPayloadMax + 1));
  EXPECT_FALSE(s_->UnrecoverableError());
  EXPECT_FALSE(s_->Ping(bg_));
}

// A server that commits the batch and fails before answering: the client
// sees a lost connection, and what the batch inserted is stored all the
// same, which is why the client must not count such a batch as failed data.
TEST_F(BatchObjectTest, CommitThenDroppedConnection) {
  Object mb = Obj(4096);
  auto pc = SendObjBatchBegin(*s_, bg_, mb, {});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  auto id = SendMbForBatch(*s_, bg_, *pc->standard, mb, 0);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ss::Fault f;
  f.verb = VB_EndTxnEnhanced;
  f.dropAfterCommit = true;
  f.count = 1;
  Arm(f);
  Error end = SendObjBatchEnd(*s_, bg_);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end.Is<LostConnectionError>()) << end.Message();
  EXPECT_TRUE(s_->UnrecoverableError());
  EXPECT_TRUE(Stored([&](const ss::ObjectStore& st) { return st.FindObject(*id) != nullptr; }));

  // The client's abort vote is acted on before the drop: nothing stays.
  Reopen();
  auto pc2 = SendObjBatchBegin(*s_, bg_, mb, {});
  ASSERT_TRUE(pc2.ok()) << pc2.error().Message();
  auto id2 = SendMbForBatch(*s_, bg_, *pc2->standard, mb, 1);
  ASSERT_TRUE(id2.ok()) << id2.error().Message();
  Arm(f);
  EXPECT_TRUE(AbortTransaction(*s_, bg_).Is<LostConnectionError>());
  EXPECT_FALSE(Stored([&](const ss::ObjectStore& st) { return st.FindObject(*id2) != nullptr; }));
}

}  // namespace
}  // namespace jorv::api
