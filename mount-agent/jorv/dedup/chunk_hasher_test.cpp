// The hashers' counters and their JSON forms.
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mount-agent/jorv/dedup/chunk_hasher.h"
#include "mount-agent/jorv/dedup/dedup_test_util.h"
#include "mount-agent/jorv/pages/pages_test_util.h"
#include "mount-agent/rabin/rabin_testing.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace testing;
using json = nlohmann::ordered_json;

class ChunkHasherTest : public PagesTest {
 protected:
  void SetUp() override { StartDedup(fs_, 16); }
};

TEST_F(ChunkHasherTest, RecordsCountWhatWasHashed) {
  PagedStream s(*fs_.pages.pagePool, rabin::testing::RandomBytes(16 << 20, 21));
  auto fp = fs_.dedup.NewFingerprinter(kMbSize, nullptr, 0, 0, 0);
  s.Feed(*fp, 0, [] { return size_t{kBasePage}; });
  ExtentCollection exts = *fp->GetIncrementalExtentList();
  // The counters can be read only after the replies: a hasher counts an extent before it replies,
  // so nothing is left to add once all replies are in.
  AwaitHashes(exts);
  CheckExtents(s, exts, 0);

  ASSERT_EQ(fs_.dedup.AsyncChunkHasherStats.size(), 50u);
  int64_t chunks = 0, bytes = 0;
  std::set<int64_t> goids;
  for (const auto& [id, st] : fs_.dedup.AsyncChunkHasherStats) {
    // Taken once the reply is given: the counters are already updated.
    json j = json::parse(st->MarshalJSON());
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // ordered_json keeps the order of the text, so this checks the order of the fields as well as
    // their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"active", "bytesProcessed", "chunksProcessed", "goid", "id"}));
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["active"], false);
    chunks += j["chunksProcessed"].get<int64_t>();
    bytes += j["bytesProcessed"].get<int64_t>();
    goids.insert(j["goid"].get<int64_t>());
  }
  // The sums run over all hashers, since which of them takes an extent is left to chance. Equality
  // means that each extent was counted once.
  EXPECT_EQ(chunks, static_cast<int64_t>(exts.size()));
  // The chunk sizes have to add up to the 16,777,216 bytes of the stream.
  EXPECT_EQ(bytes, 16 << 20);
  EXPECT_EQ(goids.size(), 50u);  // one thread each
  // 0 is the initial Goid, so finding it would mean that a hasher had not recorded its thread id.
  EXPECT_EQ(goids.count(0), 0u);

  // All records: keyed by id in decimal, in text order, a tab a level.
  const std::string all = MarshalChunkHasherStats(fs_.dedup.AsyncChunkHasherStats);
  json j = json::parse(all);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::vector<std::string> want;
  for (int id = 0; id < 50; ++id) want.push_back(std::to_string(id));
  // Sorting as text puts "10" before "2", unlike the numeric order of the map.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["7"]["id"], 7);
  // The eight characters are the brace, newline, tab, three for the quoted 0, colon and space.
  EXPECT_EQ(all.substr(0, 8), "{\n\t\"0\": ");
  EXPECT_NE(all.find("\n\t\t\"active\": "), std::string::npos);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
