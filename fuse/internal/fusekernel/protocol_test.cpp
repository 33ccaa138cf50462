/*
 * Checks version ordering, the text form of capability masks and the recognition of error kinds.
 */
#include "fuse/internal/fusekernel/protocol.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace jorv::fuse::internal::fusekernel {
namespace {

TEST(Protocol, CompareAndFeatures) {
  Protocol p{7, 19};
  EXPECT_EQ(p.String(), "7.19");
  EXPECT_TRUE((Protocol{7, 18}).LT(p));
  EXPECT_FALSE(p.LT(p));
  EXPECT_TRUE(p.GE(p));
  // The major number decides first: 8.0 is newer than 7.31, and 6.40 older than 7.0, whatever the
  // minors.
  EXPECT_TRUE((Protocol{8, 0}).GE(Protocol{7, 31}));
  EXPECT_TRUE((Protocol{6, 40}).LT(Protocol{7, 0}));
  // Tries versions next to a threshold: 7.8 falls just short of 7.9, and 7.9 just short of 7.10.
  EXPECT_FALSE((Protocol{7, 8}).HasAttrBlockSize());
  EXPECT_TRUE((Protocol{7, 9}).HasGetattrFlags());
  EXPECT_FALSE((Protocol{7, 9}).HasOpenNonSeekable());
  EXPECT_TRUE((Protocol{7, 12}).HasUmask());
  EXPECT_TRUE((Protocol{8, 1}).HasInvalidate());
}

TEST(Protocol, FlagString) {
  // Covers the table order, with InitMaxPages given first but printed last, and unnamed bits,
  // where 0x40000 | 0x80000 merge into one term, 0xc0000.
  struct Case {
    InitFlags in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {0x21, "InitAsyncRead+InitBigWrites"},
      {InitMaxPages | InitBigWrites, "InitBigWrites+InitMaxPages"},
      {InitXtimes | 0x100000, "InitXtimes+0x100000"},
      {0x100000, "0x100000"},
      {0x40000 | 0x80000, "0xc0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FlagString(c.in), c.want) << c.in;
}

TEST(Protocol, ErrnoIsRecognisedOnlyUnwrapped) {
  Error e = Errno(ENOENT);
  ASSERT_TRUE(ErrnoOf(e));
  EXPECT_EQ(*ErrnoOf(e), ENOENT);
  EXPECT_EQ(e.Message(), "No such file or directory");
  EXPECT_FALSE(ErrnoOf(errors::New("x")));
  EXPECT_FALSE(ErrnoOf(errors::Wrap(e, "ctx")));
  EXPECT_TRUE(IsEndOfInput(EndOfInput()));
  EXPECT_FALSE(IsEndOfInput(e));
}

}  // namespace
}  // namespace jorv::fuse::internal::fusekernel
