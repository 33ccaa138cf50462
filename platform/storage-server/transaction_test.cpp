// Transactions against the stand-in over real TLS: a commit applies what the
// transaction staged, a failed check applies none of it, and neither copies
// what the transaction did not change; the object table that makes this
// cheap for objects.
#include <sys/stat.h>

#include "api/fs_verbs.h"
#include "api/proto_errors.h"
#include "api/testing_util.h"
#include "api/txn_verbs.h"
#include "platform/storage-server/standin_test_fixture.h"
#include "platform/storage-server/transaction.h"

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
  // The chunk's bytes are in its file: a copy of them would be a new file.
  auto bytesAt = [&] {
    const std::string path = server_->state().Read([&](const State& s) { return s.chunks.Files()->PathOf(sha, size); });
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  };
  auto filespaces = [&] {
    return server_->state().Read([](const State& s) {
      std::vector<std::string> out;
      for (const auto* fs : s.objects.MatchFilespaces("NODE1", "\x18")) out.push_back(fs->name);
      return out;
    });
  };
  auto entryAt = [&] { return server_->state().Read([&](const State& s) { return s.chunks.Find(sha, size); }); };
  const ino_t stored = bytesAt();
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

// A commit that changes one object copies only the run of ids it lies in:
// the objects of every other run stay where they were, so a commit costs the
// same with ten objects stored as with a hundred thousand.
TEST_F(StandinTest, ACommitCopiesOnlyTheRunOfTheObjectItChanges) {
  constexpr uint64_t kFirst = 5000, kCount = 4 * ObjectTable::kRunLength;
  server_->state().Write([&](State& s) {
    for (uint64_t id = kFirst; id < kFirst + kCount; ++id) {
      StoredObject o;
      o.id = id;
      o.hl = "/d/";
      o.ll = "f" + std::to_string(id);
      s.objects.PutObject(std::move(o));
    }
  });
  auto at = [&](uint64_t id) { return server_->state().Read([&](const State& s) { return s.objects.FindObject(id); }); };
  const uint64_t changed = kFirst + kCount - 1;
  const StoredObject* other = at(kFirst);
  const StoredObject* neighbour = at(changed - 1);

  Transaction t(Transaction::Kind::Plain, 0);
  t.Stage(MakeChange("resize", nullptr, [&](State& s) { s.objects.FindObject(changed)->size = 77; }));
  ASSERT_EQ(t.Commit(server_->state()), 0);
  EXPECT_EQ(at(changed)->size, 77u);
  EXPECT_EQ(at(kFirst), other) << "the commit copied a run it did not change";
  EXPECT_NE(at(changed - 1), neighbour) << "the changed run is the commit's own copy";
  EXPECT_EQ(at(changed - 1)->ll, "f" + std::to_string(changed - 1));
}

// The table iterates in id order across runs, drops a run with its last
// object, and a copy keeps what it had when the original changes.
TEST(ObjectTableTest, OrderCopiesAndErasure) {
  ObjectTable t;
  const std::vector<uint64_t> ids = {3 * ObjectTable::kRunLength + 1, 7, ObjectTable::kRunLength, 8, 0};
  for (uint64_t id : ids) {
    StoredObject o;
    o.id = id;
    o.size = id;
    t.Put(std::move(o));
  }
  StoredObject again;
  again.id = 8;
  again.size = 80;
  t.Put(again);
  auto idsOf = [](const ObjectTable& x) {
    std::vector<uint64_t> out;
    for (const auto& [id, o] : x) out.push_back(id);
    return out;
  };
  EXPECT_EQ(idsOf(t), (std::vector<uint64_t>{0, 7, 8, ObjectTable::kRunLength, 3 * ObjectTable::kRunLength + 1}));
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.Find(8)->size, 80u);

  const ObjectTable copy = t;
  t.FindMut(7)->size = 70;
  t.Erase(ObjectTable::kRunLength);
  t.EraseIf([](const StoredObject& o) { return o.id == 0; });
  t.Erase(12345);  // none such
  EXPECT_EQ(idsOf(t), (std::vector<uint64_t>{7, 8, 3 * ObjectTable::kRunLength + 1}));
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.Find(7)->size, 70u);
  EXPECT_EQ(t.Find(ObjectTable::kRunLength), nullptr);
  EXPECT_EQ(t.FindMut(ObjectTable::kRunLength), nullptr);
  EXPECT_EQ(copy.Find(7)->size, 7u) << "the copy shares runs only until the original changes them";
  EXPECT_EQ(idsOf(copy), (std::vector<uint64_t>{0, 7, 8, ObjectTable::kRunLength, 3 * ObjectTable::kRunLength + 1}));
  const ObjectTable none;
  EXPECT_TRUE(none.begin() == none.end() && none.empty());
}

}  // namespace
}  // namespace jorv::platform::storageserver
