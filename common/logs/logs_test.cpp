/*
 * Checks the text of log records, and which ones get written, by logging and then reading back the
 * file or the captured stream. A typical test makes a TempDir, points the global logger at a file
 * in it, logs, splits the file with Lines and matches each line against regexes built from the
 * patterns below. The logger and PTracer are process-wide, so each LogLayout test installs its own
 * logger, and its fixture switches tracing off before and after. Expected caller positions come
 * from __LINE__, so adding or wrapping lines between a __LINE__ and its log calls breaks them.
 */
#include "common/logs/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <thread>

#include <spdlog/spdlog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::logs {
namespace {

using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;

using testing::Lines;

// Captures what is written to fd 1 or 2 while alive.
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    // Text still sitting in stdio buffers belongs to the old target, so it is pushed out before
    // the descriptor is redirected.
    std::fflush(nullptr);
    // This duplicate is the only handle left on the original stream once dup2 replaces fd; Stop
    // needs it to restore the stream.
    saved_ = dup(fd);
    path_ = dir_.path() + "/out";
    int f = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(f, fd);
    ::close(f);
  }
  // Restores the stream and returns the captured text. A second call finds saved_ at -1, skips the
  // restore and just reads the file again, so a test may call it before the destructor does.
  std::string Stop() {
    if (saved_ >= 0) {
      // Flush while fd_ still points at the file, or buffered output would land on the restored
      // stream and be missing from the result.
      std::fflush(nullptr);
      dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }
  // Puts the real stream back even when a failed ASSERT leaves the test early. The body runs
  // before dir_ is destroyed, so the file is still there to be read.
  ~CaptureFd() { Stop(); }

 private:
  int fd_;
  int saved_ = -1;
  TempDir dir_;
  std::string path_;
};

// A kind whose verbose text is its plain text.
class PlainKind final : public errors::ErrorBase {
 public:
  std::string Message() const override { return "opaque"; }
};

// The fraction is optional, has one to nine digits and may not end in zero: ".25" matches, ".250"
// does not. The zone is Z or an offset with a colon.
const std::string kRFC3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))";
// Unlike kRFC3339, this wants exactly three fraction digits and an offset without a colon, such as
// +0100; Z does not match.
const std::string kISO8601 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})";
// The bracketed number and the space that stand before the message text, as in "[7] hello".
const std::string kThread = R"(\[\d+\] )";


}  // namespace

// Outside the anonymous namespace: stack traces name only exported functions.
class TraceReset : public ::testing::Test {
 protected:
  // Runs on both sides of each test because PTracer outlives it: classes left on would let debug
  // records into the next test's file.
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  static void Reset() {
    PTracer.TraceEnable("*", false);
    PTracer.TraceBegin(false);
  }
};

class LogLayout : public TraceReset {};

TEST_F(LogLayout, FileRecordPerLevel) {
  TempDir dir;
  // Stack traces start at Error here, so the info, warning and debug records must each take
  // exactly one line.
  std::string file = testing::SetupFileLogger(dir.path(), "func", LevelsFrom(Level::Error));
  // A debug record needs both its class enabled and tracing started; DebugRecordsAreGated covers
  // the cases where one is missing.
  PTracer.TraceEnable("fsread", true);
  PTracer.TraceBegin(true);

  // Holds the line of the LogInfo call. The next four calls must follow one per line, since the
  // patterns expect line + 1 to line + 4.
  int line = __LINE__ + 1;
  LogInfo("hello", {String("k", "v\"q"), Int("n", -3)});
  LogWarning("careful", {Bool("b", true), Uint("u", 7), Float("f", 1.5)});
  LogDebug(TrFsRead, "dbg", {Duration("d", std::chrono::milliseconds(1500))});
  LogErrorWithMsg("bad", {JSON("j", R"({"a":1})")});
  LogError(Error());

  std::vector<std::string> lines = Lines(ReadFile(file));
  const std::string caller = R"(\tlogs/logs_test\.cpp:)";
  // TEST_F turns the fixture and test names into a class called LogLayout_FileRecordPerLevel_Test,
  // so renaming either one changes this column.
  const std::string func = R"(\tjorv::logs::LogLayout_FileRecordPerLevel_Test::TestBody\t)";
  const std::string want[] = {
      "^" + kRFC3339 + R"(\tINFO)" + caller + std::to_string(line) + func + kThread +
          R"(hello\t\{"k": "v\\"q", "n": -3\}$)",
      "^" + kRFC3339 + R"(\tWARN)" + caller + std::to_string(line + 1) + func + kThread +
          R"(careful\t\{"b": true, "u": 7, "f": 1\.5\}$)",
      "^" + kRFC3339 + R"(\tDEBUG)" + caller + std::to_string(line + 2) + func + kThread +
          R"(dbg\t\{"class": "fsread", "d": "1\.5s"\}$)",
      "^" + kRFC3339 + R"(\tERROR)" + caller + std::to_string(line + 3) + func + kThread +
          R"(bad\t\{"j": \{"a":1\}\}$)",
  };
  ASSERT_GE(lines.size(), 5u);
  size_t i = 0;
  // Here i walks the file while re walks the patterns. They advance together until the ERROR
  // record, whose trace takes an unknown number of lines; the inner loop then skips to the next
  // line that starts with a timestamp.
  for (const std::string& re : want) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(re))) << lines[i] << "\n" << re;
    ++i;
    if (re.find("ERROR") != std::string::npos) {
      // Error records carry a stack trace line, starting with the caller.
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i], "jorv::logs::LogLayout_FileRecordPerLevel_Test::TestBody");
      // rfind with position 0 can match only at the start, so this tests that the second trace
      // line begins with a tab.
      EXPECT_EQ(lines[i + 1].rfind("\t", 0), 0u) << lines[i + 1];
      while (i < lines.size() && !std::regex_search(lines[i], std::regex("^" + kRFC3339))) ++i;
    }
  }
  // LogError of no error: the prefix alone, no field.
  ASSERT_LT(i, lines.size());
  // The end anchor directly after the thread prefix is what proves that neither a message nor a
  // field object follows.
  EXPECT_TRUE(std::regex_match(lines[i], std::regex("^" + kRFC3339 + R"(\tERROR)" + caller +
                                                    std::to_string(line + 4) + func + kThread + "$")))
      << lines[i];
}

TEST_F(LogLayout, ErrorFieldsAndDirectRecords) {
  TempDir dir;
  // The default enabler asks for no stack traces, so the four records below make exactly four
  // lines, in call order.
  std::string file = testing::SetupFileLogger(dir.path());
  LogError(errors::New("broke"));
  LogDirect(Level::Info, "direct", {String("class", "wire")});
  int line = __LINE__ + 1;
  PackageLogger().Named("pod").Write(Level::Info, "named");
  // The wrapped error reads "x: opaque". The expected text closes the object right after that
  // value, so an extra verbose key would fail the match.
  LogInfo("plain", {NamedError("cause", errors::WithMessage(errors::Error::Make<PlainKind>(), "x"))});

  std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"error": "broke", "errorVerbose": "broke\n)"));
  // A named logger puts its name in a column of its own between level and caller.
  EXPECT_THAT(lines[2], HasSubstr("\tINFO\tpod\tlogs/logs_test.cpp:" + std::to_string(line) + "\t"));
  // The default logger reports no caller and no function.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + kRFC3339 + R"(\tINFO\tdirect\t\{"class": "wire"\}$)")))
      << lines[1];
  // Verbose equal to plain: no Verbose key.
  EXPECT_THAT(lines[3], HasSubstr(R"({"cause": "x: opaque"})"));
}

TEST_F(LogLayout, FieldValues) {
  TempDir dir;
  std::string file = testing::SetupFileLogger(dir.path());
  using std::chrono::nanoseconds;
  // Covers the edges of value formatting. 250'000 ns moves up a unit to 250µs while 999 ns stays
  // as it is, and two hours and three seconds keep the zero minutes. NaN has no JSON number form,
  // so it is expected as a string. The control byte 0x01 becomes an escape, and 0xff, which is not
  // valid UTF-8, becomes the replacement character.
  LogInfo("v", {Duration("a", nanoseconds(0)), Duration("b", nanoseconds(250'000)),
                Duration("c", nanoseconds(999)), Duration("d", std::chrono::hours(2) + std::chrono::seconds(3)),
                Duration("e", -std::chrono::milliseconds(20)), Float("nan", std::nan("")),
                String("ctl", "a\tb\x01\xff")});
  std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"({"a": "0s", "b": "250µs", "c": "999ns", "d": "2h0m3s", "e": "-20ms", "nan": "NaN", "ctl": "a\tb\u0001�"})"));
}

TEST_F(LogLayout, ConsoleLoggerWritesISOTimeToStderr) {
  CaptureFd err(2);
  SetupConsoleLogger();
  int line = __LINE__ + 1;
  LogInfo("starting", {Int("n", 1)});
  LogWarning("odd");
  // Stop flushes and puts stderr back before the checks run, and hands over everything logged so
  // far.
  std::string out = err.Stop();
  std::vector<std::string> lines = Lines(out);
  ASSERT_GE(lines.size(), 3u) << out;
  // Callers but no function; warnings carry a stack trace.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + kISO8601 + R"(\tINFO\tlogs/logs_test\.cpp:)" +
                                                    std::to_string(line) + "\t" + kThread +
                                                    R"(starting\t\{"n": 1\}$)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("^" + kISO8601 + R"(\tWARN\tlogs/logs_test\.cpp:)" +
                                                    std::to_string(line + 1) + "\t" + kThread + "odd$")))
      << lines[1];
  EXPECT_EQ(lines[2], "jorv::logs::LogLayout_ConsoleLoggerWritesISOTimeToStderr_Test::TestBody");
}

TEST_F(LogLayout, EachDestinationFiltersItsLevels) {
  TempDir dir;
  CaptureFd out(1);
  CaptureFd err(2);
  // The file takes Debug and up, stdout Info and up, stderr Error and up. The thresholds differ so
  // that a filter applied to the wrong destination shows up in the results.
  SetupGlobalLogger(dir.path(), "svc", 1, 0, 0, "F", LevelsFrom(Level::Debug),
                    LevelsFrom(Level::Info), LevelsFrom(Level::Error), [](Level) { return false; });
  // LogDirect takes a level and no trace class, so the debug record gets through although the
  // fixture has tracing off.
  LogDirect(Level::Debug, "d");
  LogDirect(Level::Info, "i");
  LogDirect(Level::Error, "e");
  std::string so = out.Stop(), se = err.Stop();
  std::string fo = ReadFile(dir.path() + "/svc.log");
  // Reduces each record to the first letter of its level, the character after the first tab, so a
  // whole destination compares as one short string such as "DIE".
  auto levels = [](const std::string& text) {
    std::string got;
    for (const auto& l : Lines(text)) got += l.substr(l.find('\t') + 1, 1);
    return got;
  };
  EXPECT_EQ(levels(fo), "DIE");
  EXPECT_EQ(levels(so), "IE");
  EXPECT_EQ(levels(se), "E");
}

TEST_F(LogLayout, DebugRecordsAreGated) {
  TempDir dir;
  std::string file = testing::SetupFileLogger(dir.path());
  PTracer.TraceEnable("fsread", true);
  LogDebug(TrFsRead, "tracing off");  // class on, tracing off
  PTracer.TraceBegin(true);
  LogDebug(TrFsWrite, "class off");
  Entry(TrFsRead);  // entryexit off
  PTracer.TraceEnable("entryexit", true);
  Entry(TrFsRead, {Int("a", 1)});
  Exit(TrFsRead);
  Exit(TrFsWrite);  // class off
  std::vector<std::string> lines = Lines(ReadFile(file));
  // Six calls are made, but only the second Entry and the first Exit have tracing, their class and
  // entryexit all switched on.
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_THAT(lines[0], HasSubstr("-> Entry\t{\"class\": \"fsread\", \"a\": 1}"));
  EXPECT_THAT(lines[1], HasSubstr("<- Exit\t{\"class\": \"fsread\"}"));
}

TEST_F(LogLayout, LazyFieldsAreBuiltOnlyForRecordsWritten) {
  TempDir dir;
  std::string file = testing::SetupFileLogger(dir.path());
  // The rows combine class flags with the tracing switch. Debug records need the class and
  // tracing; entry and exit records need entryexit as well, and entryexit alone gives nothing.
  const struct {
    const char* classes;
    bool running;
    bool debug, entryExit;
  } cases[] = {
      {"fsread,entryexit", false, false, false},
      {"", true, false, false},
      {"entryexit", true, false, false},
      {"fsread", true, true, false},
      {"fsread,entryexit", true, true, true},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classes);
    // Clears the classes of the previous row, since TraceEnable only changes the classes it names.
    PTracer.TraceEnable("*", false);
    if (*c.classes) PTracer.TraceEnable(c.classes, true);
    PTracer.TraceBegin(c.running);
    EXPECT_EQ(DebugEnabled(TrFsRead), c.debug);
    EXPECT_EQ(EntryExitEnabled(TrFsRead), c.entryExit);
    int built = 0;
    // Counts its own calls, so built shows how often the logger asked for the fields.
    auto make = [&] { return Fields{Int("built", ++built)}; };
    LogDebug(TrFsRead, "lazy", make);
    Entry(TrFsRead, make);
    Exit(TrFsRead, make);
    // The bools count as 0 or 1: one call from LogDebug, plus one each from Entry and Exit. The
    // last row gives 1 + 2 * 1 = 3.
    const int want = c.debug + 2 * c.entryExit;
    EXPECT_EQ(built, want);
    // All rows log to the same file, so the expected line count is a running total: 0, 0, 0, 1, 4.
    lines += static_cast<size_t>(want);
    EXPECT_EQ(Lines(ReadFile(file)).size(), lines);
  }
  PTracer.TraceBegin(false);
  PTracer.TraceEnable("*", false);
}

TEST_F(LogLayout, ConcurrentRecordsStayWhole) {
  TempDir dir;
  std::string file = testing::SetupFileLogger(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // The 300-byte pad makes each record long, so that interleaved writes would break the
      // pattern below. t is captured by value because the loop changes it while threads run.
      for (int i = 0; i < 200; ++i) LogInfo("line", {Int("t", t), Int("i", i), String("pad", std::string(300, 'p'))});
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = Lines(ReadFile(file));
  // 4 threads times 200 records. A lost record fails here, a mixed one in the match below.
  ASSERT_EQ(lines.size(), 800u);
  std::regex whole("^" + kRFC3339 + R"(\tINFO\t.*\t\[\d+\] line\t\{"t": \d, "i": \d+, "pad": "p{300}"\}$)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, whole)) << l;
}

TEST_F(LogLayout, OtherSpdlogUsersArriveAtInfo) {
  TempDir dir;
  std::string file = testing::SetupFileLogger(dir.path());
  // Goes through spdlog's own default logger rather than this library's calls. The warning is
  // expected at INFO, with no caller, function or thread prefix.
  spdlog::warn("from {}", "elsewhere");
  std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("^" + kRFC3339 + R"(\tINFO\tfrom elsewhere$)"))) << lines[0];
}

namespace {

TEST(WithGoID, NumbersThreads) {
  // The number belongs to the thread: a second call here repeats it, while another thread, started
  // while this one is alive, gets a different one.
  std::string here = WithGoID("x");
  std::string there;
  std::thread([&] { there = WithGoID("x"); }).join();
  EXPECT_TRUE(std::regex_match(here, std::regex(R"(\[\d+\] x)")));
  EXPECT_NE(here, there);
  EXPECT_EQ(here, WithGoID("x"));
}

TEST(SetupGlobalLogger, TrailingSlashAndDirectoryMode) {
  TempDir dir;
  // Two missing levels and a trailing slash: both directories must be created, and the log file
  // must end up directly inside b.
  std::string logDir = dir.path() + "/a/b/";
  ::umask(022);
  SetupGlobalLogger(logDir, "ma", 1, 0, 0, "func", LevelsFrom(Level::Info), nullptr, nullptr,
                    LevelsFrom(Level::Fatal));
  LogInfo("x");
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/a/b").c_str(), &st), 0);
  // A umask of 022 removes only write bits for group and others, which neither 0750 nor 0640 has,
  // so the modes arrive unchanged.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir.path() + "/a/b/ma.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(SetupGlobalLoggerDeathTest, ProgrammingErrorsAndFatal) {
  TempDir dir;
  // The death checks run their statement in a child process, so the parent's logger is not
  // replaced or ended. Here the three destination enablers are null.
  EXPECT_DEATH(SetupGlobalLogger(dir.path(), "x", 1, 0, 0, "f", nullptr, nullptr, nullptr,
                                 LevelsFrom(Level::Error)),
               "must enable at least one log destination");
  // A destination is given this time, so the missing stack trace enabler is what ends the process.
  EXPECT_DEATH(SetupGlobalLogger(dir.path(), "x", 1, 0, 0, "f", LevelsFrom(Level::Info), nullptr,
                                 nullptr, nullptr),
               "must supply stack trace enabler");
  // The console logger is installed first so that the FATAL record reaches stderr, which is the
  // text the pattern is matched against. No directory can be made under /proc, so the setup fails.
  EXPECT_EXIT(
      {
        SetupConsoleLogger();
        SetupGlobalLogger("/proc/jorv-no-such/dir", "x", 1, 0, 0, "f", LevelsFrom(Level::Info),
                          nullptr, nullptr, LevelsFrom(Level::Error));
      },
      ::testing::ExitedWithCode(1), "FATAL\t.*Can not create log directory\t\\{\"error\": ");

  std::string file = dir.path() + "/test.log";
  // The child writes into the parent's directory, so the record can be read back here after the
  // child has exited with code 1.
  EXPECT_EXIT(
      {
        testing::SetupFileLogger(dir.path());
        LogFatal("boom", {Int("n", 1)});
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  // Fatal messages carry no thread prefix.
  EXPECT_THAT(lines[0], HasSubstr("\tFATAL\tlogs/logs_test.cpp:"));
  // The message follows the function column directly, which shows the missing thread prefix.
  EXPECT_THAT(lines[0], HasSubstr("TestBody\tboom\t{\"n\": 1}"));
}

}  // namespace
}  // namespace jorv::logs
