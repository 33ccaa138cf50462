#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "common/logs/logtest.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/containers/pool_dir.h"

namespace jorv::mountagent::jorv {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets HOME for the scope and puts the old value back.
class FakeHome {
 public:
  explicit FakeHome(const std::optional<std::string>& home) {
    if (const char* h = std::getenv("HOME")) old_ = h;
    if (home) ::setenv("HOME", home->c_str(), 1);
    else ::unsetenv("HOME");
  }
  ~FakeHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    else ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

class PoolDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    log_ = logs::testing::SetupFileLogger((root_ / "log").string());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "outside");
    Touch(root_ / "outside" / "victim");
  }
  void TearDown() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  // A pool directory holding the marker and, optionally, other entries.
  fs::path Marked(const std::string& name) {
    fs::path d = root_ / name;
    fs::create_directories(d);
    Touch(d / std::string(kCntrPoolMarker));
    return d;
  }
  std::string Log() { return logs::testing::ReadFile(log_); }

  logs::testing::TempDir tmp_;
  fs::path root_;
  std::string log_;
  std::string mounted_;
};

TEST_F(PoolDirTest, ConfiguredDirectory) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the configured path
    bool ok;
    std::set<std::string> after;  // entries left in the directory (checked when ok)
    std::function<void(const fs::path&)> check = [](const fs::path&) {};
    bool keepContainers = false;
  } cases[] = {
      {"marked: emptied but for dot entries",
       [&] {
         fs::path d = Marked("marked");
         Touch(d / "1.dcf");
         Touch(d / "2.ncf");
         fs::create_directories(d / "sub" / "deeper");
         Touch(d / "sub" / "deeper" / "f");
         Touch(d / ".keep");
         ::chmod(d.c_str(), 0755);
         return d;
       },
       true,
       {std::string(kCntrPoolMarker), ".keep"}},
      {"a queue kept: its dedup container files stay, nothing else",
       [&] {
         fs::path d = Marked("kept");
         Touch(d / "1.dcf");
         Touch(d / "17.dcf");
         Touch(d / "2.ncf");
         Touch(d / "x1.dcf");
         Touch(d / ".dcf");
         fs::create_directories(d / "3.dcf");
         fs::create_symlink(root_ / "outside" / "victim", d / "4.dcf");
         return d;
       },
       true,
       {std::string(kCntrPoolMarker), "1.dcf", "17.dcf", ".dcf"},
       [&](const fs::path&) { EXPECT_TRUE(fs::exists(root_ / "outside" / "victim")); },
       true},
      {"empty",
       [&] {
         fs::create_directories(root_ / "empty");
         return root_ / "empty";
       },
       true,
       {std::string(kCntrPoolMarker)}},
      {"missing: made one level deep", [&] { return root_ / "new"; }, true, {std::string(kCntrPoolMarker)}},
      {"missing parent", [&] { return root_ / "no" / "such"; }, false, {}},
      {"foreign files",
       [&] {
         fs::create_directories(root_ / "foreign");
         Touch(root_ / "foreign" / "notes.txt");
         return root_ / "foreign";
       },
       false,
       {},
       [](const fs::path& d) { EXPECT_TRUE(fs::exists(d / "notes.txt")); }},
      {"a dot file but no marker",
       [&] {
         fs::create_directories(root_ / "dotted");
         Touch(root_ / "dotted" / ".profile");
         return root_ / "dotted";
       },
       false,
       {},
       [](const fs::path& d) { EXPECT_TRUE(fs::exists(d / ".profile")); }},
      {"a plain file",
       [&] {
         Touch(root_ / "plain");
         return root_ / "plain";
       },
       false,
       {},
       [](const fs::path& d) { EXPECT_TRUE(fs::is_regular_file(d)); }},
      {"the root directory", [] { return fs::path("/"); }, false, {}},
      {"the root directory, spelled otherwise", [] { return fs::path("//."); }, false, {}},
      {"the home directory", [&] { return root_ / "home"; }, false, {},
       [](const fs::path& d) { EXPECT_TRUE(fs::is_directory(d)); }},
      {"a symbolic link to a marked directory",
       [&] {
         fs::path d = Marked("target");
         Touch(d / "1.dcf");
         fs::create_directory_symlink(d, root_ / "link");
         return root_ / "link";
       },
       false,
       {},
       [&](const fs::path&) { EXPECT_TRUE(fs::exists(root_ / "target" / "1.dcf")); }},
      {"symbolic links inside are removed, not followed",
       [&] {
         fs::path d = Marked("withlinks");
         fs::create_directory_symlink(root_ / "outside", d / "dirlink");
         fs::create_directories(d / "sub");
         fs::create_symlink(root_ / "outside" / "victim", d / "sub" / "filelink");
         return d;
       },
       true,
       {std::string(kCntrPoolMarker)},
       [&](const fs::path&) { EXPECT_TRUE(fs::exists(root_ / "outside" / "victim")); }},
      {"a mount point inside",
       [&] {
         fs::path d = Marked("withmount");
         fs::create_directories(d / "mnt");
         if (::mount("tmpfs", (d / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
           ADD_FAILURE() << "this test mounts a tmpfs and needs root: " << std::strerror(errno);
           return d;
         }
         mounted_ = (d / "mnt").string();
         Touch(d / "mnt" / "kept");
         return d;
       },
       false,
       {},
       [](const fs::path& d) { EXPECT_TRUE(fs::exists(d / "mnt" / "kept")); }},
  };
  FakeHome home((root_ / "home").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = c.make();
    auto r = ValidateContainerPoolDir(dir.string(), true, c.keepContainers);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().Message());
    if (r.ok()) {
      EXPECT_EQ(*r, dir.string());
      EXPECT_EQ(Names(dir), c.after);
      EXPECT_EQ(ModeOf(dir), 0700u);
      EXPECT_EQ(ModeOf(dir / std::string(kCntrPoolMarker)), 0600u);
    }
    c.check(dir);
    if (!mounted_.empty()) {
      ::umount2(mounted_.c_str(), MNT_DETACH);
      mounted_.clear();
    }
  }
  EXPECT_NE(Log().find("Container pool directory in configuration file is not writeable"), std::string::npos);
  EXPECT_NE(Log().find("finished validating container pool directory"), std::string::npos);
}

TEST_F(PoolDirTest, DefaultLocationsSkipWhatIsNotThePools) {
  Touch(root_ / "file");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_directories(root_ / "foreign");
  Touch(root_ / "foreign" / "notes.txt");
  const std::vector<std::string> locations{(root_ / "file").string(), (root_ / "foreign").string(),
                                           (root_ / "dangling" / "sub").string(),
                                           (root_ / "a" / "b" / "cntrpool").string()};
  auto r = validateAlternateCntrPoolDirs(locations);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, locations[3]);
  EXPECT_TRUE(fs::is_regular_file(root_ / "file"));
  EXPECT_TRUE(fs::exists(root_ / "foreign" / "notes.txt"));
  EXPECT_EQ(ModeOf(root_ / "a"), 0700u);
  EXPECT_EQ(Names(locations[3]), std::set<std::string>{std::string(kCntrPoolMarker)});
  const std::string log = Log();
  for (const char* want : {"\"trying alternate\": 1", "\"trying alternate\": 4", "Alternate is not writeable",
                           "Unable to create alternate directory"})
    EXPECT_NE(log.find(want), std::string::npos) << want;

  // A second start finds its own marked directory and empties it.
  Touch(fs::path(locations[3]) / "7.dcf");
  r = validateAlternateCntrPoolDirs({locations[3]});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(locations[3]) / "7.dcf"));

  r = validateAlternateCntrPoolDirs({locations[0], locations[1]});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<NoContainerPoolDirError>()) << r.error().Message();
}

TEST_F(PoolDirTest, DefaultLocationsInOrder) {
  {
    FakeHome home((root_ / "home").string());
    auto l = defaultCntrPoolLocations();
    ASSERT_TRUE(l.ok()) << l.error().Message();
    const std::string exeDir = fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(*l, (std::vector<std::string>{"/jorv/storage/cntrpool", exeDir + "/storage/cntrpool",
                                            (root_ / "home").string() + "/storage/cntrpool"}));
  }
  FakeHome none(std::nullopt);
  EXPECT_FALSE(defaultCntrPoolLocations().ok());
  auto r = ValidateContainerPoolDir("", false);  // stops before any location
  EXPECT_FALSE(r.ok());
}

TEST_F(PoolDirTest, TestContainerPoolPathLeavesNothing) {
  fs::create_directories(root_ / "t");
  EXPECT_FALSE(TestContainerPoolPath((root_ / "t").string()));
  EXPECT_TRUE(fs::is_empty(root_ / "t"));
  EXPECT_TRUE(TestContainerPoolPath((root_ / "missing").string()));
}

}  // namespace
}  // namespace jorv::mountagent::jorv
