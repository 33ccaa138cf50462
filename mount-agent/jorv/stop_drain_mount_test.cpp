// The drain before a stop right after writes, on a real mount: it ends once
// every megablock and every dedup container is on the server, without
// waiting for the sweep that removes uploaded containers later; a start
// after it reads every byte back. Needs root.
#include <map>
#include <string>

#include "mount-agent/jorv/fs_services.h"
#include "mount-agent/jorv/ops/write_mount_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using namespace std::chrono_literals;
using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;

class StopDrain : public testing::WriteMountTest {
 protected:
  void SetUp() override {
    // Uploaded containers stay until the test ends: a drain that waited
    // for their sweep would give up instead.
    cntrTuning_.sweepDelay = std::chrono::hours(1);
    WriteMountTest::SetUp();
  }
  uint64_t Containers(const char* where) {
    return CountOf(std::string("SELECT COUNT(*) FROM containers WHERE type=1 AND ") + where);
  }
};

TEST_F(StopDrain, EndsOnceEverythingIsUploadedAndTheStartReadsItBack) {
  struct File {
    const char* name;
    uint64_t off;
    size_t len;
    uint64_t seed;
  };
  const File files[] = {
      {"big", 0, 5 * kMiB + 3, 1},
      {"again", 0, 5 * kMiB + 3, 1},  // the same bytes: its chunks are found in the first's container
      {"small", 100, 3000, 2},
      {"across", kMb - 5000, 10000, 3},  // two megablocks
  };
  std::map<std::string, SparseFile> model;
  for (const File& f : files) {
    Fd fd = Open(f.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    const std::string d = RandomBytes(f.len, f.seed);
    ASSERT_TRUE(WriteAt(fd.get(), f.off, d));
    model[f.name].Write(f.off, d);
    ASSERT_EQ(fd.Close(), 0) << f.name << ": " << strerror(errno);
  }

  // The stop at once: it waits for the uploads, not for the sweep.
  EXPECT_TRUE(DrainForStop(*fs_, 30s)) << "the drain gave up";
  EXPECT_EQ(CountOf("SELECT COUNT(*) FROM uploadcache"), 0u);
  EXPECT_EQ(Containers("state<>2"), 0u) << "a container was not sent";
  // Nothing sweeps them in this test: they were there when the drain ended.
  EXPECT_GT(Containers("state=2"), 0u) << "the drain saw no uploaded container";

  Unmount();
  BuildWhole(false);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(Volume(vol_), 0u);
  Mount();
  EXPECT_EQ(Containers("1"), 0u) << "the start kept the uploaded containers";
  for (const auto& [name, m] : model) EXPECT_TRUE(Matches(name, m)) << name << " after the start";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
