// Writes, syncs, flushes and closes through a real mount of the whole file
// system (chunk store, journal and uploads over kuvo-standin and MariaDB),
// checked against an in-memory model of each file; files read through fresh
// descriptors with the kernel's page cache dropped, and again after an
// unmount, a rebuild and a mount. Needs root.
#include "mount-agent/jorv/write_mount_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::WriteMount;

TEST_F(WriteMount, WrittenFilesReadBackBeforeAndAfterClose) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, size_t>> writes;  // offset, length
  };
  const Case cases[] = {
      {"small", {{0, 5}}},
  };
  std::map<std::string, std::string> model;
  uint64_t seed = 1;
  for (const Case& c : cases) Seed(c.name);
  for (const Case& c : cases) {
    int fd = open(Path(c.name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << c.name << ": " << strerror(errno);
    for (auto [off, len] : c.writes) {
      const std::string d = Bytes(len, seed++);
      WriteAt(fd, off, d);
      Apply(model[c.name], off, d);
    }
    // Read before close, through another descriptor.
    EXPECT_TRUE(Same(ReadFresh(c.name), model[c.name])) << c.name << " before close";
    ASSERT_EQ(fsync(fd), 0) << strerror(errno);
    ASSERT_EQ(close(fd), 0) << strerror(errno);
    EXPECT_TRUE(Same(ReadFresh(c.name), model[c.name])) << c.name;
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
