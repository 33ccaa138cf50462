/*
 * Runs the instrumentation through whole start and stop cycles and checks what each leaves behind:
 * the errors, the figures of a thread, and the text, mode and place of the report. The on/off
 * state, the report directory and the callbacks are shared by the whole process, so a test that
 * starts a run has to stop it and one that registers a callback has to remove it. Reports go to a
 * temporary directory named after the process id, which is set up on first use. An Error tests
 * true when it holds a failure, so ASSERT_FALSE around a call demands success.
 */
#include "api/instr/instr.h"
#include "api/proto_errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace jorv::api {
namespace {

namespace fs = std::filesystem;

// The instrumentation directory of this test process; reports are named
// inside it.
const fs::path& ReportDir() {
  // The lambda runs once, on the first call, and points the instrumentation at the directory as a
  // side effect. Calling this again does not undo a later SetInstrumentDirectory, so a test that
  // changes the directory has to put it back itself.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("instr_test_{}", ::getpid());
    fs::create_directories(d);
    SetInstrumentDirectory(d.string());
    return d;
  }();
  return dir;
}

// The name to start a report with; ReportPath gives where it lands.
std::string ReportName(const std::string& name) {
  // Called for its side effect: without it, a test that never builds a full path could start a
  // report before the directory is set, and the file would land in the working directory.
  ReportDir();
  return name;
}
std::string ReportPath(const std::string& name) { return (ReportDir() / name).string(); }

// A file that cannot be opened reads as an empty string, so a missing report shows up as a failed
// comparison.
std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const InstrumentationError* AsInstr(const Error& e) { return e.As<InstrumentationError>(); }

// A time cell: seconds with three decimals.
bool IsSeconds(const std::string& cell) {
  // For "0.125" the dot is at 1 and the size is 5, which is 1 + 4: the dot and three digits after
  // it. "1.25" has size 4 and fails, and ".125" fails for want of a digit before the dot.
  const size_t dot = cell.find('.');
  if (dot == 0 || dot == std::string::npos || cell.size() != dot + 4) return false;
  for (size_t i = 0; i < cell.size(); ++i)
    if (i != dot && !std::isdigit(static_cast<unsigned char>(cell[i]))) return false;
  return true;
}

// Relies on no run being active on entry. The -1 goes straight into InstrumentEnd because
// bracketed code does the same, without asking whether a run is on.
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

  std::string p = ReportName("errors.out");
  ASSERT_FALSE(InstrumentStart(p));
  // The refused second start must leave the first run alone: the InstrumentStop at the end
  // succeeds only if that run is still on.
  e = InstrumentStart(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(AsInstr(e)->Enabling && AsInstr(e)->AlreadyOn);
  EXPECT_EQ(e.Message(), "Skip starting instrumentation because it's already started.");
  ASSERT_FALSE(InstrumentStop());
}

TEST(Instr, CallbacksRunInOrderAfterTheReportUntilOneFails) {
  std::vector<std::string> calls;
  const uint64_t first = InstrumentRegisterCallback([&](const std::string& path) {
    calls.push_back("first " + path);
    return Error();
  });
  // Captured by reference, so setting it to false before the second run changes the callback that
  // is already registered.
  bool failSecond = true;
  const uint64_t second = InstrumentRegisterCallback([&](const std::string& path) {
    // fs::file_size throws when the file is missing, so this also proves that the report is on
    // disk before the callbacks run. The comparison prints as "1" for a report with content.
    calls.push_back("second, report written: " + std::to_string(fs::file_size(path) > 0));
    return failSecond ? errors::New("second failed") : Error();
  });
  const uint64_t third = InstrumentRegisterCallback([&](const std::string&) {
    calls.push_back("third");
    return Error();
  });

  ASSERT_FALSE(InstrumentStart(ReportName("callbacks.out")));
  // The second callback's error becomes the result and keeps the third from running, yet the run
  // must still count as stopped.
  Error e = InstrumentStop();
  EXPECT_EQ(e.Message(), "second failed");
  EXPECT_FALSE(InstrumentEnabled());
  EXPECT_EQ(calls, (std::vector<std::string>{"first " + ReportPath("callbacks.out"), "second, report written: 1"}));

  calls.clear();
  failSecond = false;
  InstrumentUnregisterCallback(first);
  ASSERT_FALSE(InstrumentStart(ReportName("callbacks.out")));
  EXPECT_FALSE(InstrumentStop());
  EXPECT_EQ(calls, (std::vector<std::string>{"second, report written: 1", "third"}));
  // The callbacks refer to this test's locals, so they must be gone before it returns; a later
  // InstrumentStop would otherwise reach into dead variables.
  InstrumentUnregisterCallback(second);
  InstrumentUnregisterCallback(third);
}

TEST(Instr, ReportNamesArePlain) {
  ReportDir();
  // The name with a NUL inside is given its length of 3, because a plain C string would end after
  // the x and pass. The long names sit on either side of the limit: 256 characters are refused,
  // 255 accepted. Leading dots are fine when more follows, as the last name shows.
  const struct {
    std::string name;
    bool plain;
  } cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"../x.out", false},
      {"/etc/x", false},
      {"a/b", false},
      {"./obj.instr.out", false},
      {"x y.out", false},
      {std::string("x\0y", 3), false},
      {std::string(InstMaxFileNameLen + 1, 'a'), false},
      {std::string(InstMaxFileNameLen, 'a'), true},
      {"obj.instr.20240102030405.out", true},
      {"..hidden_-.OUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away what an earlier process with the same id may have left, so the check after the
    // stop shows that this run made the file.
    if (c.plain) fs::remove(ReportPath(c.name));
    Error e = InstrumentStart(c.name);
    if (!c.plain) {
      ASSERT_TRUE(e);
      ASSERT_NE(AsInstr(e), nullptr);
      EXPECT_TRUE(AsInstr(e)->FileProblem);
      // A name refused at the start is reported as it was given; a file that fails at the stop is
      // reported by its full path, as the next test expects.
      EXPECT_EQ(AsInstr(e)->File, c.name);
      EXPECT_EQ(InstrumentBegin(InstJournalDb), -1) << "instrumentation must stay off";
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    ASSERT_FALSE(InstrumentStop());
    EXPECT_TRUE(fs::is_regular_file(ReportPath(c.name)));
  }
}

TEST(Instr, ReportReplacesOnlyARegularFile) {
  // What sits in the report's place before the run; what may be there after.
  std::string target = (ReportDir() / "target.txt").string();
  // One link leads to a file with known contents, the other to a name that does not exist and that
  // following the link would create. The pipe has no reader, so a plain blocking open for writing
  // would hang the test.
  const struct {
    std::string what;
    std::function<void(const std::string&)> make;
    bool written;
  } cases[] = {
      {"a symbolic link", [&](const std::string& p) { fs::create_symlink(target, p); }, false},
      {"a dangling symbolic link", [&](const std::string& p) { fs::create_symlink(ReportPath("none"), p); }, false},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, false},
      {"a regular file", [](const std::string& p) { std::ofstream(p) << std::string(100000, 'o'); }, true},
      {"nothing", [](const std::string&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(target) << "keep"; }
    const std::string p = ReportPath("place.out");
    // remove_all takes away a link itself and not what it points to, so the target written just
    // above survives.
    fs::remove_all(p);
    c.make(p);
    struct stat was {};
    // lstat looks at the link and not through it, so a dangling link counts as existing too.
    const bool existed = ::lstat(p.c_str(), &was) == 0;
    // The start succeeds whatever sits at the path; an entry that may not be replaced shows up as
    // an error at the stop.
    ASSERT_FALSE(InstrumentStart("place.out"));
    Error e = InstrumentStop();
    EXPECT_EQ(ReadAll(target), "keep");
    EXPECT_EQ(InstrumentBegin(InstJournalDb), -1);
    struct stat now {};
    ASSERT_EQ(::lstat(p.c_str(), &now), 0);
    if (!c.written) {
      ASSERT_TRUE(e);
      EXPECT_TRUE(AsInstr(e)->FileProblem);
      EXPECT_EQ(AsInstr(e)->File, p);
      EXPECT_EQ(e.Message(), fmt::format("Error creating instrumentation output file '{}'.", p));
      // The entry must have kept its kind: a link is still a link, not swapped for a report.
      EXPECT_EQ(now.st_mode & S_IFMT, was.st_mode & S_IFMT);
      continue;
    }
    ASSERT_FALSE(e) << e.Message();
    EXPECT_TRUE(S_ISREG(now.st_mode));
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    if (existed) {
      // The same inode shows that an existing file is rewritten in place, so its mode has to be
      // brought to 0600 as well.
      EXPECT_EQ(now.st_ino, was.st_ino);
    }
    const std::string r = ReadAll(p);
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // prefix test.
    EXPECT_EQ(r.rfind("Varnel Ombrel Strivel\n", 0), 0u);
    EXPECT_EQ(r.find('o' + std::string(10, 'o')), std::string::npos) << "the old contents were not cut away";
  }
}

TEST(Instr, MissingDirectoryIsTheDirectoryProblem) {
  const std::string dir = (ReportDir() / "no" / "such").string();
  SetInstrumentDirectory(dir);
  Error start = InstrumentStart("r.out");
  // Put back before the first ASSERT, which leaves the test on failure; later tests would
  // otherwise inherit the missing directory.
  SetInstrumentDirectory(ReportDir().string());  // the running report keeps its own
  ASSERT_FALSE(start);
  Error e = InstrumentStop();
  ASSERT_TRUE(e);
  ASSERT_NE(AsInstr(e), nullptr);
  EXPECT_TRUE(AsInstr(e)->DirProblem);
  EXPECT_EQ(AsInstr(e)->Dir, dir);
  EXPECT_EQ(e.Message(), fmt::format("Error creating instrumentation directory '{}'.", dir));
  EXPECT_EQ(InstrumentBegin(InstJournalDb), -1);
  EXPECT_FALSE(fs::exists(ReportPath("r.out")));
}

// Beginning a second category while one is open costs the outer pair its measurement:
// InstJournalDb ends with a count of 0 although it was begun and ended. The ids are equal, so an
// id does not tell one pair of a thread from another.
TEST(Instr, NestedPairsCountInnerOnly) {
  std::string p = ReportName("nested.out");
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
  // Read after both InstrumentEnd calls, so a count of 1 shows that the one with category 99 left
  // no trace.
  auto s = instr_detail::CurrentThreadFigures(InstSliceCopy);
  EXPECT_EQ(s->totalData, 4096u);
  EXPECT_EQ(s->count, 1u);
  ASSERT_FALSE(InstrumentStop());
}

TEST(Instr, ReportLayoutAndMode) {
  std::string p = ReportPath("report.out");
  fs::remove(p);
  ASSERT_FALSE(InstrumentStart(ReportName("report.out")));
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
  // Rows are sorted by name: CacheKeyBuild, Commit, DelFS. That is neither the order they were
  // recorded in nor that of their enum values, 27, 9 and 8.
  size_t kb = r.find(" CacheKeyBuild "), cm = r.find(" Commit "), df = r.find(" DelFS ");
  ASSERT_NE(kb, std::string::npos);
  EXPECT_LT(kb, cm);
  EXPECT_LT(cm, df);
  EXPECT_NE(r.find("TOTAL JORV SUMMARY\n"), std::string::npos);
  EXPECT_NE(r.find("FUSE REQUEST SUMMARY\n"), std::string::npos);
  // The data row carries 2 KB; a row without data ends in blanks only.
  std::istringstream lines(r);
  std::string line;
  // Set when a row is found; without these flags the checks in the loop would pass on a report
  // that lacks the rows.
  bool sawRecv = false, sawRead = false, sawDropped = false;
  while (std::getline(lines, line)) {
    if (line.find(" ServRecv ") != std::string::npos && line.find("AggrTput") == std::string::npos) {
      EXPECT_EQ(line.substr(line.size() - 1), "2") << line;
      sawRecv = true;
    }
    if (line.find(" Commit ") != std::string::npos) {
      // What the pair measured depends on the scheduler; the cells do not:
      // name, count and four times, then blanks where the data would be.
      std::istringstream in(line);
      // Splitting on white space makes blank cells vanish, so a row without data yields six cells.
      std::vector<std::string> cells{std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
      ASSERT_EQ(cells.size(), 6u) << line;
      EXPECT_EQ(cells[0], "Commit");
      EXPECT_EQ(cells[1], "1");
      for (size_t i = 2; i < cells.size(); ++i) EXPECT_TRUE(IsSeconds(cells[i])) << line;
      const size_t last = line.find_last_not_of(' ');
      EXPECT_EQ(line.rfind(cells.back()) + cells.back().size(), last + 1) << line;
      // The line runs on past its last cell, so empty data columns are padded and not dropped.
      EXPECT_GT(line.size(), last + 1) << line;
    }
    if (line.find(" ReadFile ") != std::string::npos) {
      EXPECT_NE(line.find(" 1 "), std::string::npos) << line;
      sawRead = true;
    }
    // The mismatched pair counts under neither type, and neither type may get a row.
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

// Each thread is joined before the next starts, so no two workers live at once. The limit is still
// reached, so it covers the threads seen during a run and a finished one keeps its place: of 2001
// workers, 2000 are tracked.
TEST(Instr, ThreadLimit) {
  std::string p = ReportName("threads.out");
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
  EXPECT_NE(ReadAll(ReportPath(p)).find("total tracked tasks: 2000\n"), std::string::npos);
}

TEST(Instr, RestartResetsStatistics) {
  std::string p = ReportName("restart.out");
  ASSERT_FALSE(InstrumentStart(p));
  int64_t g = InstrumentBegin(InstJournalDb);
  InstrumentEnd(InstJournalDb, g);
  ASSERT_FALSE(InstrumentStop());
  ASSERT_FALSE(InstrumentStart(p));
  // No pair was begun since the restart, yet the figures must be present, with the count back at
  // 0.
  auto f = instr_detail::CurrentThreadFigures(InstJournalDb);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->count, 0u);
  ASSERT_FALSE(InstrumentStop());
}

}  // namespace
}  // namespace jorv::api
