#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/instr/instr.h"
#include "common/logs/logs.h"
#include "mount-agent/jorv/filesystem.h"

namespace jorv::mountagent::jorv {
namespace {

std::string Held(uint64_t me, int cat, int mode, const std::string& key, const std::string& src) {
  return fmt::format(
      R"("{}":{{"LockCategory":{},"LockMode":{},"XLockWaiter":0,"Key":"{}","Holders":{{"{}":{{"GoID":{},"LockMode":{},"Source":"{}"}}}},"Waiters":null}})",
      key, cat, mode, key, me, me, mode, src);
}

class FsLocks : public ::testing::Test {
 protected:
  void SetUp() override { fs_.LockMgr = NewLockMgr(); }
  std::string Dump() { return fs_.LockMgr->NewLockRequest(LockCategoryNone, "0", "").ShowLock(); }
  Filesystem fs_;
};

TEST_F(FsLocks, KeysCategoriesAndModes) {
  const uint64_t me = logs::ThreadNumber();
  ASSERT_TRUE(fs_.ns.lockInodeChildren(5, "c5"));
  ASSERT_TRUE(fs_.ns.lockInodeChildrenShared(6, "s6"));
  ASSERT_TRUE(fs_.lockUploadCache(12, "u12"));
  ASSERT_TRUE(fs_.lockUploadCacheMb(12, -1, "x12"));
  ASSERT_TRUE(fs_.lockUploadCacheReadMb(12, 3, "r12"));
  ASSERT_TRUE(fs_.tryLockUploadCacheMb(13, 7, "t13"));
  ASSERT_TRUE(fs_.tryLockUploadCacheRead(14, "t14"));
  EXPECT_EQ(Dump(), "{\"1\":{" + Held(me, 1, 2, "12", "u12") + "," + Held(me, 1, 2, "12:-1", "x12") + "," +
                        Held(me, 1, 1, "12:3", "r12") + "," + Held(me, 1, 2, "13:7", "t13") + "," +
                        Held(me, 1, 1, "14", "t14") + "},\"4\":{" + Held(me, 4, 2, "5", "c5") + "," +
                        Held(me, 4, 1, "6", "s6") + "}}");

  // Another thread: the whole-file lock and the megablock locks of one inode
  // do not exclude each other; the try forms give up at once.
  std::thread([this] {
    EXPECT_TRUE(fs_.tryLockUploadCacheMb(12, 0, "other"));
    EXPECT_FALSE(fs_.tryLockUploadCacheRead(12, "other"));
    EXPECT_FALSE(fs_.tryLockUploadCacheMb(12, -1, "other"));
    EXPECT_TRUE(fs_.tryLockUploadCacheRead(14, "other"));
    fs_.unlockUploadCacheMb(12, 0);
    fs_.unlockUploadCache(14);
  }).join();

  fs_.ns.unlockInodeChildren(5, "c5-done");
  fs_.ns.unlockInodeChildren(6, "s6-done");
  fs_.unlockUploadCache(12);
  fs_.unlockUploadCache(14);
  fs_.unlockUploadCacheMb(12, -1);
  fs_.unlockUploadCacheMb(12, 3);
  fs_.unlockUploadCacheMb(13, 7);
  EXPECT_EQ(Dump(), R"({"1":{},"4":{}})");
}

TEST_F(FsLocks, TimedUnderTheirInstrumentationCategories) {
  const std::string report = fmt::format("jorv_fs_locks_{}.out", ::getpid());
  api::SetInstrumentDirectory(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(api::InstrumentStart(report));
  ASSERT_TRUE(fs_.ns.lockInodeChildren(1, ""));
  fs_.ns.unlockInodeChildren(1, "");
  ASSERT_TRUE(fs_.lockUploadCache(1, ""));
  ASSERT_TRUE(fs_.lockUploadCacheMb(1, 2, ""));
  fs_.unlockUploadCacheMb(1, 2);
  fs_.unlockUploadCache(1);
  auto children = api::instr_detail::CurrentThreadFigures(api::InstInodeChildAccess);
  auto upload = api::instr_detail::CurrentThreadFigures(api::InstJournalUploadCacheLock);
  ASSERT_TRUE(children && upload);
  EXPECT_EQ(children->count, 2u);
  EXPECT_EQ(upload->count, 4u);
  EXPECT_FALSE(api::InstrumentStop());
  std::filesystem::remove(std::filesystem::temp_directory_path() / report);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
