/*
 * Exercises RotatingWriter on real files in a fresh directory, checking which names exist, what
 * they hold and their modes. The writer's clock reads now_ in the fixture, so tests know each
 * backup name beforehand and move time by changing now_. Sizes are worked out around the 1 MB
 * limit that Make sets. An Error converts to true when something failed, so ASSERT_FALSE around a
 * call means it must succeed.
 */
#include "common/logs/rotating.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::logs {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;
using testing::ReadFile;
using testing::TempDir;

constexpr size_t kMB = 1024 * 1024;

// Builds a UTC time, matching the UTC stamps in backup names, so the results do not depend on the
// machine's time zone.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         milliseconds{ms};
}

// Returns bare names in a set, so comparisons depend neither on the temporary path nor on the
// order in which the directory is listed.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& de : std::filesystem::directory_iterator(dir)) out.insert(de.path().filename());
  return out;
}

class Rotation : public ::testing::Test {
 protected:
  RotatingWriter Make(int maxAgeDays, int maxBackups) {
    // Returning the object directly builds it in the caller's variable, which matters because the
    // writer cannot be copied. The clock captures this and reads now_ on each call, so the writer
    // must not outlive the fixture.
    return RotatingWriter(dir_.path() + "/ma.log", 1, maxAgeDays, maxBackups, [this] { return now_; });
  }
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }

  TempDir dir_;
  // Rotations at this time give the stamp 2026-01-02T03-04-05.678, which the tests spell out.
  system_clock::time_point now_ = At(2026, 1, 2, 3, 4, 5, 678);
};

TEST_F(Rotation, BySizeWithExactBackupName) {
  RotatingWriter w = Make(0, 0);
  std::string half(kMB / 2, 'a');
  ASSERT_FALSE(w.Write(half));
  ASSERT_FALSE(w.Write(half));  // exactly the limit: no rotation yet
  EXPECT_EQ(Files(dir_.path()), std::set<std::string>{"ma.log"});
  // The file holds 1048576 bytes, so this one byte would pass the limit; it must land alone in the
  // new file.
  ASSERT_FALSE(w.Write("b"));
  EXPECT_EQ(Files(dir_.path()), (std::set<std::string>{"ma.log", "ma-2026-01-02T03-04-05.678.log"}));
  EXPECT_EQ(ReadFile(Path("ma.log")), "b");
  EXPECT_EQ(ReadFile(Path("ma-2026-01-02T03-04-05.678.log")).size(), kMB);
  // A second time with small fields checks the zero padding: 7 ms becomes 007.
  EXPECT_EQ(w.BackupName(At(1999, 12, 31, 23, 59, 59, 7)), Path("ma-1999-12-31T23-59-59.007.log"));
}

TEST_F(Rotation, FirstWriteAppendsOrRotatesAFullFile) {
  { std::ofstream(Path("ma.log")) << "old\n"; }
  {
    // A new writer has no file open, so its first write has to find the existing one and append to
    // it.
    RotatingWriter w = Make(0, 0);
    ASSERT_FALSE(w.Write("new\n"));
  }
  EXPECT_EQ(ReadFile(Path("ma.log")), "old\nnew\n");

  { std::ofstream(Path("ma.log")) << std::string(kMB - 2, 'x'); }
  // The file is two bytes short of the limit and the record has three, so the first write must
  // move the old file aside untouched.
  RotatingWriter w = Make(0, 0);
  ASSERT_FALSE(w.Write("abc"));
  EXPECT_EQ(ReadFile(Path("ma.log")), "abc");
  EXPECT_EQ(ReadFile(Path("ma-2026-01-02T03-04-05.678.log")).size(), kMB - 2);
}

TEST_F(Rotation, RefusesRecordLongerThanLimit) {
  RotatingWriter w = Make(0, 0);
  ASSERT_FALSE(w.Write("keep"));
  // One byte over the limit, 1048577. The checks below show that the live file keeps its content
  // and that no backup was made.
  errors::Error err = w.Write(std::string(kMB + 1, 'z'));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_EQ(ReadFile(Path("ma.log")), "keep");
  EXPECT_EQ(Files(dir_.path()).size(), 1u);
}

TEST_F(Rotation, KeepsNewestBackupsByCount) {
  RotatingWriter w = Make(0, 10);
  std::string first;
  for (int i = 0; i < 11; ++i) {
    ASSERT_FALSE(w.Write("x"));
    // Taken before the rotation at the same now_, so this is the name the oldest backup is about
    // to get.
    if (i == 0) first = w.BackupName(now_);
    ASSERT_FALSE(w.Rotate());
    // Each rotation needs its own time, or the backups would share one name.
    now_ += std::chrono::seconds(1);
  }
  std::set<std::string> files = Files(dir_.path());
  // Eleven rotations, stamped :05 to :15, make one backup too many for the limit of ten, so the
  // one from :05 goes and :06 becomes the oldest.
  EXPECT_EQ(files.size(), 11u);  // ten backups and the live file
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(files.count("ma-2026-01-02T03-04-06.678.log"));
  EXPECT_TRUE(files.count("ma-2026-01-02T03-04-15.678.log"));
}

TEST_F(Rotation, DeletesBackupsOlderThanMaxAge) {
  const char* old = "ma-2025-12-30T03-04-05.677.log";     // 3 days old
  const char* recent = "ma-2026-01-01T03-04-05.678.log";  // 1 day old
  for (const char* n : {old, recent, "ma-notatime.log", "other-2020-01-01T00-00-00.000.log"}) {
    std::ofstream(Path(n)) << "b";
  }
  // With a two-day limit the cutoff is 2025-12-31T03:04:05.678, which falls between the two dated
  // backups. Count is unlimited, so age alone decides.
  RotatingWriter w = Make(2, 0);
  ASSERT_FALSE(w.Write("x"));
  ASSERT_FALSE(w.Rotate());
  std::set<std::string> files = Files(dir_.path());
  EXPECT_FALSE(files.count(old));
  EXPECT_TRUE(files.count(recent));
  EXPECT_TRUE(files.count("ma-notatime.log"));
  // Far older than the cutoff, but it lacks the "ma-" prefix and so belongs to someone else.
  EXPECT_TRUE(files.count("other-2020-01-01T00-00-00.000.log"));
  EXPECT_TRUE(files.count("ma-2026-01-02T03-04-05.678.log"));
}

TEST_F(Rotation, Permissions) {
  ::umask(022);
  RotatingWriter w = Make(0, 0);
  ASSERT_FALSE(w.Write("x"));
  struct stat st{};
  ASSERT_EQ(::stat(Path("ma.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Changes the mode behind the writer's back; the rotation must read it from the file rather than
  // fall back to 0640.
  ASSERT_EQ(::chmod(Path("ma.log").c_str(), 0600), 0);
  ASSERT_FALSE(w.Rotate());
  ASSERT_EQ(::stat(Path("ma.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the old file's mode
}

TEST(MakeLogDir, CreatesParentsWithMode0750) {
  TempDir dir;
  ::umask(022);
  std::string d = dir.path() + "/x/y";
  ASSERT_FALSE(MakeLogDir(d));
  ASSERT_FALSE(MakeLogDir(d));  // existing: fine
  struct stat st{};
  // Looks at the parent rather than the last directory, since created parents must get the same
  // mode.
  ASSERT_EQ(::stat((dir.path() + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  { std::ofstream(dir.path() + "/f") << "f"; }
  // A regular file already has this name, so no directory can be made there and an error is due.
  EXPECT_TRUE(MakeLogDir(dir.path() + "/f"));
}

}  // namespace
}  // namespace jorv::logs
