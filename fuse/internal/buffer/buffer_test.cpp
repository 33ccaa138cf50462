/*
 * Checks InMessage against real sockets and OutMessage in memory. The InMessage tests pass the
 * reading end of a Pair to Init, then check the error or what is left after the 40-byte header.
 * The OutMessage tests follow the length from the bare 16-byte header up to a full payload and
 * back down. Calls that break a length rule must end the process, so those run as death tests.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fuse/internal/buffer/in_message.h"
#include "fuse/internal/buffer/out_message.h"
#include "fuse/internal/fusekernel/protocol.h"

namespace jorv::fuse::internal::buffer {
namespace {

// Sends one datagram of n bytes whose header claims hdrLen.
class Pair {
 public:
  // SOCK_SEQPACKET keeps record boundaries, so one read returns the bytes of one Send; a stream
  // socket could join or split them.
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  ~Pair() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void Send(size_t n, uint32_t hdrLen) {
    std::vector<uint8_t> b(n, 0xab);
    // The length is the header's first field, so these four bytes set it; all the others stay
    // 0xab.
    if (n >= sizeof(uint32_t)) std::memcpy(b.data(), &hdrLen, sizeof hdrLen);
    ASSERT_EQ(write(fds_[1], b.data(), n), static_cast<ssize_t>(n));
  }
  void CloseWriter() {
    close(fds_[1]);
    // Keeps the destructor from closing the descriptor twice.
    fds_[1] = -1;
  }
  int reader() const { return fds_[0]; }

 private:
  int fds_[2];
};

TEST(InMessage, InitChecksLengths) {
  struct Case {
    size_t n;
    uint32_t hdr;
    const char* err;  // nullptr: success
    size_t remaining;
  } cases[] = {
      {39, 39, "Unexpectedly read only 39 bytes.", 0},
      {40, 40, nullptr, 0},
      {4000, 4096, "Header says 4096 bytes, but we read 4000", 0},
      {60, 60, nullptr, 20},
  };
  for (const auto& c : cases) {
    Pair p;
    p.Send(c.n, c.hdr);
    InMessage m;
    Error err = m.Init(p.reader());
    if (c.err) {
      ASSERT_TRUE(err) << c.n;
      EXPECT_EQ(err.Message(), c.err);
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(m.Len(), c.remaining);
      EXPECT_EQ(m.Header().len, c.hdr);
    }
  }
}

TEST(InMessage, EndOfInputAndReadErrors) {
  Pair p;
  p.CloseWriter();
  InMessage m;
  Error err = m.Init(p.reader());
  EXPECT_TRUE(fusekernel::IsEndOfInput(err)) << err.Message();
  EXPECT_EQ(*fusekernel::ErrnoOf(m.Init(-1)), EBADF);
}

TEST(InMessage, ConsumeNeverOverruns) {
  Pair p;
  p.Send(44, 44);
  InMessage m;
  ASSERT_FALSE(m.Init(p.reader()));
  // 44 bytes less the 40-byte header leave 4, so asking for 8 must fail and consume nothing.
  EXPECT_EQ(m.Consume(8), nullptr);
  EXPECT_EQ(m.Len(), 4u);
  EXPECT_TRUE(m.ConsumeBytes(5).empty());
  EXPECT_EQ(m.Len(), 4u);
  auto v = m.ConsumeBytes(4);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0], 0xab);
  EXPECT_EQ(m.Len(), 0u);
  EXPECT_EQ(m.Consume(0), nullptr);  // nothing left at all
  EXPECT_EQ(BufSize(), PageSize() + (1u << 20));
}

TEST(OutMessage, GrowShrinkAppend) {
  auto m = std::make_unique<OutMessage>();
  EXPECT_EQ(m->Len(), 16u);
  m->OutHeader().unique = 7;
  uint8_t* a = static_cast<uint8_t*>(m->Grow(1 << 20));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[(1 << 20) - 1], 0);
  EXPECT_EQ(m->Grow(1), nullptr);
  EXPECT_EQ(m->Len(), 16u + (1 << 20));
  // Keeps the header and 4 payload bytes, so the string lands at offsets 20 and 21.
  m->ShrinkTo(20);
  EXPECT_EQ(m->Len(), 20u);
  m->AppendString("xy");
  auto b = m->Bytes();
  ASSERT_EQ(b.size(), 22u);
  EXPECT_EQ(b[8], 7);  // unique is the header's third field
  EXPECT_EQ(b[20], 'x');
  EXPECT_EQ(b[21], 'y');
  m->Reset();
  EXPECT_EQ(m->Len(), 16u);
  EXPECT_EQ(m->OutHeader().unique, 0u);
}

TEST(OutMessageDeathTest, ProgramFaults) {
  auto m = std::make_unique<OutMessage>();
  EXPECT_EXIT(m->ShrinkTo(15), testing::ExitedWithCode(1), "");
  // The length is still 16, as EXPECT_EXIT runs its statement in a child process; 17 would
  // lengthen the message.
  EXPECT_EXIT(m->ShrinkTo(17), testing::ExitedWithCode(1), "");
  ASSERT_NE(m->Grow((1 << 20) - 1), nullptr);
  EXPECT_EXIT(m->AppendString("ab"), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace jorv::fuse::internal::buffer
