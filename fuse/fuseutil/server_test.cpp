#include "fuse/fuseutil/file_system_server.h"

#include <linux/fuse.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fuse/errno.h"
#include "fuse/fuseutil/dirent.h"
#include "fuse/fuseutil/dispatcher_internal.h"
#include "fuse/fuseutil/file_system_server_internal.h"
#include "fuse/fuseutil/reading_watch_internal.h"
#include "fuse/kernel_test_util.h"

namespace jorv::fuse::fuseutil {
namespace {

using fuse::testutil::Bytes;
using fuse::testutil::FakeKernel;
using fuse::testutil::Request;
using fuse::testutil::ReplyError;
using fuse::testutil::ReplyUnique;

TEST(WriteDirent, PaddingAndRoom) {
  struct Case {
    size_t name, buf, want;
  } cases[] = {{5, 64, 32}, {8, 64, 32}, {9, 64, 40}, {5, 31, 0}, {5, 32, 32}, {0, 24, 24}};
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.buf, 0xee);
    Dirent d{.Offset = 3, .Inode = 9, .Name = std::string(c.name, 'n'), .Type = DT_File};
    EXPECT_EQ(WriteDirent(buf, d), c.want) << c.name << " into " << c.buf;
    if (c.want == 0) {
      EXPECT_EQ(buf[0], 0xee) << "nothing written";
    }
  }
  std::vector<uint8_t> buf(32);
  WriteDirent(buf, {.Offset = 3, .Inode = 9, .Name = "abcde", .Type = DT_Directory});
  auto want = Bytes().u64(9).u64(3).u32(5).u32(4).str("abcde").zeros(3).v();
  EXPECT_EQ(buf, want);
}

// Records which thread runs what, with optional slow writes and reads that
// wait for their context.
class RecordingFS : public NotImplementedFileSystem {
 public:
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::pair<uint64_t, std::thread::id>> forgets;

  void note(std::string e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
  }
  Error ForgetInode(const Context&, fo::ForgetInodeOp& op) override {
    std::lock_guard<std::mutex> g(mu);
    forgets.emplace_back(op.Inode, std::this_thread::get_id());
    return {};
  }
  std::vector<std::thread::id> getattrs;
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp&) override {
    std::lock_guard<std::mutex> g(mu);
    getattrs.push_back(std::this_thread::get_id());
    return {};
  }
  Error WriteFile(const Context&, fo::WriteFileOp& op) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    note("write " + std::to_string(op.Data.size()));
    return {};
  }
  // Waits until interrupted (or serving is torn down).
  Error ReadFile(const Context& ctx, fo::ReadFileOp&) override {
    note("read started");
    ctx.SleepFor(std::chrono::hours(1));
    return ctx.Done() ? Errno(EINTR) : Error();
  }
  void Destroy() override { note("destroy"); }
};

struct Served {
  FakeKernel k;
  std::vector<std::string> errs;
  std::mutex errMu;
  std::unique_ptr<Connection> conn;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::thread::id servingId;

  // Parent of every operation's context, cancelled at the end so that no
  // waiting operation outlives the test.
  std::pair<Context, sync::CancelFunc> opCtx = Context::WithCancel(Context::Background());

  // quick: the bound for a quick look-up or attribute read, when not the default.
  explicit Served(FileSystem& fs, std::chrono::microseconds quick = {}) {
    k.Send(FakeKernel::Init(7, 31));
    MountConfig cfg;
    cfg.OpContext = opCtx.first;
    auto c = Connection::newConnection(
        {},
        [this](const std::string& s) {
          std::lock_guard<std::mutex> g(errMu);
          errs.push_back(s);
        },
        {}, k.TakeDev(), cfg);
    EXPECT_TRUE(c.ok());
    conn = std::move(*c);
    EXPECT_TRUE(k.Recv());
    server = quick.count() ? NewFileSystemServerQuickBelow(fs, quick) : NewFileSystemServer(fs);
    serving = std::thread([this] { server->ServeOps(*conn); });
    servingId = serving.get_id();
  }
  ~Served() {
    k.Hangup();
    opCtx.second();
    serving.join();
  }
  std::vector<std::string> errors() {
    std::lock_guard<std::mutex> g(errMu);
    return errs;
  }
};

TEST(Server, NotImplementedAnswersEnosys) {
  NotImplementedFileSystem fs;
  Served s(fs);
  const std::pair<uint32_t, Bytes> reqs[] = {
      {FUSE_LOOKUP, Bytes().str(std::string("a\0", 2))},
      {FUSE_GETATTR, Bytes().zeros(16)},
      {FUSE_OPEN, Bytes().zeros(8)},
      {FUSE_READ, Bytes().zeros(16).u32(10).zeros(20)},
      {FUSE_WRITE, Bytes().zeros(16).u32(1).zeros(20).str("x")},
      {FUSE_STATFS, Bytes()},
      {FUSE_MKDIR, Bytes().zeros(8).str(std::string("d\0", 2))},
      {FUSE_SETXATTR, Bytes().zeros(8).str(std::string("n\0v", 3))},
      {FUSE_FALLOCATE, Bytes().zeros(32)},
      {FUSE_ACCESS, Bytes().zeros(8)},  // not decoded at all
  };
  uint64_t unique = 100;
  for (const auto& [opcode, body] : reqs) s.k.Send(Request(opcode, unique++, 1, body));
  std::set<uint64_t> answered;
  for (size_t i = 0; i < std::size(reqs); ++i) {
    auto r = s.k.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(ReplyError(*r), -ENOSYS);
    answered.insert(ReplyUnique(*r));
  }
  EXPECT_EQ(answered.size(), std::size(reqs));
  // An operation the file system does not serve is its answer, not a fault:
  // no error line, for decoded and unknown operations alike.
  for (const auto& e : s.errors()) ADD_FAILURE() << e;
}

TEST(Server, ForgetsRunInOrderOnTheReadingTask) {
  RecordingFS fs;
  {
    Served s(fs);
    s.k.Send(Request(FUSE_FORGET, 1, 7, Bytes().u64(1)));
    s.k.Send(Request(FUSE_BATCH_FORGET, 2, 0, Bytes().u32(2).u32(0).u64(8).u64(1).u64(7).u64(1)));
    s.k.Send(Request(FUSE_FORGET, 3, 9, Bytes().u64(1)));
    s.k.Send(Request(FUSE_STATFS, 4, 1, Bytes()));
    ASSERT_TRUE(s.k.Recv());  // the statfs: every forget before it has run
    std::lock_guard<std::mutex> g(fs.mu);
    ASSERT_EQ(fs.forgets.size(), 4u);
    std::vector<uint64_t> order;
    for (const auto& [ino, tid] : fs.forgets) {
      order.push_back(ino);
      // Read one after the other with nothing between: one reading task.
      EXPECT_EQ(tid, fs.forgets.front().second);
    }
    EXPECT_NE(fs.forgets.front().second, s.servingId);
    EXPECT_EQ(order, (std::vector<uint64_t>{7, 8, 7, 9}));
  }
}

// The request after a forget is served by the thread that read both: the
// reading goes on elsewhere, the request is not handed to another thread.
TEST(Server, TheReadingThreadServesWhatItRead) {
  RecordingFS fs;
  Served s(fs);
  for (uint64_t round = 0; round < 20; ++round) {
    s.k.Send(Request(FUSE_FORGET, 10 + 2 * round, 7, Bytes().u64(1)));
    s.k.Send(Request(FUSE_GETATTR, 11 + 2 * round, 1, Bytes().zeros(16)));
    auto r = s.k.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(ReplyUnique(*r), 11 + 2 * round);
  }
  std::lock_guard<std::mutex> g(fs.mu);
  ASSERT_EQ(fs.forgets.size(), 20u);
  ASSERT_EQ(fs.getattrs.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(fs.getattrs[i], fs.forgets[i].second) << "round " << i;
}

// A caller that waits for each answer: the reading task answers look-ups
// and attribute reads itself and keeps reading, one thread for all (each
// counts as quick here, however slow the machine).
TEST(Server, QuickRequestsOneAtATimeStayOnTheReadingThread) {
  RecordingFS fs;
  Served s(fs, std::chrono::hours(1));
  for (uint64_t u = 0; u < 50; ++u) {
    s.k.Send(Request(FUSE_GETATTR, 200 + u, 1, Bytes().zeros(16)));
    auto r = s.k.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(ReplyUnique(*r), 200 + u);
  }
  std::lock_guard<std::mutex> g(fs.mu);
  ASSERT_EQ(fs.getattrs.size(), 50u);
  for (size_t i = 1; i < 50; ++i) EXPECT_EQ(fs.getattrs[i], fs.getattrs[0]) << "request " << i;
}

// An attribute read of inode 9 waits until interrupted.
class BlockingAttrFS : public RecordingFS {
 public:
  Error GetInodeAttributes(const Context& ctx, fo::GetInodeAttributesOp& op) override {
    if (op.Inode != 9) return RecordingFS::GetInodeAttributes(ctx, op);
    note("attr 9 started");
    ctx.SleepFor(std::chrono::hours(1));
    return ctx.Done() ? Errno(EINTR) : Error();
  }
};

// The reading task answers an attribute read itself and it blocks: the
// reading passes on, every other request is served and the INTERRUPT for
// the blocked one is read.
TEST(Server, AQuickRequestThatBlocksHoldsUpOnlyItself) {
  BlockingAttrFS fs;
  Served s(fs);
  s.k.Send(Request(FUSE_GETATTR, 60, 1, Bytes().zeros(16)));
  ASSERT_TRUE(s.k.Recv());
  s.k.Send(Request(FUSE_GETATTR, 61, 9, Bytes().zeros(16)));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(fs.mu);
      if (!fs.events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::thread::id blockedOn;
  {
    std::lock_guard<std::mutex> g(fs.mu);
    ASSERT_EQ(fs.events, (std::vector<std::string>{"attr 9 started"}));
    blockedOn = fs.getattrs.at(0);  // the reading thread, which served the first one itself
  }
  for (uint64_t u = 0; u < 200; ++u) {
    s.k.Send(Request(FUSE_GETATTR, 1000 + u, 1, Bytes().zeros(16)));
    auto r = s.k.Recv();
    ASSERT_TRUE(r) << "request " << u << " waited for the blocked one";
    EXPECT_EQ(ReplyUnique(*r), 1000 + u);
  }
  s.k.Send(Request(FUSE_INTERRUPT, 62, 0, Bytes().u64(61)));
  auto r = s.k.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(ReplyUnique(*r), 61u);
  EXPECT_EQ(ReplyError(*r), -EINTR);
  std::lock_guard<std::mutex> g(fs.mu);
  ASSERT_EQ(fs.getattrs.size(), 201u);
  for (size_t i = 1; i < fs.getattrs.size(); ++i) EXPECT_NE(fs.getattrs[i], blockedOn) << "request " << i;
}

TEST(Server, EndOfInputFinishesInFlightThenDestroysOnce) {
  RecordingFS fs;
  {
    Served s(fs);
    s.k.Send(Request(FUSE_WRITE, 5, 2, Bytes().zeros(16).u32(3).zeros(20).str("abc")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // hangs up while the write still runs
  std::lock_guard<std::mutex> g(fs.mu);
  EXPECT_EQ(fs.events, (std::vector<std::string>{"write 3", "destroy"}));
}

// While one request waits, every other one is served and the INTERRUPT for
// the waiting one is read.
TEST(Server, SlowOperationHoldsUpOnlyItself) {
  RecordingFS fs;
  Served s(fs);
  s.k.Send(Request(FUSE_READ, 50, 2, Bytes().zeros(16).u32(10).zeros(20)));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> g(fs.mu);
      if (!fs.events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  constexpr uint64_t kOthers = 2000;
  for (uint64_t u = 0; u < kOthers; ++u) {
    s.k.Send(Request(FUSE_GETATTR, 1000 + u, 1, Bytes().zeros(16)));
    auto r = s.k.Recv();
    ASSERT_TRUE(r) << "request " << u << " waited for the slow one";
    EXPECT_EQ(ReplyUnique(*r), 1000 + u);
  }
  auto start = std::chrono::steady_clock::now();
  s.k.Send(Request(FUSE_INTERRUPT, 51, 0, Bytes().u64(50)));
  auto r = s.k.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(ReplyUnique(*r), 50u);
  EXPECT_EQ(ReplyError(*r), -EINTR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// A gate that jobs wait at until it opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Dispatcher, SubmitNeverWaitsAndBusyWorkersTakeTheRestInOrder) {
  Gate first, second;
  std::mutex mu;
  std::vector<int> ran;
  auto count = [&] {
    std::lock_guard<std::mutex> g(mu);
    return ran.size();
  };
  {
    Dispatcher<int> d(
        [&](int job) {
          if (job == 0) first.Wait();
          if (job == 1) second.Wait();
          std::lock_guard<std::mutex> g(mu);
          ran.push_back(job);
        },
        2);
    // Both workers block; the rest must queue without holding up Submit.
    auto submitted = std::async(std::launch::async, [&] {
      for (int j = 0; j < 10; ++j) d.Submit(j);
    });
    ASSERT_EQ(submitted.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "Submit waited for a busy worker";
    EXPECT_EQ(d.Workers(), 2u);
    EXPECT_EQ(count(), 0u);
    // The first worker to finish takes the whole backlog, in arrival order.
    first.Open();
    for (int i = 0; i < 4000 && count() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    second.Open();
  }  // destruction runs every job submitted
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 3, 4, 5, 6, 7, 8, 9, 1}));
}

TEST(Dispatcher, IdleWorkersAreReusedAndMoreStartUnderLoad) {
  std::atomic<int> done{0};
  Gate gate;
  Dispatcher<int> d(
      [&](int job) {
        if (job == 1) gate.Wait();
        ++done;
      },
      8);
  // One job at a time, each after the last worker went idle: one worker.
  for (int i = 0; i < 5; ++i) {
    d.Submit(0);
    for (int w = 0; w < 4000 && (done.load() != i + 1 || d.Idle() != d.Workers()); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(done.load(), 5);
  EXPECT_EQ(d.Workers(), 1u);
  // Three at once that all wait: the idle one and two new ones.
  for (int i = 0; i < 3; ++i) d.Submit(1);
  EXPECT_EQ(d.Workers(), 3u);
  EXPECT_EQ(d.Idle(), 0u);
  gate.Open();
}

TEST(Dispatcher, TrySubmitTakesOnlyAWorkerThatIsFree) {
  Gate gate;
  std::atomic<int> done{0};
  {
    Dispatcher<int> d(
        [&](int job) {
          if (job == 1) gate.Wait();
          ++done;
        },
        1);
    ASSERT_TRUE(d.TrySubmit(1));  // starts the one worker, which blocks
    EXPECT_FALSE(d.TrySubmit(2));
    EXPECT_FALSE(d.TrySubmit(3));
    gate.Open();
    for (int w = 0; w < 4000 && (done.load() != 1 || d.Idle() != 1); ++w)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(d.Idle(), 1u);
    EXPECT_TRUE(d.TrySubmit(4));
  }
  EXPECT_EQ(done.load(), 2);  // the refused jobs were never kept
}

// The watch passes the reading on only for a request served a whole tick
// and more with input waiting, also after it parked for a quiet spell.
TEST(ReadingWatch, PassesOnOnlyASlowRequestWithInputWaiting) {
  struct Case {
    const char* name;
    bool waiting;
    bool parkFirst;
    std::chrono::microseconds served;
    bool passed;
  };
  constexpr auto kTick = ReadingWatch::kTick;
  const Case cases[] = {
      {"slow, input waiting", true, false, 8 * kTick, true},
      {"slow, input waiting, after a quiet spell", true, true, 8 * kTick, true},
      {"slow, nothing waiting", false, false, 8 * kTick, false},
      {"quick", true, false, std::chrono::microseconds(0), false},
  };
  for (const Case& tc : cases) {
    std::atomic<int> passes{0};
    std::atomic<bool> waiting{tc.waiting};
    ReadingWatch w([&] { return waiting.load(); }, [&] { ++passes; });
    if (tc.parkFirst) std::this_thread::sleep_for(10 * kTick);  // ticks with nothing begun: parked
    const uint64_t token = w.Begin();
    if (tc.served.count()) {
      // Long enough whatever the load: until passed on, or the time is up.
      const auto until = std::chrono::steady_clock::now() + tc.served + std::chrono::seconds(tc.passed ? 10 : 0);
      while (std::chrono::steady_clock::now() < until && passes.load() == 0)
        std::this_thread::sleep_for(kTick / 4);
    }
    EXPECT_EQ(w.End(token), !tc.passed) << tc.name;
    EXPECT_EQ(passes.load(), tc.passed ? 1 : 0) << tc.name;
    // The next request of the new reading task is its own.
    const uint64_t next = w.Begin();
    EXPECT_TRUE(w.End(next)) << tc.name;
    EXPECT_EQ(passes.load(), tc.passed ? 1 : 0) << tc.name;
  }
}

}  // namespace
}  // namespace jorv::fuse::fuseutil
