// Transactions against the stand-in over real TLS: a commit applies what the
// transaction staged, a failed check applies none of it, and neither copies
// what the transaction did not change.
#include "api/fs_verbs.h"
#include "api/proto_errors.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/standin_test_fixture.h"

namespace jorv::platform::storageserver {
namespace {

using namespace api;
using api::testing::Must;

// Adds the file spaces in one transaction and votes to commit; the answer's
// abort reason (0: committed).
uint16_t AddFilespaces(StandinClient& c, std::initializer_list<const char*> names) {
  EXPECT_FALSE(c.channel().writeVerb(c.ctx(), NewBeginTxnVerb()));
  for (const char* n : names) EXPECT_FALSE(c.channel().writeVerb(c.ctx(), Must(NewFSAddVerb(n, "API:Jorv", "", '/'))));
  auto r = c.Exchange(NewEndTxnEnhancedVerb(VoteCommit));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  const auto* e = r.ok() ? r->As<endTxnEnhancedVerb>() : nullptr;
  EXPECT_NE(e, nullptr);
  return e ? e->AbortReasonCode : 0xFFFF;
}

TEST_F(StandinTest, ACommitCopiesNeitherStoredChunkBytesNorWhatItDidNotChange) {
  const std::string big(16 << 20, 'b');
  const std::string sha = Sha1(big);
  const auto size = static_cast<uint32_t>(big.size());
  server_->state().Write([&](State& s) { s.chunks.Put(sha, big, 0); });
  auto bytesAt = [&] {
    return server_->state().Read([&](const State& s) { return s.chunks.Find(sha, size)->data().data(); });
  };
  auto filespaces = [&] {
    return server_->state().Read([](const State& s) {
      std::vector<std::string> out;
      for (const auto* fs : s.objects.MatchFilespaces("NODE1", "\x18")) out.push_back(fs->name);
      return out;
    });
  };
  auto entryAt = [&] { return server_->state().Read([&](const State& s) { return s.chunks.Find(sha, size); }); };
  const char* stored = bytesAt();
  const StoredChunkData* entry = entryAt();

  auto c = Dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SignOn(Identity("NODE1", "node-pw-1"), {}).ok());
  EXPECT_EQ(AddFilespaces(*c, {"/vol"}), 0);
  EXPECT_EQ(filespaces(), std::vector<std::string>{"/vol"});
  EXPECT_EQ(bytesAt(), stored) << "the commit copied the stored chunk bytes";
  EXPECT_EQ(entryAt(), entry) << "the commit copied the chunk store it did not change";

  // The second file space fails its check: the first, applied to the staging
  // copy just before, is gone with it.
  EXPECT_EQ(AddFilespaces(*c, {"/vol2", "/vol"}), AbortFSAlreadyDefined);
  EXPECT_EQ(filespaces(), std::vector<std::string>{"/vol"});
  EXPECT_EQ(bytesAt(), stored);
  EXPECT_EQ(entryAt(), entry);
}

}  // namespace
}  // namespace jorv::platform::storageserver
