/*
 * Tests the mount code without completing a mount. Fixed mountinfo text drives the table parser,
 * and MountConfig values drive the option map, its text form and the arguments for a direct mount.
 * The remaining tests provoke errors from Mount, from the search for the helper program and from
 * running one. HelperSearch changes PATH for the whole process and needs fusermount3 installed.
 */
#include "fuse/mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "fuse/errno.h"
#include "fuse/mount_table.h"

namespace jorv::fuse {
namespace {

// Satisfies Mount's Server parameter in tests where mounting is expected to fail.
class NoServer : public Server {
 public:
  void ServeOps(Connection&) override {}
};

TEST(MountTable, EntryAtAPath) {
  // The doubled backslash puts the four characters \040 into the text. The /tmp entry also has an
  // optional field, shared:1, which the others lack, so the dash is found at two different
  // positions.
  const std::string info =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "35 22 0:31 / /tmp/a\\040b rw shared:1 - fuse kuvofs rw,user_id=0\n"
      "36 22 0:32 / /mnt rw - tmpfs first rw\n"
      "37 36 0:33 / /mnt rw - fuse kuvofs rw\n";
  auto a = mountEntryAt(info, "/tmp/a b");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->device, "0:31");
  EXPECT_EQ(a->deviceMinor(), 31);
  EXPECT_EQ((MountEntry{"0:", "/x", "fuse", "s"}).deviceMinor(), -1);
  EXPECT_EQ((MountEntry{"7", "/x", "fuse", "s"}).deviceMinor(), -1);
  EXPECT_EQ(a->fsType, "fuse");
  EXPECT_EQ(a->source, "kuvofs");
  auto top = mountEntryAt(info, "/mnt");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->device, "0:33") << "the last mount on a path is the one seen";
  // The whole mount point must match; a leading part of "/tmp/a b" is not enough.
  EXPECT_FALSE(mountEntryAt(info, "/tmp/a"));
  EXPECT_FALSE(mountEntryAt("garbage line\n", "/mnt"));
}

TEST(MountOptions, MapAndText) {
  MountConfig cfg;
  cfg.FSName = "kuvofs";
  cfg.Options = {{"allow_other", ""}};
  EXPECT_EQ(cfg.toMap(), (std::map<std::string, std::string>{
                             {"default_permissions", ""}, {"fsname", "kuvofs"}, {"allow_other", ""}}));
  // std::map iterates in key order, which fixes the order of the text.
  EXPECT_EQ(cfg.toOptionsString(), "allow_other,default_permissions,fsname=kuvofs");

  MountConfig other;
  other.DisableDefaultPermissions = true;
  other.Subtype = "st";
  other.ReadOnly = true;
  // The fsname entry here must win over the one toMap derives from FSName.
  other.Options = {{"a,b\\c", "x,y"}, {"fsname", "over"}};
  EXPECT_EQ(other.toMap(), (std::map<std::string, std::string>{
                               {"fsname", "over"}, {"subtype", "st"}, {"ro", ""}, {"a,b\\c", "x,y"}}));
  EXPECT_EQ(escapeOptionsKey("a,b\\c"), "a\\,b\\\\c");
  EXPECT_EQ(mapToOptionsString({{"a,b", "v,w"}}), "a\\,b=v,w");
  EXPECT_EQ(MountConfig().toMap().at("fsname"), "some_fuse_file_system");
}

TEST(MountOptions, DirectMountArgs) {
  MountConfig cfg;
  cfg.FSName = "kuvofs";
  cfg.Options = {{"allow_other", ""}};
  auto a = internal_mount::directMountArgs(cfg, 7, 0, 0);
  EXPECT_EQ(a.type, "fuse");
  EXPECT_EQ(a.flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV));
  // fsname is in the map but must not appear in data.
  EXPECT_EQ(a.data, "fd=7,rootmode=40000,user_id=0,group_id=0,allow_other,default_permissions");

  MountConfig ro = cfg;
  ro.ReadOnly = true;
  ro.Subtype = "sub";
  // suid removes MS_NOSUID from the flags and noatime adds MS_NOATIME; neither may remain in data,
  // nor may ro or subtype.
  ro.Options["suid"] = "";
  ro.Options["noatime"] = "";
  auto b = internal_mount::directMountArgs(ro, 3, 1000, 100);
  EXPECT_EQ(b.type, "fuse.sub");
  EXPECT_EQ(b.flags, static_cast<unsigned long>(MS_RDONLY | MS_NODEV | MS_NOATIME));
  EXPECT_EQ(b.data, "fd=3,rootmode=40000,user_id=1000,group_id=100,allow_other,default_permissions");

  MountConfig bare;
  bare.DisableDefaultPermissions = true;
  // With no option left to append, the fixed part still ends in its comma.
  EXPECT_EQ(internal_mount::directMountArgs(bare, 3, 0, 0).data,
            "fd=3,rootmode=40000,user_id=0,group_id=0,");
}

TEST(Mount, BadMountPoints) {
  NoServer s;
  auto missing = Mount("/nonexistent/jorv-mnt", s, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().As<ErrnoError>());
  EXPECT_EQ(missing.error().As<ErrnoError>()->Errno(), ENOENT);

  // A writable array, because mkstemp replaces the X characters in place.
  char tmpl[] = "/tmp/jorv-mount-test-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  auto file = Mount(tmpl, s, {});
  // Removed before the assertions, since a failing ASSERT returns at once and would leave the file
  // behind.
  unlink(tmpl);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().Message(), std::string("Mount point ") + tmpl + " is not a directory");
}

TEST(Mount, HelperSearch) {
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  auto none = findFusermount();
  // Restored before the first ASSERT, so that a failure cannot leave later tests with the broken
  // PATH.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "exec: \"fusermount\": executable file not found in $PATH");
  auto found = findFusermount();
  ASSERT_TRUE(found.ok()) << "fuse3 must be installed (scripts/deps)";
  EXPECT_TRUE(found->ends_with("/fusermount3")) << *found;
}

TEST(Mount, HelperThatSendsNothing) {
  // Exit status 0 is not enough: the helper must also send a control message.
  auto r = fusermount("/bin/true", {}, {}, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "expected 1 SocketControlMessage; got scms = 0 messages");
  auto f = fusermount("/bin/false", {}, {}, true);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "running /bin/false: exit status 1");
}

}  // namespace
}  // namespace jorv::fuse
