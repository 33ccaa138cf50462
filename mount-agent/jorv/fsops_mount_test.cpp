// The file system served on /dev/fuse over kuvo-standin and MariaDB: what
// POSIX calls on the mount see. Needs root.
#include <sys/statvfs.h>

#include "mount-agent/jorv/mount_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::MountTest;

class FsOpsMount : public MountTest {};

TEST_F(FsOpsMount, StatfsReportsTheFixedFigures) {
  struct statvfs st;
  ASSERT_EQ(statvfs(dir_.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(st.f_frsize, 1048576u);
  EXPECT_EQ(st.f_bsize, 134217728u);  // the kernel shows the I/O size here
  EXPECT_EQ(st.f_blocks, 1073741824u);
  EXPECT_EQ(st.f_bfree, 1073741824u);
  EXPECT_EQ(st.f_bavail, 1073741824u);
  EXPECT_EQ(st.f_files, 1152921504606846975ull);
  EXPECT_EQ(st.f_ffree, 1152921504606846975ull);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
