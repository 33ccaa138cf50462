// UploadTurns: readers wait while an upload wants their megablock, until it
// is done with it or its claim expires; other megablocks do not wait.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "mount-agent/jorv/journal/upload_turns.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using Clock = UploadTurns::Clock;

TEST(UploadTurnsTest, ReadersWaitForTheUploadUntilItIsDoneOrItsClaimEnds) {
  UploadTurns t;
  t.WaitTurn(1, 0);  // nothing wanted: at once

  t.Want(1, 0, Clock::now() + 1h);
  t.WaitTurn(1, 1);  // another megablock of the file
  t.WaitTurn(2, 0);  // the same of another file
  std::atomic<int> through{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i)
    readers.emplace_back([&] {
      t.WaitTurn(1, 0);
      ++through;
    });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(through.load(), 0) << "a reader went before the upload";
  t.Done(1, 0);
  readers.clear();
  EXPECT_EQ(through.load(), 3);

  // A claim that is never ended holds readers only until it expires.
  const auto until = Clock::now() + 300ms;
  t.Want(1, 0, until);
  t.WaitTurn(1, 0);
  EXPECT_GE(Clock::now(), until);
  t.WaitTurn(1, 0);  // the expired claim is gone
  t.Done(1, 0);      // ending a claim that is gone is harmless
}

}  // namespace
}  // namespace jorv::mountagent::jorv
