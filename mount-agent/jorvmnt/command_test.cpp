/*
 * Checks the jorvmnt command from outside: which flags it defines and in what order, how their
 * values reach the store, what a refused command line returns and what the banner looks like. One
 * table of flags drives both the order test and the binding test, so a new flag needs one row
 * there. The tests build a store first and then a command bound to it, and they read the store
 * while that command is still alive, because the store refers to the command's flags.
 */
#include "mount-agent/jorvmnt/command.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "mount-agent/jorvmnt/banner.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using configstore::Setlore;

// Selects the store getter for a flag and the way its value is turned into text, so that one
// string column can hold the expected values of differently typed flags.
enum class Kind { Text, Int, Uint, Real, Switch, List };

// The store's value of key, read with the getter of its kind, as text.
std::string read(const Setlore& s, const std::string& key, Kind kind) {
  switch (kind) {
    case Kind::Text: return s.GetString(key);
    case Kind::Int: return std::to_string(s.GetInt64(key));
    case Kind::Uint: return std::to_string(s.GetUint64(key));
    // fmt prints the shortest text that reads back as the same number, so 0.75 gives "0.75";
    // std::to_string would give "0.750000" and miss the table's text.
    case Kind::Real: return fmt::format("{}", s.GetFloat64(key));
    case Kind::Switch: return s.GetBool(key) ? "true" : "false";
    case Kind::List: return fmt::format("{}", fmt::join(s.GetStringSlice(key), "|"));
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return {};
}

// One flag and what is expected of it. want differs from def in each row, because otherwise a flag
// that was never bound would still pass.
struct FlagCase {
  std::string name;
  Kind kind;
  std::string def;   // as read() gives it with nothing given
  std::string help;
  std::string arg;   // one command-line argument setting it
  std::string want;  // read() after that argument
};

// The expected flags in the order NewJorvCommand defines them; the order test compares position by
// position, so a row must sit where its flag is registered. Switches that default to false are set
// by the bare name, those that default to true by "=false", which covers both forms. The threshold
// row uses 18446744073709551615, the largest uint64_t, which a detour through a signed type would
// not preserve.
const std::vector<FlagCase>& flagTable() {
  static const std::vector<FlagCase> t = {
      {"localmount", Kind::Text, "", "Local directory to mount FUSE filesystem", "--localmount=/mnt/j", "/mnt/j"},
      {"kuvohost", Kind::Text, "", "TCP address (host) for Kuvo server", "--kuvohost=srv", "srv"},
      {"kuvoport", Kind::Int, "0", "TCP port for Kuvo server", "--kuvoport=1500", "1500"},
      {"agentport", Kind::Int, "0", "TCP port for mount agent", "--agentport=7001", "7001"},
      {"kuvouserid", Kind::Text, "", "User id (registered node) to use for connecting to Kuvo server", "--kuvouserid=node1", "node1"},
      {"logdir", Kind::Text, "", "Directory to use for log and diagnostic data", "--logdir=/var/log/j", "/var/log/j"},
      {"instrpath", Kind::Text, "", "Local directory to output instrumentation files", "--instrpath=/tmp/i", "/tmp/i"},
      {"logjorvdebug", Kind::Switch, "false", "Set to true to log Jorv debug messages", "--logjorvdebug", "true"},
      {"logmaxsize", Kind::Int, "100", "Max size, in MB, of each log file", "--logmaxsize=5", "5"},
      {"logmaxage", Kind::Int, "365", "Maximum number of days to retain a log file", "--logmaxage=7", "7"},
      {"logmaxbackups", Kind::Int, "10", "Maximum number of log files to create", "--logmaxbackups=3", "3"},
      {"traceflags", Kind::Text, "", "Trace flag for jorv agent", "--traceflags=api,lock", "api,lock"},
      {"cachesize", Kind::Int, "0", "Maximum amount of memory to consume for read and write caches", "--cachesize=268435456", "268435456"},
      {"readcachepct", Kind::Int, "25", "Percentage of cache space to use for read cache", "--readcachepct=30", "30"},
      {"readcacheminpct", Kind::Int, "10", "The minimum percentage of cache space to be used for read cache, after dynamic reallocations (must be lower than readcachepct)", "--readcacheminpct=5", "5"},
      {"readahead", Kind::Int, "1024", "Max filesystem read-ahead in KB", "--readahead=4096", "4096"},
      {"pprofport", Kind::Int, "0", "port of live pprof", "--pprofport=6060", "6060"},
      {"targetPoolID", Kind::Int, "0", "Container storage pool ID for chunk writing", "--targetPoolID=3", "3"},
      {"maxSessionRequests", Kind::Int, "9223372035854775000", "Maximum number of times a session can be recyled", "--maxSessionRequests=50", "50"},
      {"maxSessions", Kind::Int, "100", "Maximum session pool size to Storage Strivel server", "--maxSessions=8", "8"},
      {"enableXattr", Kind::Switch, "false", "Enable extended attributes filesystem support", "--enableXattr", "true"},
      {"enableJournalInodeCache", Kind::Switch, "true", "Enable secondary journal inode caching support", "--enableJournalInodeCache=false", "false"},
      {"disableWritebackCaching", Kind::Switch, "true", "Disable kernel writeback caching support", "--disableWritebackCaching=false", "false"},
      {"secrets", Kind::Text, ".", "Local directory to store secrets", "--secrets=/etc/j", "/etc/j"},
      {"agenthost", Kind::List, "localhost", "Hostname or IP address for presenting this agent on the network", "--agenthost=a.example,10.0.0.2", "a.example|10.0.0.2"},
      {"autorecovery", Kind::Switch, "true", "whether or not ma will try to recovery from server crash", "--autorecovery=false", "false"},
      {"dbhost", Kind::Text, "localhost", "Hostname of the mariadb instance to use", "--dbhost=db1", "db1"},
      {"dbport", Kind::Int, "3306", "Port of the mariadb instance to use", "--dbport=3307", "3307"},
      {"cntrpoolpath", Kind::Text, "", "Base path for container pool caches", "--cntrpoolpath=/srv/c", "/srv/c"},
      {"cntrpoolpct", Kind::Int, "70", "Maximum amount of disk space to consume for upload container pool caches", "--cntrpoolpct=50", "50"},
      {"tableRebuildDataFreeThreshold", Kind::Uint, "1073741824", "Minimum space in bytes that must be freeable to rebuild a table", "--tableRebuildDataFreeThreshold=18446744073709551615", "18446744073709551615"},
      {"tableRebuildDataFreeRatio", Kind::Real, "0.75", "Minimum ratio of free space to size to rebuild a table", "--tableRebuildDataFreeRatio=0.5", "0.5"},
      {"tableRebuildInterval", Kind::Int, "30", "Interval in minutes at which we'll check table stats and rebuild them if necessary", "--tableRebuildInterval=5", "5"},
      {"tableRebuildEnable", Kind::Switch, "true", "Enable automatic table rebuild", "--tableRebuildEnable=false", "false"},
      {"gchelperinterval", Kind::Int, "60", "gc helper run interval", "--gchelperinterval=0", "0"},
      {"mountAgentReadAhead", Kind::Uint, "4194304", "Number of bytes the MA should read ahead from the server", "--mountAgentReadAhead=8388608", "8388608"},
      {"enableEventLogging", Kind::Switch, "true", "Enable event logging", "--enableEventLogging=false", "false"},
      {"validateChunkDigest", Kind::Switch, "false", "Validate chunk digest", "--validateChunkDigest", "true"},
      {"minDedupTier", Kind::Int, "0", "Minimum deduplication tier for determining chunk sizes", "--minDedupTier=2", "2"},
      {"readAheadCacheSize", Kind::Int, "1073741824", "Maximum amount of memory to consume for the read-ahead cache", "--readAheadCacheSize=67108864", "67108864"},
      {"readAheadFreePageFactor", Kind::Real, "0.15", "Portion of read ahead cache allocation to be left for free pages for in-progress read-aheads", "--readAheadFreePageFactor=0.25", "0.25"},
  };
  return t;
}

// Puts a program name in front, as the parser takes argv[0] for that and not for an argument. The
// pointers refer to the strings in args, which is a by-value parameter and so lives until the call
// returns.
int parse(JorvCommand& cmd, std::vector<std::string> args) {
  std::vector<const char*> argv{"jorvmnt"};
  // The reference matters: with a copy per turn, c_str() would point into a string destroyed at
  // the end of that turn.
  for (auto& a : args) argv.push_back(a.c_str());
  return cmd.Parse(static_cast<int>(argv.size()), argv.data());
}

TEST(JorvCommand, FlagsInTableOrderThenCommandLineOnlyFlags) {
  Setlore s;
  auto cmd = NewJorvCommand(s);
  std::vector<std::string> names;
  // get_options returns the options in the order they were defined. The help option, which the
  // parser adds by itself, is left out by comparing pointers; it also has a one-letter form, which
  // the check below would refuse.
  for (const CLI::Option* o : cmd->App().get_options()) {
    if (o == cmd->App().get_help_ptr()) continue;
    names.push_back(o->get_single_name());
    EXPECT_TRUE(o->get_snames().empty()) << o->get_single_name() << " has a one-letter form";
  }
  std::vector<std::string> want;
  for (const auto& c : flagTable()) want.push_back(c.name);
  // Guards the table itself: if a flag and its row were dropped together, the comparison of names
  // would still succeed. The number has to change when a flag is added or removed.
  ASSERT_EQ(want.size(), 41u);
  // These follow the bound flags because they are registered after the binding; none of them has a
  // table row.
  want.insert(want.end(), {"resetcache", "configfile", "version"});
  EXPECT_EQ(names, want);

  // The usage lists them in the same order, each with its help text.
  const std::string help = cmd->App().help();
  // Each search starts just past the previous hit, so a flag listed before its predecessor is not
  // found and the assertion on npos fails.
  size_t last = 0;
  for (const auto& c : flagTable()) {
    size_t at = last;
    do {
      // A hit counts only when the name is followed by a space or "="; a longer name that merely
      // starts the same way is stepped over. The 2 skips the dashes: for "--localmount" the
      // character tested is at + 12.
      at = help.find("--" + c.name, at + 1);
    } while (at != std::string::npos && help[at + 2 + c.name.size()] != ' ' &&
             help[at + 2 + c.name.size()] != '=');
    ASSERT_NE(at, std::string::npos) << c.name;
    // Looks for the help text as one unbroken piece anywhere after the flag, so a text wrapped
    // over two lines would not match.
    EXPECT_NE(help.find(c.help, at), std::string::npos) << c.name;
    last = at;
  }
  EXPECT_NE(help.find("The command to run JORV mount agent."), std::string::npos);
}

TEST(JorvCommand, EachFlagHasItsDefaultAndBindsItsKey) {
  for (const auto& c : flagTable()) {
    SCOPED_TRACE(c.name);
    // A fresh store and command for each row keep one flag's value from reaching the next row.
    Setlore s;
    auto cmd = NewJorvCommand(s);
    ASSERT_EQ(parse(*cmd, {}), -1);
    EXPECT_EQ(read(s, c.name, c.kind), c.def);
    // A default can be read through the store without the key counting as set; only the argument
    // given in the second half makes IsSet true.
    EXPECT_FALSE(s.IsSet(c.name));
    EXPECT_EQ(cmd->App().get_option("--" + c.name)->get_description(), c.help);

    Setlore given;
    auto cmd2 = NewJorvCommand(given);
    ASSERT_EQ(parse(*cmd2, {c.arg}), -1);
    EXPECT_EQ(read(given, c.name, c.kind), c.want);
    // Looks the key up again in capitals, which must reach the same flag although names such as
    // targetPoolID are in mixed case.
    EXPECT_EQ(read(given, configstore::ToUpper(c.name), c.kind), c.want) << "keys ignore case";
    EXPECT_TRUE(given.IsSet(c.name));
  }
}

TEST(JorvCommand, CommandLineOnlyFlagsAreNotKeys) {
  Setlore s;
  auto cmd = NewJorvCommand(s);
  // Gives one value as a separate argument and the other after "=", so both spellings are
  // exercised. The parsed values must appear in Flags() while the store knows nothing of either
  // name.
  ASSERT_EQ(parse(*cmd, {"--configfile", "/tmp/x.json", "--resetcache=false"}), -1);
  EXPECT_EQ(cmd->Flags().configfile, "/tmp/x.json");
  EXPECT_FALSE(cmd->Flags().resetcache);
  EXPECT_FALSE(s.IsSet("configfile"));
  EXPECT_FALSE(s.IsSet("resetcache"));

  Setlore d;
  auto byDefault = NewJorvCommand(d);
  ASSERT_EQ(parse(*byDefault, {}), -1);
  // The caches are reset unless the command line says otherwise, so the default is checked apart
  // from the explicit false above.
  EXPECT_TRUE(byDefault->Flags().resetcache);
  EXPECT_EQ(byDefault->Flags().configfile, "");
}

TEST(JorvCommand, RejectedCommandLinesGiveTwo) {
  // In order: an unknown flag, a stray positional argument, text for an integer, a missing value,
  // a negative number for an unsigned flag, text for a real, and a one-letter form. The negative
  // one depends on the check that addValue attaches to unsigned types.
  const std::vector<std::vector<std::string>> bad = {
      {"--nosuchflag"},
      {"extra-argument"},
      {"--kuvoport=notanumber"},
      {"--kuvoport"},
      {"--tableRebuildDataFreeThreshold=-1"},
      {"--tableRebuildDataFreeRatio=half"},
      {"-k"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    Setlore s;
    auto cmd = NewJorvCommand(s);
    // Capture has to start before the parse and ends when the text is fetched, so each turn of the
    // loop holds exactly one such pair.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(*cmd, args), kExitBadCommandLine);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  }
}

TEST(JorvCommand, VersionPrintsTheBannerAlone) {
  Setlore s;
  auto cmd = NewJorvCommand(s);
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse(*cmd, {"--version"}), 0);
  // Compares the whole output, so a second newline after the banner would fail as well as any
  // extra text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), getBannerText());
}

TEST(Banner, FourLinesWithTheVersionLineThird) {
  const std::string b = getBannerText();
  ASSERT_FALSE(b.empty());
  // The split below drops whatever follows the last newline, so an unfinished fifth line would
  // escape the count without this check.
  EXPECT_EQ(b.back(), '\n');
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = b.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(b.substr(pos, nl - pos));
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Varnel Storage Strivel");
  EXPECT_EQ(lines[1], "Jorv Mount Agent");
  EXPECT_EQ(lines[2], versionLine());
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(versionLine().rfind("Server Version: ", 0), 0u);
  EXPECT_NE(versionLine().find("; Build: "), std::string::npos);
  EXPECT_NE(versionLine().find("; Commit: "), std::string::npos);
  EXPECT_FALSE(lines[3].empty());
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
