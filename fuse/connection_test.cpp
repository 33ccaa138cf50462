/*
 * Drives a Connection from the kernel's side: a FakeKernel queues raw FUSE requests, the
 * connection decodes them, and the tests compare reply bytes and logged lines. The ConnectionInit
 * tests open their own connections, because the INIT exchange itself is what they examine. The
 * ConnectionTest fixture completes that exchange first and takes its reply off the queue, so later
 * replies belong to the test at hand. Requests are queued before the read that takes them, which
 * lets one thread play both sides.
 */
#include "fuse/connection.h"

#include <linux/fuse.h>

#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "fuse/errno.h"
#include "fuse/kernel_test_util.h"

namespace jorv::fuse {
namespace {

using testutil::Bytes;
using testutil::FakeKernel;
using testutil::Request;
namespace fk = internal::fusekernel;
namespace fo = fuseops;

// Collects logger lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  // The closure holds a bare pointer to this object, so the Lines must outlive whatever keeps the
  // logger.
  Logger logger() {
    return [this](const std::string& s) {
      std::lock_guard<std::mutex> g(mu);
      v.push_back(s);
    };
  }
  // Returns a copy made under the lock, so a test can index it even if more lines arrive.
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return v;
  }
};

struct InitAnswer {
  uint32_t major, minor, readahead, flags, maxWrite;
  uint16_t maxPages;
};
// The 16-byte reply header comes first, so the INIT body starts at r[16]. Bytes 32 to 35
// (max_background, congestion_threshold) and 40 to 43 (time_gran) are skipped.
InitAnswer ParseInit(const std::vector<uint8_t>& r) {
  EXPECT_EQ(r.size(), 16u + 64);
  InitAnswer a;
  std::memcpy(&a.major, &r[16], 4);
  std::memcpy(&a.minor, &r[20], 4);
  std::memcpy(&a.readahead, &r[24], 4);
  std::memcpy(&a.flags, &r[28], 4);
  std::memcpy(&a.maxWrite, &r[36], 4);
  std::memcpy(&a.maxPages, &r[44], 2);
  return a;
}

// Runs the whole INIT exchange, so the first request must already be queued or the device hung up;
// otherwise the read inside has nothing to return. A null errs or dbg passes an empty Logger.
Result<std::unique_ptr<Connection>> Connect(FakeKernel& k, MountConfig cfg, Lines* errs = nullptr,
                                            Lines* dbg = nullptr) {
  return Connection::newConnection(dbg ? dbg->logger() : Logger(), errs ? errs->logger() : Logger(),
                                   [] { return true; }, k.TakeDev(), std::move(cfg));
}

// Minor 19 is the lowest version served and 31 the highest: an offer of 34 is answered with 31,
// while 18 gets -EPROTO in a reply that is a bare 16-byte header.
TEST(ConnectionInit, OfferedVersions) {
  struct Case {
    uint32_t minor;
    const char* err;  // nullptr: served
    uint32_t served;
  } cases[] = {{18, "Init: Version too old: 7.18", 0}, {19, nullptr, 19}, {26, nullptr, 26},
               {31, nullptr, 31}, {34, nullptr, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minor);
    FakeKernel k;
    k.Send(FakeKernel::Init(7, c.minor));
    auto conn = Connect(k, {});
    auto r = k.Recv();
    ASSERT_TRUE(r);
    if (c.err) {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message(), c.err);
      EXPECT_EQ(testutil::ReplyError(*r), -EPROTO);
      EXPECT_EQ(r->size(), 16u);
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    EXPECT_EQ(testutil::ReplyError(*r), 0);
    EXPECT_EQ(testutil::ReplyUnique(*r), 1u);
    auto a = ParseInit(*r);
    EXPECT_EQ(a.major, 7u);
    EXPECT_EQ(a.minor, c.served);
    EXPECT_EQ((*conn)->protocol().Minor, c.served);
    // The two limits agree: 1 << 20 bytes over 256 pages is 4096 bytes a page.
    EXPECT_EQ(a.maxWrite, 1u << 20);
    EXPECT_EQ(a.maxPages, 256);
  }
}

// With nothing offered, the reply still asks for big writes, max pages and, if configured, async
// reads and writeback caching. Symlink caching differs: it needs both the setting and the kernel's
// offer, as the last two rows show. The first row offers every bit and checks that unwanted ones
// are not echoed.
TEST(ConnectionInit, FlagsAsked) {
  struct Case {
    bool async, noWriteback, symlinks;
    uint32_t offered, want;
  } cases[] = {
      {false, true, false, 0xffffffff, fk::InitBigWrites | fk::InitMaxPages},
      {false, false, false, 0, fk::InitBigWrites | fk::InitMaxPages | fk::InitWritebackCache},
      {true, true, false, 0, fk::InitAsyncRead | fk::InitBigWrites | fk::InitMaxPages},
      {false, true, true, 0, fk::InitBigWrites | fk::InitMaxPages},
      {false, true, true, fk::InitCacheSymlinks,
       fk::InitBigWrites | fk::InitMaxPages | fk::InitCacheSymlinks},
  };
  for (const auto& c : cases) {
    FakeKernel k;
    k.Send(FakeKernel::Init(7, 31, c.offered));
    MountConfig cfg;
    cfg.EnableAsyncReads = c.async;
    cfg.DisableWritebackCaching = c.noWriteback;
    cfg.EnableSymlinkCaching = c.symlinks;
    auto conn = Connect(k, cfg);
    ASSERT_TRUE(conn.ok());
    auto a = ParseInit(*k.Recv());
    EXPECT_EQ(a.flags, c.want) << fk::FlagString(a.flags);
  }
}

// The limit is shared by the whole process. The first check therefore needs that nothing has
// raised it earlier, and the 4194304 set here stays in force for tests that run later. Asking for
// 1024 changes nothing, because the larger value is kept.
TEST(ConnectionInit, ReadaheadOnlyRaised) {
  EXPECT_EQ(MaxReadahead(), 1u << 20);
  RaiseMaxReadahead(1024);
  EXPECT_EQ(MaxReadahead(), 1u << 20);
  RaiseMaxReadahead(4194304);
  FakeKernel k;
  k.Send(FakeKernel::Init(7, 31));
  auto conn = Connect(k, {});
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(ParseInit(*k.Recv()).readahead, 4194304u);
}

TEST(ConnectionInit, FirstRequestMustBeInit) {
  FakeKernel k;
  // The explicit length 2 keeps the NUL in the string. Without it the lookup would be corrupt, and
  // the test would not reach the check for the wrong kind of request.
  k.Send(Request(FUSE_LOOKUP, 3, 1, Bytes().str(std::string("a\0", 2))));
  auto conn = Connect(k, {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Message(), "Init: Expected *initOp, got LookUpInodeOp");
  auto r = k.Recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(testutil::ReplyError(*r), -EPROTO);
  EXPECT_EQ(testutil::ReplyUnique(*r), 3u);

  FakeKernel gone;
  gone.Hangup();
  auto c2 = Connect(gone, {});
  ASSERT_FALSE(c2.ok());
  EXPECT_EQ(c2.error().Message(), "Init: Reading init op: EOF");
}

// The kernel sends nothing more until INIT is answered: a first request that
// cannot be read or decoded must end the exchange, not wait for another.
TEST(ConnectionInit, BadFirstRequestFailsAtOnce) {
  auto shortHeader = Request(FUSE_INIT, 1, 0, Bytes().u32(7).u32(31).u32(0).u32(0).zeros(48));
  // Byte 0 is the low byte of the little-endian length. The real length, 40 of header plus 64 of
  // body, fits in that byte, so changing it alone makes the header say 200.
  shortHeader[0] = 200;  // says 200 bytes; 104 are sent
  struct Case {
    std::vector<uint8_t> msg;
    const char* err;
  } cases[] = {
      {Request(FUSE_INIT, 1, 0, Bytes().u32(7).u32(31)),
       "Init: Reading init op: convertInMessage: Corrupt OpInit"},
      {shortHeader, "Init: Reading init op: readMessage: Header says 200 bytes, but we read 104"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    FakeKernel k;
    k.Send(c.msg);
    // Runs on another thread because a connection that waited for a second request would block
    // here for good; the timed wait turns that into a test failure.
    auto pending = std::async(std::launch::async, [&] { return Connect(k, {}); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      k.Hangup();  // unblocks the read so the test can end
      pending.wait();
      FAIL() << "the INIT exchange waited for a second request";
    }
    auto conn = pending.get();
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().Message(), c.err);
    auto r = k.Recv();
    ASSERT_TRUE(r);
    EXPECT_EQ(testutil::ReplyError(*r), -EPROTO);
    EXPECT_EQ(testutil::ReplyUnique(*r), 1u);
  }
}

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    k_.Send(FakeKernel::Init(7, 31));
    auto c = Connect(k_, {}, &errs_, &dbg_);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn_ = std::move(*c);
    ASSERT_TRUE(k_.Recv());
  }
  // Members are destroyed in reverse order, so conn_ goes first, while the kernel end and the
  // Lines that its loggers point to still exist.
  FakeKernel k_;
  Lines errs_, dbg_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, LookupRoundTripAndLogging) {
  k_.Send(Request(FUSE_LOOKUP, 5, 1, Bytes().str(std::string("a\0", 2))));
  auto r = conn_->ReadOp();
  ASSERT_TRUE(r.ok());
  // A reference into the request, not a copy: the Child set below has to be visible to Reply,
  // which encodes it.
  auto& op = std::get<fo::LookUpInodeOp>((*r)->op());
  EXPECT_EQ(op.Name, "a");
  op.Entry.Child = 42;
  // Copied before the reply, so that Done can be checked afterwards without going through the
  // request.
  Context ctx = (*r)->ctx();
  conn_->Reply(*r, {});
  auto rep = k_.Recv();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->size(), 16u + 128);
  EXPECT_EQ(testutil::ReplyUnique(*rep), 5u);
  EXPECT_TRUE(ctx.Done()) << "the operation's context ends with its reply";

  auto d = dbg_.get();
  // Setup may have logged lines too, so the request and its answer are looked up from the end of
  // the list.
  ASSERT_GE(d.size(), 2u);
  EXPECT_TRUE(std::regex_match(d[d.size() - 2],
                               std::regex(R"(Op 0x00000005 +connection\.cpp:\d+\] <- LookUpInode \(parent 1, name "a", PID 4242\))")))
      << d[d.size() - 2];
  EXPECT_TRUE(std::regex_match(d.back(), std::regex(R"(Op 0x00000005 +\S+\] -> OK \(inode 42\))")))
      << d.back();

  // Refusals of what the request asked are ordinary answers; EIO is logged.
  for (int e : {ENOENT, EEXIST, ENOTEMPTY, ENAMETOOLONG, EXDEV, EPERM, EROFS, ENOSYS, EIO}) {
    k_.Send(Request(FUSE_LOOKUP, 6, 1, Bytes().str(std::string("b\0", 2))));
    auto r2 = conn_->ReadOp();
    ASSERT_TRUE(r2.ok());
    conn_->Reply(*r2, Errno(e));
    auto rep2 = k_.Recv();
    ASSERT_TRUE(rep2);
    EXPECT_EQ(testutil::ReplyError(*rep2), -e);
  }
  // Nine errors were answered, yet one line is expected: the one for EIO.
  auto el = errs_.get();
  ASSERT_EQ(el.size(), 1u);
  EXPECT_EQ(el[0], "LookUpInodeOp error: Input/output error");
}

// All five requests are queued up front. The first two reads return 10 and 11; the third meets
// both interrupts before it reaches STATFS. Request 10 is cancelled, 11 is untouched, and 999
// matches nothing and is passed over.
TEST_F(ConnectionTest, InterruptCancelsOnlyItsRequest) {
  k_.Send(Request(FUSE_GETATTR, 10, 1, Bytes().zeros(16)));
  k_.Send(Request(FUSE_GETATTR, 11, 1, Bytes().zeros(16)));
  k_.Send(Request(FUSE_INTERRUPT, 12, 0, Bytes().u64(10)));
  k_.Send(Request(FUSE_INTERRUPT, 13, 0, Bytes().u64(999)));  // not in flight
  k_.Send(Request(FUSE_STATFS, 14, 1, Bytes()));
  auto a = conn_->ReadOp();
  auto b = conn_->ReadOp();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE((*a)->ctx().Done());
  auto c = conn_->ReadOp();  // handles both interrupts on the way
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(std::holds_alternative<fo::StatFSOp>((*c)->op()));
  EXPECT_TRUE((*a)->ctx().Done());
  EXPECT_FALSE((*b)->ctx().Done());
  // The interrupted request is still answered by its own reply.
  conn_->Reply(*a, Errno(EINTR));
  conn_->Reply(*b, {});
  conn_->Reply(*c, {});
  auto r1 = k_.Recv(), r2 = k_.Recv(), r3 = k_.Recv();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(testutil::ReplyUnique(*r1), 10u);
  EXPECT_EQ(testutil::ReplyError(*r1), -EINTR);
  EXPECT_EQ(testutil::ReplyUnique(*r2), 11u);
  EXPECT_EQ(testutil::ReplyUnique(*r3), 14u);
  EXPECT_FALSE(k_.Recv(100)) << "interrupts get no reply";
}

// A single ReadOp passes three bad messages and returns request 23. The replies to 20 and 22 are
// sent on the way, before the test calls Reply. The bad forget is logged but not answered, hence
// three log lines against two replies.
TEST_F(ConnectionTest, MalformedRequestGetsEioAndServingGoesOn) {
  k_.Send(Request(FUSE_LOOKUP, 20, 1, Bytes().str("noNul")));
  k_.Send(Request(FUSE_FORGET, 21, 1, Bytes().u32(1)));  // malformed forget: no reply possible
  auto bad = Request(FUSE_GETATTR, 22, 1, Bytes().zeros(16));
  bad[0] = 200;  // header length disagrees with the bytes sent
  k_.Send(bad);
  k_.Send(Request(FUSE_GETATTR, 23, 1, Bytes().zeros(16)));
  auto r = conn_->ReadOp();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<fo::GetInodeAttributesOp>((*r)->op()));
  auto e1 = k_.Recv(), e2 = k_.Recv();
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(testutil::ReplyUnique(*e1), 20u);
  EXPECT_EQ(testutil::ReplyError(*e1), -EIO);
  EXPECT_EQ(testutil::ReplyUnique(*e2), 22u);
  EXPECT_EQ(testutil::ReplyError(*e2), -EIO);
  conn_->Reply(*r, {});
  auto ok = k_.Recv();
  ASSERT_TRUE(ok);
  EXPECT_EQ(testutil::ReplyUnique(*ok), 23u);
  auto el = errs_.get();
  ASSERT_EQ(el.size(), 3u);
  EXPECT_EQ(el[0], "convertInMessage: Corrupt OpLookup (opcode 1, unique 20)");
  EXPECT_EQ(el[1], "convertInMessage: Corrupt OpForget (opcode 2, unique 21)");
  EXPECT_EQ(el[2], "readMessage: Header says 200 bytes, but we read 56");
}

// Names reach utf8mb4 columns: a name that is not UTF-8 is refused before
// any operation sees it, whichever request carries it.
TEST_F(ConnectionTest, NamesThatAreNotUTF8AreRefused) {
  // 0xe9 announces a three-byte sequence, but the "t" after it is not a continuation byte, so the
  // check fails there.
  const std::string bad = "\xe9t\xe9";          // Latin-1
  const std::string good = "\xc3\xa9t\xc3\xa9";  // the same word in UTF-8
  auto nul = [](const std::string& n) { return Bytes().str(n).zeros(1); };
  // Rename is listed twice so that the old and the new name are each tested while the other is
  // plain ASCII. The fixed-size fields come before the name, as the decoder consumes them in that
  // order.
  auto requests = [&](const std::string& n) {
    return std::vector<std::pair<uint32_t, Bytes>>{
        {FUSE_LOOKUP, nul(n)},
        {FUSE_CREATE, Bytes().u32(0).u32(0100644).u32(0).u32(0).add(nul(n))},
        {FUSE_MKDIR, Bytes().u32(0755).u32(0).add(nul(n))},
        {FUSE_MKNOD, Bytes().u32(S_IFIFO | 0644).u32(0).u32(0).u32(0).add(nul(n))},
        {FUSE_UNLINK, nul(n)},
        {FUSE_RMDIR, nul(n)},
        {FUSE_RENAME, Bytes().u64(1).add(nul(n)).add(nul("b"))},
        {FUSE_RENAME, Bytes().u64(1).add(nul("a")).add(nul(n))},
        {FUSE_SYMLINK, Bytes().add(nul(n)).add(nul("target"))},
        {FUSE_LINK, Bytes().u64(5).add(nul(n))},
        {FUSE_SETXATTR, Bytes().u32(1).u32(0).add(nul("user." + n)).str("v")},
        {FUSE_GETXATTR, Bytes().u32(0).u32(0).add(nul("user." + n))},
        {FUSE_REMOVEXATTR, nul("user." + n)},
    };
  };
  // The thirteen bad requests get 100 to 112, so replies can be matched in order. The STATFS after
  // them gives ReadOp something to return.
  uint64_t unique = 100;
  for (const auto& [opcode, body] : requests(bad)) k_.Send(Request(opcode, unique++, 1, body));
  k_.Send(Request(FUSE_STATFS, 999, 1, Bytes()));
  auto r = conn_->ReadOp();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(std::holds_alternative<fo::StatFSOp>((*r)->op())) << OpName((*r)->op());
  for (uint64_t u = 100; u < unique; ++u) {
    auto rep = k_.Recv();
    ASSERT_TRUE(rep);
    EXPECT_EQ(testutil::ReplyUnique(*rep), u);
    EXPECT_EQ(testutil::ReplyError(*rep), -EINVAL) << "request " << u;
    EXPECT_EQ(rep->size(), 16u);
  }
  conn_->Reply(*r, {});
  ASSERT_TRUE(k_.Recv());
  EXPECT_TRUE(errs_.get().empty()) << "a refused name is the caller's mistake, not ours";

  // The same requests with UTF-8 names reach the caller.
  for (const auto& [opcode, body] : requests(good)) {
    // Reusing 500 works because each request is answered before the next one is sent.
    k_.Send(Request(opcode, 500, 1, body));
    auto ok = conn_->ReadOp();
    ASSERT_TRUE(ok.ok());
    EXPECT_FALSE(std::holds_alternative<fo::StatFSOp>((*ok)->op()));
    conn_->Reply(*ok, Errno(ENOSYS));
    ASSERT_TRUE(k_.Recv());
  }
}

// Inode 5 is listed twice and must come out twice, not merged into one count of 4. The last pair
// comes from the plain FORGET, which carries inode 7 in its header and the count 4 in its body.
TEST_F(ConnectionTest, BatchForgetBecomesForgetsInOrder) {
  k_.Send(Request(FUSE_BATCH_FORGET, 30, 0, Bytes().u32(3).u32(0).u64(5).u64(1).u64(6).u64(2).u64(5).u64(3)));
  k_.Send(Request(FUSE_FORGET, 31, 7, Bytes().u64(4)));
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (int i = 0; i < 4; ++i) {
    auto r = conn_->ReadOp();
    ASSERT_TRUE(r.ok());
    auto& f = std::get<fo::ForgetInodeOp>((*r)->op());
    got.emplace_back(f.Inode, f.N);
    conn_->Reply(*r, {});
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 1}, {6, 2}, {5, 3}, {7, 4}}));
  EXPECT_FALSE(k_.Recv(100)) << "forgets get no reply";
}

TEST_F(ConnectionTest, FailedWriteLogsNoBytes) {
  k_.Send(Request(FUSE_READ, 40, 2, Bytes().u64(1).u64(0).u32(4).u32(0).zeros(16)));
  auto r = conn_->ReadOp();
  ASSERT_TRUE(r.ok());
  auto& rd = std::get<fo::ReadFileOp>((*r)->op());
  std::memcpy(rd.Dst.data(), "\x01\x02\x03\x04", 4);
  rd.BytesRead = 4;
  // Done after the request has been read, so that the failure hits the reply. That reply is 16
  // bytes of header plus 4 of data, the 20 in the log line, which must not show the data itself.
  k_.StopReading();
  conn_->Reply(*r, {});
  auto el = errs_.get();
  ASSERT_EQ(el.size(), 1u);
  EXPECT_EQ(el[0], "writeMessage: Broken pipe (opcode 15, unique 40, 20 bytes)");
}

TEST_F(ConnectionTest, EndOfInput) {
  k_.Hangup();
  auto r = conn_->ReadOp();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsEndOfInput(r.error()));
}

}  // namespace
}  // namespace jorv::fuse
