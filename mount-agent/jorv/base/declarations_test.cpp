#include <unistd.h>

#include <latch>
#include <set>
#include <thread>
#include <typeindex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/logs/trace.h"
#include "mount-agent/jorv/base/consts.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/base/locations.h"
#include "mount-agent/jorv/base/options_json.h"
#include "mount-agent/jorv/base/trace_flag.h"

namespace jorv::mountagent::jorv {
namespace {

std::string Here(int line) { return fmt::format("declarations_test.cpp TestBody:{}", line); }

// Index 0 is touched by this test alone: the first caller ever must win.
TEST(RegisteredLocation, FirstCallerWinsARace) {
  using Seen = std::pair<std::string, std::string>;  // (kept text, the site's own text)
  auto siteA = [] { return Seen{GetRegisteredLocation(0), GetRegisteredLocation(locationCount)}; };
  auto siteB = [] { return Seen{GetRegisteredLocation(0), GetRegisteredLocation(locationCount)}; };
  constexpr int kThreads = 32;
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = i % 2 ? siteA() : siteB();
      });
    }
  }
  const std::string textA = seen[1].second, textB = seen[0].second;
  ASSERT_NE(textA, textB);
  const std::string kept = seen[0].first;
  EXPECT_TRUE(kept == textA || kept == textB) << kept;
  for (const Seen& s : seen) EXPECT_EQ(s.first, kept);
  EXPECT_EQ(GetRegisteredLocation(cacheUploadInodeLocation), kept);
}

TEST(RegisteredLocation, KeptPerIndexAndComputedOutsideTheTable) {
  const int first = __LINE__ + 1;
  std::string a = GetRegisteredLocation(updateFpRangeLocation);
  std::string b = GetRegisteredLocation(updateFpRangeLocation);
  EXPECT_EQ(a, Here(first));
  EXPECT_EQ(b, a);

  const int line = __LINE__ + 1;
  EXPECT_EQ(GetRegisteredLocation(locationCount), Here(line));
  EXPECT_EQ(GetRegisteredLocation(locationCount), Here(line + 1));
  EXPECT_EQ(GetRegisteredLocation(-1), Here(line + 2));
  EXPECT_EQ(GetRegisteredLocation(-1), Here(line + 3));
}

class TraceFlagTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logs::PTracer.TraceEnable("*", false);
    logs::PTracer.TraceBegin(false);
  }
};

TEST_F(TraceFlagTest, OnlyARegisteredEnabledFlagWhileTracingRuns) {
  logs::PTracer.TraceEnable("fsdbstatus", true);
  EXPECT_FALSE(LogIsFlagEnabled(logs::TrFsDbStatus)) << "tracing is off";
  logs::PTracer.TraceBegin(true);
  EXPECT_TRUE(LogIsFlagEnabled(logs::TrFsDbStatus));
  EXPECT_FALSE(LogIsFlagEnabled(logs::TrFsInode)) << "registered but off";
  EXPECT_FALSE(LogIsFlagEnabled(999)) << "not registered";
  logs::PTracer.TraceEnable("*", true);
  EXPECT_FALSE(LogIsFlagEnabled(99));
  EXPECT_TRUE(LogIsFlagEnabled(logs::TrFsInode));
}

TEST(JorvOptionsJSON, RoundTripsWithTheFieldNamesInOrder) {
  JorvOptions o;
  o.OptMbFlush = true;
  o.ChunkRefreshDelay = 30;
  o.OptSkipDBBusyCheck = true;
  o.OptMinDedupTier = -2;
  o.ReportSessCallerLoc = true;
  o.OptCloneCntrWriterCount = 30;
  o.EventLoggingEnabled = true;
  o.EventRecordWriterCount = 4;
  o.ContainerUploaderCount = 50;
  o.DataPageSize = 65536;
  o.BasePageSize = 262144;
  o.ClonePageSize = 1048576;
  o.ChunkTxnRefreshDelay = 3600;
  o.SnapPageDumpInProgress = 1;
  o.ValidateChunkDigest = true;
  o.UploadRetryInterval = 900;
  const std::string want =
      R"({"OptMbFlush":true,"ChunkRefreshDelay":30,"OptSkipDBBusyCheck":true,"OptMinDedupTier":-2,)"
      R"("ReportSessCallerLoc":true,"OptCloneCntrWriterCount":30,"EventLoggingEnabled":true,)"
      R"("EventRecordWriterCount":4,"ContainerUploaderCount":50,"DataPageSize":65536,)"
      R"("BasePageSize":262144,"ClonePageSize":1048576,"ChunkTxnRefreshDelay":3600,)"
      R"("SnapPageDumpInProgress":1,"ValidateChunkDigest":true,"UploadRetryInterval":900})";
  EXPECT_EQ(Json(o).dump(), want);

  JorvOptions back;
  Json::parse(want).get_to(back);
  EXPECT_EQ(Json(back).dump(), want);

  // Absent keys leave their fields alone.
  Json::parse(R"({"DataPageSize":4096,"OptMbFlush":false})").get_to(back);
  EXPECT_EQ(back.DataPageSize.load(), 4096);
  EXPECT_FALSE(back.OptMbFlush.load());
  EXPECT_EQ(back.ClonePageSize.load(), 1048576);
  EXPECT_THROW(Json::parse(R"({"OptMbFlush":"yes"})").get_to(back), nlohmann::json::exception);
}

TEST(AtomicBooleanJSON, OnlyOneIsTrue) {
  const std::pair<uint32_t, const char*> cases[] = {{0, "false"}, {1, "true"}, {2, "false"}, {0xffffffff, "false"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(Json(AtomicBoolean(v)).dump(), want) << v;
  AtomicBoolean b;
  b.Store(1);
  EXPECT_TRUE(b.IsSet());
}

TEST(ErrorValues, FixedTextsAndOneKindEach) {
  const std::pair<const Error*, const char*> cases[] = {
      {&ErrNoContainerPoolDir, "unable to validate container pool dir"},
      {&ErrCntrNoSpace, "no space available in the container"},
      {&ErrCntrUpload, "upload container failed"},
      {&ErrCntrInvalidHdr, "invalid container header"},
      {&ErrCntrInvalidType, "invalid container type"},
      {&ErrChunkInvalidHdr, "invalid chunk header"},
      {&ErrLockFailed, "lock failed"},
      {&ErrNoMemory, "server out of memory"},
      {&ErrNoContainerReceived, "unable to obtain container"},
      {&ErrMissingChild, "unable to find child in directory"},
      {&ErrMissingInodeDescriptor, "unable to find inode information"},
      {&ErrDirNotEmpty, "directory not empty"},
      {&ErrNotADirectory, "inode is not a directory"},
      {&ErrObjectMissing, "object not found in journal or server"},
      {&ErrJournalDisabled, "journal disabled"},
      {&ErrNoAccess, "target stgpool is not accessible"},
      {&ErrObjectSizeMismatch, "object size did not match available data for the object"},
      {&ErrMissingPage, "page not found after exhausting all locations"},
      {&ErrBadPageOffset, "page offset at invalid location for operation"},
      {&ErrMissingMegablock, "missing megablock"},
      {&ErrNotExpectedIOPage, "read cache contained a type other than the expected *ioPage"},
      {&ErrTempCntrNotExists, "clone container not exists"},
      {&ErrRecoveryPendingFs, "mount agent is pending for recovery, suspend all filesystem requests"},
      {&ErrRecoveryPendingRest, "mount agent is pending for recovery, suspend all REST requests"},
      {&ErrMissingInode, "inode is missing"},
  };
  std::set<std::type_index> kinds;
  for (const auto& [err, text] : cases) {
    ASSERT_TRUE(*err) << text;
    EXPECT_EQ(err->Message(), text);
    kinds.insert(typeid(*err->get()));
  }
  EXPECT_EQ(kinds.size(), std::size(cases));
  Error wrapped = errors::Wrap(ErrLockFailed, "inode 7");
  EXPECT_TRUE(wrapped.Is<LockFailedError>());
  EXPECT_FALSE(wrapped.Is<MissingInodeError>());
}

TEST(FixedAttributes, OwnedByTheAgentProcess) {
  namespace fo = fuse::fuseops;
  for (const fo::InodeAttributes* a : {&RootAttributes, &FilesystemAttributes}) {
    EXPECT_EQ(a->Mode, fo::ModeDir | 0755);
    EXPECT_EQ(a->Nlink, 1u);
    EXPECT_EQ(a->Size, 0u);
    EXPECT_EQ(a->Uid, getuid());
    EXPECT_EQ(a->Gid, getgid());
  }
  EXPECT_EQ(RootAttributes.Mtime, fo::Time{});
  EXPECT_GT(FilesystemAttributes.Mtime, fo::Time{});
  EXPECT_LE(FilesystemAttributes.Mtime, std::chrono::system_clock::now());
  EXPECT_EQ(FilesystemAttributes.Atime, FilesystemAttributes.Mtime);
  EXPECT_EQ(FilesystemAttributes.Ctime, FilesystemAttributes.Mtime);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
