/*
 * Drives single records through the lockout rules, then tests the map that holds them. Most tests
 * move a TestClock by hand, so a lock of seven days is checked without waiting; the test of the
 * process-wide functions uses the host's clock. A failure is added first and NextTime recomputed
 * after it, and the assertions then read NextTime, Locked or a copy. The last test runs threads
 * against one map and checks the totals once they have joined.
 */
#include "control-agent/user/defender.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/util/testing_tz.h"
#include "control-agent/user/testing_clock.h"

namespace jorv::controlagent::user {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::TestClock;

// Failures added one by one, `count` of them `spacing` apart, each followed
// by the recomputation a refused login makes.
struct Burst {
  int count;
  seconds spacing;
};

// Bursts run back to back on one record. A later burst's spacing is also the gap after the burst
// before it: {5, 1 h} then {5, 10 s} puts the sixth failure 10 s after the fifth.
struct TierCase {
  const char* name;
  int type;
  std::vector<Burst> bursts;
  seconds lock;  // NextTime after the last failure, from then; 0: unlocked
};

// Counts sit on both sides of each threshold. Five failures 75 s apart span 4 * 75 = 300 s and
// still lock, so the window's far edge counts as inside; 150 s apart they span 600 s and do not.
// Thirty at 5 h span 145 h, under the 168 h of a week, while thirty at 7 h span 203 h.
TEST(DefenderTiers, LockAfterTheLastFailure) {
  const std::vector<TierCase> cases = {
      // Type 0: 5 in 5 minutes, 10 in a day, 30 in 7 days.
      {"four quick ones", SERVICE_ACC, {{4, seconds(30)}}, seconds(0)},
      {"the fifth within 5 minutes", SERVICE_ACC, {{5, seconds(60)}}, minutes(5)},
      {"five over 10 minutes", SERVICE_ACC, {{5, seconds(150)}}, seconds(0)},
      {"five, the first exactly 5 minutes back", SERVICE_ACC, {{5, seconds(75)}}, minutes(5)},
      {"nine within a day", SERVICE_ACC, {{9, hours(1)}}, seconds(0)},
      {"the tenth within a day", SERVICE_ACC, {{10, hours(1)}}, days(1)},
      {"29 within 7 days", SERVICE_ACC, {{29, hours(5)}}, seconds(0)},
      {"the thirtieth within 7 days", SERVICE_ACC, {{30, hours(5)}}, days(7)},
      {"30 over 8 days", SERVICE_ACC, {{30, hours(7)}}, seconds(0)},
      {"all tiers at once: the week decides", SERVICE_ACC, {{20, hours(5)}, {10, seconds(10)}}, days(7)},
      {"day and minute at once: the day decides", SERVICE_ACC, {{5, hours(1)}, {5, seconds(10)}}, days(1)},
      // Type 1: every threshold doubled.
      {"nine quick ones", HUX_ACC, {{9, seconds(20)}}, seconds(0)},
      {"the tenth within 5 minutes", HUX_ACC, {{10, seconds(20)}}, minutes(5)},
      {"19 within a day", HUX_ACC, {{19, hours(1)}}, seconds(0)},
      {"the twentieth within a day", HUX_ACC, {{20, hours(1)}}, days(1)},
      {"59 within 7 days", HUX_ACC, {{59, seconds(9000)}}, seconds(0)},
      {"the sixtieth within 7 days", HUX_ACC, {{60, seconds(9000)}}, days(7)},
  };
  for (const TierCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A start 250 ns past the second shows that a lock keeps the fraction of the time it is
    // counted from.
    TestClock clock(util::Time::Date(2026, 3, 1, 12, 0, 0, 250));
    LogIn rec("acct", c.type, clock);
    bool first = true;
    for (const Burst& b : c.bursts) {
      for (int i = 0; i < b.count; i++) {
        // No step before the first failure and none after the last: now stays the time of the last
        // failure, from which the expected lock is counted.
        if (!first) clock.Advance(b.spacing);
        first = false;
        // The record takes failures during a lock too; refusing them earlier is the caller's part.
        // In the day and minute case the ninth failure already locks for 5 minutes, and the tenth
        // raises that to a day.
        rec.AddFailedAttempt(clock.Now(), "");
        rec.CalculateNextTime();
      }
    }
    util::Time now = clock.Now();
    EXPECT_EQ(rec.NextTime(), util::Time::FromUnix(now.Unix() + c.lock.count(), now.Nanosecond()));
    EXPECT_EQ(rec.Locked(), c.lock.count() > 0);
  }
}

TEST(DefenderTiers, LockEndsWhenNextTimeIsReached) {
  TestClock clock(util::Time::Date(2026, 3, 1, 12, 0, 0));
  LogIn rec("u", SERVICE_ACC, clock);
  EXPECT_EQ(rec.NextTime(), clock.Now()) << "a new record starts at its creation time";
  EXPECT_FALSE(rec.Locked());
  for (int i = 0; i < 5; i++) {
    rec.AddFailedAttempt(clock.Now(), "");
    rec.CalculateNextTime();
  }
  EXPECT_TRUE(rec.Locked());
  clock.Advance(minutes(5) - seconds(1));
  EXPECT_TRUE(rec.Locked());
  clock.Advance(seconds(1));
  EXPECT_FALSE(rec.Locked()) << "NextTime equal to now is unlocked";
  // Once the five lie more than 5 minutes back, one more is the sixth of
  // the day, short of the day's ten.
  clock.Advance(seconds(1));
  rec.AddFailedAttempt(clock.Now(), "");
  rec.CalculateNextTime();
  EXPECT_FALSE(rec.Locked());
  // At 12:05:01 the earlier five are 301 s old. The recomputation writes now over the old end of
  // the lock rather than leaving it.
  EXPECT_EQ(rec.NextTime(), clock.Now());
}

// Here the edge is outside: a failure exactly 30 days old goes, one a second younger stays.
TEST(DefenderAttempts, OlderThan30DaysAreDroppedWhenTheNextIsAdded) {
  struct Case {
    seconds age;
    bool kept;
  };
  const std::vector<Case> cases = {
      {days(29), true},
      {days(30) - seconds(1), true},
      {days(30), false},
      {days(31), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age.count());
    TestClock clock(util::Time::Date(2026, 1, 1, 0, 0, 0));
    LogIn rec("u", SERVICE_ACC, clock);
    util::Time old = clock.Now();
    rec.AddFailedAttempt(old, "10.0.0.1");
    clock.Advance(c.age);
    rec.AddFailedAttempt(clock.Now(), "");
    LogInRecord copy = rec.Copy();
    ASSERT_EQ(copy.Fails.size(), c.kept ? 2u : 1u);
    if (c.kept) {
      EXPECT_EQ(copy.Fails[0].Time, old);
      EXPECT_EQ(copy.Fails[0].RemoteAddr, "10.0.0.1");
    }
    EXPECT_EQ(copy.Fails.back().Time, clock.Now());
  }
}

TEST(DefenderMap, AddReplacesARecordAndClearsItsFailures) {
  TestClock clock(util::Time::Date(2026, 5, 1, 8, 0, 0));
  Defender d(clock);
  EXPECT_EQ(d.Find("k"), nullptr);
  auto first = d.Add("k", SERVICE_ACC);
  for (int i = 0; i < 5; i++) {
    first->AddFailedAttempt(clock.Now(), "");
    first->CalculateNextTime();
  }
  ASSERT_TRUE(d.Find("k")->Locked());

  // Moves off the first record's creation time, so the NextTime checked below must come from the
  // new record's own start.
  clock.Advance(seconds(1));
  auto second = d.Add("k", HUX_ACC);
  auto found = d.Find("k");
  ASSERT_EQ(found, second);
  LogInRecord r = found->Copy();
  EXPECT_EQ(r.Type, HUX_ACC);
  EXPECT_TRUE(r.Fails.empty());
  EXPECT_EQ(r.NextTime, clock.Now());
  EXPECT_FALSE(found->Locked());

  // The type passed has no effect on an existing record: second stays HUX_ACC though SERVICE_ACC
  // is asked for.
  EXPECT_EQ(d.FindOrAdd("k", SERVICE_ACC), second) << "an existing record is kept";
  auto made = d.FindOrAdd("other", SERVICE_ACC);
  EXPECT_EQ(d.Find("other"), made);
  EXPECT_EQ(made->Type, SERVICE_ACC);
  EXPECT_EQ(d.All().size(), 2u);
}

TEST(DefenderMap, CopiesAsGetLoginShowsThem) {
  // POSIX zone strings count westwards, so JST-9 is nine hours ahead of UTC and 08:00 prints as
  // 17:00 with +09:00.
  util::testing::ScopedTZ tz("JST-9");
  TestClock clock(util::Time::Date(2026, 5, 1, 8, 0, 0, 120000000));
  Defender d(clock);
  d.Add("X-Registry-Key", SERVICE_ACC);
  auto k = d.Add("key-1", HUX_ACC);
  // One failure reaches no tier, so key-1's next_time moves to the new now, two seconds on, while
  // the untouched record keeps its creation time.
  clock.Advance(seconds(2));
  k->AddFailedAttempt(clock.Now(), "");
  k->CalculateNextTime();

  std::map<std::string, LogInRecord> all = d.All();
  ASSERT_EQ(all.size(), 2u);
  nlohmann::ordered_json j = all.at("key-1");
  EXPECT_EQ(j.dump(),
            R"({"account":"key-1","type":1,"failed_attempts":[{"timestamp":"2026-05-01T17:00:02.12+09:00",)"
            R"("remote_addr":""}],"next_time":"2026-05-01T17:00:02.12+09:00"})");
  j = all.at("X-Registry-Key");
  EXPECT_EQ(j.dump(),
            R"({"account":"X-Registry-Key","type":0,"failed_attempts":[],"next_time":"2026-05-01T17:00:00.12+09:00"})");

  // A copy does not follow the record.
  k->AddFailedAttempt(clock.Now(), "");
  EXPECT_EQ(all.at("key-1").Fails.size(), 1u);
}

TEST(DefenderMap, ProcessDefenderFunctions) {
  const std::string name = "process-defender-test-account";
  AddToGlobalDefender(name, HUX_ACC);
  auto rec = GlobalDefender(name);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Account, name);
  EXPECT_EQ(rec->Type, HUX_ACC);
  rec->AddFailedAttempt(util::Time::Now(), "");
  EXPECT_EQ(GlobalDefenders().at(name).Fails.size(), 1u);
  AddToGlobalDefender(name, SERVICE_ACC);
  EXPECT_TRUE(GlobalDefenders().at(name).Fails.empty());
  EXPECT_EQ(GlobalDefender("no-such-account-anywhere"), nullptr);
}

// Request threads count failures on one record while GET login copies the
// map and others add records: nothing is lost and every copy is whole.
TEST(DefenderConcurrency, FailuresCopiesAndAdditionsAtOnce) {
  TestClock clock(util::Time::Date(2026, 5, 1, 8, 0, 0));
  Defender d(clock);
  auto rec = d.Add("shared", HUX_ACC);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        d.Find("shared")->AddFailedAttempt(clock.Now(), "");
        d.Find("shared")->CalculateNextTime();
        d.FindOrAdd("acct-" + std::to_string(t), SERVICE_ACC);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; i++) {
      for (const auto& [name, r] : d.All()) EXPECT_EQ(r.Account, name);
      clock.Advance(seconds(1));
    }
  });
  // Destroying a jthread joins it, so the counts below are read after all the work is done.
  threads.clear();
  EXPECT_EQ(rec->Copy().Fails.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(d.All().size(), static_cast<size_t>(kThreads + 1));
  // The 1600 failures fall within the 200 s the clock moves, far beyond the week tier's doubled
  // 60, so the lock outlasts the test.
  EXPECT_TRUE(rec->Locked());
}

}  // namespace
}  // namespace jorv::controlagent::user
