#include "control-agent/util/nfs4.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::controlagent::util {
namespace {

constexpr const char* kV3Only =
    "   program vers proto   port  service\n"
    "    100000    4   tcp    111  portmapper\n"
    "    100003    3   tcp   2049  nfs\n"
    "    100003    3   udp   2049  nfs\n";
// Has version 3, version 4 and nfs_acl lines together, so the right line must be found among near
// matches.
constexpr const char* kV4 =
    "   program vers proto   port  service\n"
    "    100000    4   tcp    111  portmapper\n"
    "    100003    3   tcp   2049  nfs\n"
    "    100003    4   tcp   2049  nfs\n"
    "    100227    3   tcp   2049  nfs_acl\n";

TEST(NFS4, Listings) {
  struct Case {
    const char* listing;
    bool ready;
  } cases[] = {
      {kV4, true},
      {kV3Only, false},
      {"100003 4 tcp 2049 nfs", true},
      {"\t 100003      4  tcp  2049   nfs  \r", true},
      {"100003 4 udp 2049 nfs\n", false},
      {"100003 4 tcp 2050 nfs\n", false},
      {"100003 4 tcp 2049 nfs_acl\n", false},
      {"", false},
  };
  // The refused rows each differ from the wanted line in one field: protocol, port or service
  // name.
  for (const Case& c : cases) EXPECT_EQ(NFS4ReadyIn(c.listing), c.ready) << c.listing;
}

// The program on PATH runs with "-p" as its one argument, no shell between.
class NFS4Program : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = getenv("PATH");
    oldPath_ = p ? p : "";
    // This must come before any call to IsNFS4Ready, or the host's own rpcinfo would answer.
    setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  void Program(const std::string& body) {
    std::string path = dir_.path() + "/rpcinfo";
    // The script sets its own PATH because the inherited one holds only the temporary directory,
    // where cat is not found. It exits with 9 unless its sole argument is -p.
    std::ofstream(path) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                        << "[ \"$#\" = 1 ] && [ \"$1\" = -p ] || exit 9\n"
                        << body;
    ::chmod(path.c_str(), 0755);
  }

  logs::testing::TempDir dir_;
  std::string oldPath_;
};

TEST_F(NFS4Program, ReadsTheProgramsOutput) {
  // Has to run before the first Program call, while the directory is still empty.
  EXPECT_FALSE(IsNFS4Ready()) << "no rpcinfo on PATH";
  Program(std::string("cat <<'EOF'\n") + kV4 + "EOF\n");
  EXPECT_TRUE(IsNFS4Ready());
  Program(std::string("cat <<'EOF' >&2\n") + kV4 + "EOF\n");  // standard error counts too
  EXPECT_TRUE(IsNFS4Ready());
  Program(std::string("cat <<'EOF'\n") + kV3Only + "EOF\n");
  EXPECT_FALSE(IsNFS4Ready());
  // The listing does contain version 4, so only the exit status can make this false.
  Program(std::string("cat <<'EOF'\n") + kV4 + "EOF\nexit 1\n");  // a failing program
  EXPECT_FALSE(IsNFS4Ready());
}

}  // namespace
}  // namespace jorv::controlagent::util
