/*
 * Tests the cache layers from the bottom up: expiry and sweeping in TTLCache, the key encoding,
 * the typed wrappers, the upload map and the process-wide instances. Most cases build their own
 * cache, often with interval 0 so that no sweeper thread interferes and Sweep can be called with a
 * chosen time. The last test works on shared instances and therefore removes what it puts there.
 */
#include "api/cache/caches.h"

#include <gtest/gtest.h>

#include <thread>

namespace jorv::api::cache {
namespace {

using namespace std::chrono_literals;
using Clock = TTLCache::Clock;

TEST(TTLCache, GetIgnoresAgeAndSweepRemovesOnlyOlderEntries) {
  TTLCache c(100ms, 0s);  // never swept by itself
  auto before = Clock::now();
  c.Put("a", 1);
  c.Put("b", 2);
  std::this_thread::sleep_for(150ms);
  // Older than its lifetime and not yet swept: still served.
  EXPECT_EQ(std::any_cast<int>(c.Get("a")), 1);
  c.Sweep(before + 100ms);  // no entry is older than the lifetime then
  EXPECT_EQ(c.Size(), 2u);
  c.Put("b", 3);  // renewed: its age starts again
  // Seen from 50 ms ahead, "a" is at least 200 ms old and goes, while the renewed "b" is about 50
  // ms old and stays under the 100 ms lifetime.
  c.Sweep(Clock::now() + 50ms);
  EXPECT_FALSE(c.Get("a").has_value());
  EXPECT_EQ(std::any_cast<int>(c.Get("b")), 3);
  c.Delete("b");
  // Deleting a key that is not there does nothing.
  c.Delete("missing");
  EXPECT_EQ(c.Size(), 0u);
}

TEST(TTLCache, SweeperRunsEveryIntervalAndStopsWithTheCache) {
  auto c = std::make_unique<TTLCache>(1ms, 10ms);
  c->Put("k", std::string("v"));
  // Polls for about 2.5 s at least before giving up, so a slow machine does not fail the test;
  // normally the first sweeps, 10 ms apart, end the loop.
  for (int i = 0; i < 500 && c->Size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c->Size(), 0u);
  auto t0 = Clock::now();
  c.reset();  // joins the sweeper promptly
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(Keys, FieldsCannotRunIntoEachOther) {
  // Joined with "|" these pairs would collide.
  EXPECT_NE(Key({"a|b", "c"}), Key({"a", "b|c"}));
  EXPECT_NE(Key({"", "ab"}), Key({"a", "b"}));
  // A field that imitates the length prefix gives "3:1:a0:" against "1:11:a", so the keys still
  // differ.
  EXPECT_NE(Key({"1:a", ""}), Key({"1", "a"}));
  EXPECT_EQ(Key({"n", "b", "k"}), Key({"n", "b", "k"}));

  objInfoCache oi(60s, 0s);
  auto one = std::make_shared<ObjectMetadata>();
  one->ObjectID = 1;
  oi.put("node", "bkt|x", "/hl", "ll", one);
  // The same characters split elsewhere: lengths 3 and 5 here, 5 and 3 in the stored key.
  EXPECT_EQ(oi.get("node", "bkt", "x|/hl", "ll"), nullptr);
  EXPECT_EQ(oi.get("node", "bkt|x", "/hl", "ll"), one);  // the same object, not a copy
}

TEST(TypedCaches, ObjectInfoDeleteAlsoDropsTheLeadingObject) {
  objInfoCache oi(60s, 0s);
  oi.put("n", "b", "/hl", "part1", std::make_shared<ObjectMetadata>());
  oi.put("n", "b", "/hl", "head", std::make_shared<ObjectMetadata>());
  oi.put("n", "b", "/other", "head", std::make_shared<ObjectMetadata>());
  oi.remove("n", "b", "/hl", "part1");
  EXPECT_EQ(oi.get("n", "b", "/hl", "part1"), nullptr);
  // Never removed by name: it went along with part1, while the "head" under /other has a different
  // hl and stays.
  EXPECT_EQ(oi.get("n", "b", "/hl", "head"), nullptr);
  EXPECT_NE(oi.get("n", "b", "/other", "head"), nullptr);

  partMetadataCache parts(240s, 0s);
  auto list = std::make_shared<PartList>(3);
  parts.put("n", "b", "key", list);
  EXPECT_EQ(parts.get("n", "b", "key"), list);
  EXPECT_EQ(parts.get("n", "b", "key2"), nullptr);
  parts.remove("n", "b", "key");
  EXPECT_EQ(parts.get("n", "b", "key"), nullptr);
}

TEST(GroupLeaderCache, KeepsTheLargerUploadAndEmptiesWhenFull) {
  groupLeaderCache g;
  g.Put("n", "b", "k", "200", "STANDARD");
  g.Put("n", "b", "k", "100", "COLD");  // smaller: the stored entry stays
  auto [info, found] = g.Get("n", "b", "k", "200");
  EXPECT_TRUE(found);
  EXPECT_EQ(info.s3StorageClass, "STANDARD");
  auto [other, otherFound] = g.Get("n", "b", "k", "100");
  EXPECT_FALSE(otherFound);
  EXPECT_EQ(other.uploadID, "200");  // the stored record comes back anyway
  g.Put("n", "b", "k", "300", "COLD");
  EXPECT_TRUE(g.Get("n", "b", "k", "300").second);
  EXPECT_FALSE(g.Get("n", "b", "none", "300").second);
  g.Remove("n", "b", "k");
  EXPECT_EQ(g.Size(), 0u);

  // The last Put of this loop finds exactly 1000 entries, which is not over the limit, so 1001
  // remain.
  for (int i = 0; i <= 1000; ++i) g.Put("n", "b", std::to_string(i), "1", "");
  EXPECT_EQ(g.Size(), 1001u);
  g.Put("n", "b", "last", "1", "");  // finds 1001 entries: forgets them, keeps its own
  EXPECT_EQ(g.Size(), 1u);
  EXPECT_TRUE(g.Get("n", "b", "last", "1").second);
}

TEST(TypedCaches, ProcessWideInstancesExist) {
  EXPECT_EQ(&metaCache(), &metaCache());
  // The node name "pw-n" keeps these entries apart from others in instances that outlive the test.
  oiCache().put("pw-n", "b", "/h", "l", std::make_shared<ObjectMetadata>());
  EXPECT_NE(oiCache().get("pw-n", "b", "/h", "l"), nullptr);
  oiCache().remove("pw-n", "b", "/h", "l");
  leaderCache().Put("pw-n", "b", "k", "1", "");
  EXPECT_TRUE(leaderCache().Get("pw-n", "b", "k", "1").second);
  leaderCache().Remove("pw-n", "b", "k");
}

}  // namespace
}  // namespace jorv::api::cache
