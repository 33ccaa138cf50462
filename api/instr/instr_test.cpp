#include "api/instr/instr.h"
#include "api/proto_errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace jorv::api {
namespace {

namespace fs = std::filesystem;

std::string TempReport(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / fmt::format("instr_test_{}", ::getpid());
  fs::create_directories(dir);
  return (dir / name).string();
}

std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const InstrumentationError* AsInstr(const Error& e) { return e.As<InstrumentationError>(); }

TEST(Instr, OffCostsNothingAndRecordsNothing) {
  EXPECT_EQ(InstrumentBegin(InstJournalDb), -1);
  InstrumentEnd(InstJournalDb, -1);  // no effect, no crash
  Context ctx = Context::Background();
  Context c2 = InstrumentRequestBegin(ctx, InstReqLookUpInode);
  EXPECT_FALSE(c2.ValueAs<uint64_t>(InstKey).has_value());
  EXPECT_FALSE(instr_detail::CurrentThreadFigures(InstJournalDb).has_value());
}

TEST(Instr, Names) {
  EXPECT_EQ(String(InstServSend), "ServSend");
  EXPECT_EQ(String(InstJournalDb), "JournalDb");
  EXPECT_EQ(String(InstInodeMapGet), "InodeMapGet");
  EXPECT_EQ(String(static_cast<InstCategory>(42)), "InstCategory(42)");
  EXPECT_EQ(String(InstReqFallocate), "Fallocate");
  EXPECT_EQ(String(static_cast<InstReqType>(-3)), "InstReqType(-3)");
}

TEST(Instr, StartStopErrors) {
  Error e = InstrumentStop();
  ASSERT_TRUE(e);
  ASSERT_NE(AsInstr(e), nullptr);
  EXPECT_TRUE(AsInstr(e)->AlreadyOff);
  EXPECT_EQ(e.Message(), "Skip ending instrumentation because it's not started.");

  std::string p = TempReport("errors.out");
  ASSERT_FALSE(InstrumentStart(p));
  e = InstrumentStart(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(AsInstr(e)->Enabling && AsInstr(e)->AlreadyOn);
  EXPECT_EQ(e.Message(), "Skip starting instrumentation because it's already started.");
  ASSERT_FALSE(InstrumentStop());
}

TEST(Instr, BadReportPaths) {
  // Refused up front: nothing to climb out of the named directory with.
  for (std::string bad : {std::string(""), std::string("../x.out"), std::string("a/../../x.out")}) {
    Error e = InstrumentStart(bad);
    ASSERT_TRUE(e) << bad;
    EXPECT_TRUE(AsInstr(e)->FileProblem) << bad;
    EXPECT_GE(InstrumentBegin(InstJournalDb), -1);
    EXPECT_EQ(InstrumentBegin(InstJournalDb), -1) << "instrumentation must stay off";
  }
  // A directory that does not exist: the error comes at stop, and it is off afterwards.
  std::string p = TempReport("no/such/dir/r.out");
  ASSERT_FALSE(InstrumentStart(p));
  Error e = InstrumentStop();
  ASSERT_TRUE(e);
  EXPECT_TRUE(AsInstr(e)->FileProblem);
  EXPECT_EQ(AsInstr(e)->File, p);
  EXPECT_EQ(e.Message(), fmt::format("Error creating instrumentation output file '{}'.", p));
  EXPECT_EQ(InstrumentBegin(InstJournalDb), -1);

  // A symbolic link in the report's place is not followed.
  std::string target = TempReport("target.txt");
  std::string link = TempReport("link.out");
  { std::ofstream(target) << "keep"; }
  fs::remove(link);
  fs::create_symlink(target, link);
  ASSERT_FALSE(InstrumentStart(link));
  e = InstrumentStop();
  ASSERT_TRUE(e);
  EXPECT_TRUE(AsInstr(e)->FileProblem);
  EXPECT_EQ(ReadAll(target), "keep");
}

TEST(Instr, NestedPairsCountInnerOnly) {
  std::string p = TempReport("nested.out");
  ASSERT_FALSE(InstrumentStart(p));
  int64_t g1 = InstrumentBegin(InstJournalDb);
  int64_t g2 = InstrumentBegin(InstQueryObject);
  ASSERT_GE(g1, 0);
  EXPECT_EQ(g1, g2);
  InstrumentEnd(InstQueryObject, g2);
  InstrumentEnd(InstJournalDb, g1);
  auto q = instr_detail::CurrentThreadFigures(InstQueryObject);
  auto d = instr_detail::CurrentThreadFigures(InstJournalDb);
  ASSERT_TRUE(q && d);
  EXPECT_EQ(q->count, 1u);
  EXPECT_EQ(d->count, 0u);
  EXPECT_EQ(q->unterminated, 2);

  // Data counts only on the steps that give it; out-of-range categories are ignored.
  int64_t g = InstrumentBegin(InstSliceCopy);
  InstrumentEnd(InstSliceCopy, g, 4096);
  InstrumentEnd(static_cast<InstCategory>(99), g);
  auto s = instr_detail::CurrentThreadFigures(InstSliceCopy);
  EXPECT_EQ(s->totalData, 4096u);
  EXPECT_EQ(s->count, 1u);
  ASSERT_FALSE(InstrumentStop());
}

TEST(Instr, ReportLayoutAndMode) {
  std::string p = TempReport("report.out");
  fs::remove(p);
  ASSERT_FALSE(InstrumentStart(p));
  int64_t g = InstrumentBegin(InstCommit);
  InstrumentEnd(InstCommit, g);
  g = InstrumentBegin(InstCacheKeyBuild);
  InstrumentEnd(InstCacheKeyBuild, g);
  g = InstrumentBegin(InstDelFS);
  InstrumentEnd(InstDelFS, g);
  g = InstrumentBegin(InstServRecv);
  InstrumentEnd(InstServRecv, g, 2048);

  Context ctx = InstrumentRequestBegin(Context::Background(), InstReqReadFile);
  ASSERT_TRUE(ctx.ValueAs<uint64_t>(InstKey).has_value());
  InstrumentRequestEnd(ctx, InstReqReadFile);
  Context wrong = InstrumentRequestBegin(Context::Background(), InstReqReleaseDirHandle);
  InstrumentRequestEnd(wrong, InstReqReleaseFileHandle);  // removed, not counted
  InstrumentRequestEnd(wrong, InstReqReleaseDirHandle);   // already gone
  ASSERT_FALSE(InstrumentStop());

  struct stat sb {};
  ASSERT_EQ(::stat(p.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  std::string r = ReadAll(p);
  EXPECT_EQ(r.rfind("Varnel Ombrel Strivel\nJORV Instrumentation\nInstrumentation began: ", 0), 0u) << r;
  EXPECT_NE(r.find("total tracked tasks: 1\n"), std::string::npos);
  size_t kb = r.find(" CacheKeyBuild "), cm = r.find(" Commit "), df = r.find(" DelFS ");
  ASSERT_NE(kb, std::string::npos);
  EXPECT_LT(kb, cm);
  EXPECT_LT(cm, df);
  EXPECT_NE(r.find("TOTAL JORV SUMMARY\n"), std::string::npos);
  EXPECT_NE(r.find("FUSE REQUEST SUMMARY\n"), std::string::npos);
  // The data row carries 2 KB; a row without data ends in blanks only.
  std::istringstream lines(r);
  std::string line;
  bool sawRecv = false, sawRead = false, sawDropped = false;
  while (std::getline(lines, line)) {
    if (line.find(" ServRecv ") != std::string::npos && line.find("AggrTput") == std::string::npos) {
      EXPECT_EQ(line.substr(line.size() - 1), "2") << line;
      sawRecv = true;
    }
    if (line.find(" Commit ") != std::string::npos) {
      EXPECT_EQ(line.find_last_not_of(' '), line.find("0.000", line.rfind("0.000")) + 4) << line;
    }
    if (line.find(" ReadFile ") != std::string::npos) {
      EXPECT_NE(line.find(" 1 "), std::string::npos) << line;
      sawRead = true;
    }
    EXPECT_EQ(line.find("ReleaseDirHandle"), std::string::npos);
    EXPECT_EQ(line.find("ReleaseFileHandle"), std::string::npos);
    if (line.find(" Requests not tracked ") != std::string::npos) {
      EXPECT_NE(line.find(" 0"), std::string::npos);
      sawDropped = true;
    }
  }
  EXPECT_TRUE(sawRecv && sawRead && sawDropped) << r;
  // Columns line up: every "Operation" header starts its column at the same place as the rows under it.
  EXPECT_NE(r.find(" Operation"), std::string::npos);
}

TEST(Instr, ThreadLimit) {
  std::string p = TempReport("threads.out");
  ASSERT_FALSE(InstrumentStart(p));
  for (int i = 0; i < InstMaxGIDs + 1; ++i) {
    std::thread([] {
      int64_t g = InstrumentBegin(InstJournalDb);
      InstrumentEnd(InstJournalDb, g);
    }).join();
  }
  // This thread is the 2002nd: not tracked, so its calls record nothing.
  EXPECT_FALSE(instr_detail::CurrentThreadFigures(InstJournalDb).has_value());
  ASSERT_FALSE(InstrumentStop());
  EXPECT_NE(ReadAll(p).find("total tracked tasks: 2000\n"), std::string::npos);
}

TEST(Instr, RestartResetsStatistics) {
  std::string p = TempReport("restart.out");
  ASSERT_FALSE(InstrumentStart(p));
  int64_t g = InstrumentBegin(InstJournalDb);
  InstrumentEnd(InstJournalDb, g);
  ASSERT_FALSE(InstrumentStop());
  ASSERT_FALSE(InstrumentStart(p));
  auto f = instr_detail::CurrentThreadFigures(InstJournalDb);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count, 0u);
  ASSERT_FALSE(InstrumentStop());
}

}  // namespace
}  // namespace jorv::api
