/*
 * Runs the agent's start-up settings from command line to written-back file, using real files in
 * temporary directories. A Started object parses arguments into its own store, validateConfigInfo
 * merges the file into that store, and checkConfigLimits or writeBackConfig then works on the
 * result. The fault tables compare messages in full, so rewording a message means changing its
 * row. The page-size test loads the file into the store directly, and the memory test needs no
 * store.
 */
#include "mount-agent/jorvmnt/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/logs/logtest.h"
#include "mount-agent/jorvmnt/command.h"
#include "mount-agent/jorvmnt/meminfo.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using configstore::Setlore;
using logs::testing::ReadFile;
using logs::testing::TempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A command parsed from args, with --configfile pointing at file.
struct Started {
  // Declared before cmd, whose initializer takes the store: members are built in declaration order
  // and destroyed in reverse, so the store exists for the command's whole life.
  Setlore store;
  std::unique_ptr<JorvCommand> cmd = NewJorvCommand(store);

  Started(std::vector<std::string> args, const std::string& file) {
    args.insert(args.begin(), "--configfile=" + file);
    std::vector<const char*> argv{"jorvmnt"};
    for (auto& a : args) argv.push_back(a.c_str());
    // EXPECT rather than ASSERT, because the return statement inside ASSERT does not compile in a
    // constructor. A parse result other than -1 fails the test, yet the test body still runs.
    EXPECT_EQ(cmd->Parse(static_cast<int>(argv.size()), argv.data()), -1);
  }
};

const std::vector<std::string> kRequired = {"--agentport=7001", "--localmount=/mnt/j",
                                            "--kuvohost=srv",   "--kuvoport=1500",
                                            "--kuvouserid=node1", "--targetPoolID=3"};

// Gives the first field with this key that holds one of the four types below, as text. Doubles go
// through std::to_string, which prints six decimals, so the tables expect 1.5 as "1.500000".
std::string stringField(const ConfigFault& f, const std::string& key) {
  for (const auto& field : f.fields) {
    if (field.key != key) continue;
    if (auto* s = std::get_if<std::string>(&field.value)) return *s;
    if (auto* e = std::get_if<errors::Error>(&field.value)) return e->Message();
    if (auto* i = std::get_if<int64_t>(&field.value)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&field.value)) return std::to_string(*d);
  }
  return "<no field " + key + ">";
}

TEST(ConfigFile, KeysAreReadInAnyCaseAndWrittenLowerCase) {
  TempDir dir;
  const std::string file = dir.path() + "/agent.json";
  writeFile(file, R"({"AgentPort": 7001, "LOCALMOUNT": "/mnt/j", "KuvoHost": "srv", "kuvoPort": 1500,
    "KUVOUSERID": "node1", "targetpoolid": 3, "DataPageSize": 8192, "ReadAheadFreePageFactor": 0.5})");
  Started s({}, file);
  ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
  EXPECT_EQ(s.store.GetInt64("agentport"), 7001);
  EXPECT_EQ(s.store.GetString("localmount"), "/mnt/j");
  EXPECT_EQ(s.store.GetInt64("targetPoolID"), 3);
  EXPECT_EQ(s.store.GetFloat64("readAheadFreePageFactor"), 0.5);
  EXPECT_EQ(readPageSizes(s.store).data, 8192u);

  // The file's eight settings come back with lower-case keys in alphabetical order. Flags left at
  // their defaults do not appear, and neither does configfile, although Started passes it
  // explicitly.
  ASSERT_FALSE(writeBackConfig(s.store, file));
  EXPECT_EQ(ReadFile(file), R"({
  "agentport": 7001,
  "datapagesize": 8192,
  "kuvohost": "srv",
  "kuvoport": 1500,
  "kuvouserid": "node1",
  "localmount": "/mnt/j",
  "readaheadfreepagefactor": 0.5,
  "targetpoolid": 3
})");
}

TEST(ConfigFile, CommandLineWinsOverTheFile) {
  TempDir dir;
  const std::string file = dir.path() + "/agent.json";
  writeFile(file, R"({"kuvohost": "fromfile", "dbport": 3307})");
  std::vector<std::string> args = kRequired;
  Started s(args, file);
  ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
  // kuvohost is set in both places and the argument wins. dbport is only in the file, which ranks
  // above the flag's default.
  EXPECT_EQ(s.store.GetString("kuvohost"), "srv");
  EXPECT_EQ(s.store.GetInt64("dbport"), 3307);
}

struct ValidateCase {
  std::string name;
  std::string fileName;  // in the test's directory
  std::string fileText;  // empty: no file
  std::vector<std::string> args;
  std::string message;
  std::string field;  // the field to check and its value
  std::string fieldValue;
  bool plainStderr = false;
};

// The missing keys form one string with a space before each name, hence the leading space in the
// expected values. The minimum must be strictly below readcachepct: 10 against 10 is refused, and
// so is 40 from the file against 25, the value in force when readcachepct is not given.
TEST(ValidateConfigInfo, Faults) {
  const std::vector<ValidateCase> cases = {
      {"nothing given", "agent.json", "", {}, "missing required flag(s)", "flags",
       " agentport localmount kuvohost kuvoport kuvouserid targetPoolID"},
      {"some missing", "agent.json", R"({"kuvohost": "srv"})", {"--agentport=7001", "--kuvoport=1500"},
       "missing required flag(s)", "flags", " localmount kuvouserid targetPoolID"},
      {"invalid json", "agent.json", "{\"kuvohost\": ", kRequired, "error opening configuration",
       "config file", "<dir>/agent.json"},
      {"unsupported extension", "agent.conf", "kuvohost=srv\n", kRequired,
       "error opening configuration", "config file", "<dir>/agent.conf"},
      {"read cache percents equal", "agent.json", "", [] {
         auto a = kRequired;
         a.insert(a.end(), {"--readcachepct=10", "--readcacheminpct=10"});
         return a;
       }(),
       "readcacheminpct (10) must be less than readcachepct (10)\n", "", "", true},
      {"read cache minimum above", "agent.json", R"({"readcacheminpct": 40})", kRequired,
       "readcacheminpct (40) must be less than readcachepct (25)\n", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.path() + "/" + c.fileName;
    if (!c.fileText.empty()) writeFile(file, c.fileText);
    Started s(c.args, file);
    auto fault = validateConfigInfo(*s.cmd, s.store);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->message, c.message);
    EXPECT_EQ(fault->plainStderr, c.plainStderr);
    if (!c.field.empty()) {
      std::string want = c.fieldValue;
      if (want.rfind("<dir>", 0) == 0) want = dir.path() + want.substr(5);
      EXPECT_EQ(stringField(*fault, c.field), want);
    }
  }
}

TEST(ValidateConfigInfo, MissingFileIsAFirstStart) {
  TempDir dir;
  Started s(kRequired, dir.path() + "/none.json");
  EXPECT_FALSE(validateConfigInfo(*s.cmd, s.store));
}

struct LimitCase {
  std::string arg;  // one command-line argument, or a file text starting with '{'
  std::string message;
  std::string field;
  std::string fieldValue;
};

// Each row puts one bad value into an otherwise valid start, which validateConfigInfo must still
// accept. The quoted "-5" shows that a string is converted to a number before the check. In the
// last row cachesize is 3 GiB plus 1 byte, which alone fits into 4 GiB; the refusal comes from
// adding the read-ahead pool at its default size.
TEST(CheckConfigLimits, RefusedValues) {
  const std::vector<LimitCase> cases = {
      {"--kuvoport=65536", "kuvoport must be from 1 to 65535", "kuvoport", "65536"},
      {"--kuvoport=-1", "kuvoport must be from 1 to 65535", "kuvoport", "-1"},
      {"--agentport=70000", "agentport must be from 1 to 65535", "agentport", "70000"},
      {"--dbport=0", "dbport must be from 1 to 65535", "dbport", "0"},
      {"--pprofport=65536", "pprofport must be from 0 to 65535", "pprofport", "65536"},
      {"--logmaxsize=-1", "logmaxsize must not be negative", "logmaxsize", "-1"},
      {"--logmaxage=-2", "logmaxage must not be negative", "logmaxage", "-2"},
      {"--logmaxbackups=-3", "logmaxbackups must not be negative", "logmaxbackups", "-3"},
      {"--cachesize=-4096", "cachesize must not be negative", "cachesize", "-4096"},
      {"--readahead=-1", "readahead must not be negative", "readahead", "-1"},
      {"--readAheadCacheSize=-1", "readAheadCacheSize must not be negative", "readAheadCacheSize", "-1"},
      {R"({"tableRebuildDataFreeThreshold": -1})", "tableRebuildDataFreeThreshold must not be negative",
       "tableRebuildDataFreeThreshold", "-1"},
      {R"({"mountagentreadahead": "-5"})", "mountAgentReadAhead must not be negative",
       "mountAgentReadAhead", "-5"},
      {"--readcachepct=101", "readcachepct must be from 0 to 100", "readcachepct", "101"},
      {"--readcacheminpct=-1", "readcacheminpct must be from 0 to 100", "readcacheminpct", "-1"},
      {"--cntrpoolpct=101", "cntrpoolpct must be from 0 to 100", "cntrpoolpct", "101"},
      {"--tableRebuildDataFreeRatio=1.5", "tableRebuildDataFreeRatio must be from 0 to 1",
       "tableRebuildDataFreeRatio", "1.500000"},
      {"--readAheadFreePageFactor=-0.1", "readAheadFreePageFactor must be from 0 to 1",
       "readAheadFreePageFactor", "-0.100000"},
      {"--tableRebuildInterval=0", "tableRebuildInterval must be at least 1", "tableRebuildInterval", "0"},
      {"--minDedupTier=4", "minDedupTier must be at most 3", "minDedupTier", "4"},
      {"--cachesize=3221225473", "page pools larger than the host memory", "cachesize", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    TempDir dir;
    const std::string file = dir.path() + "/agent.json";
    std::vector<std::string> args = kRequired;
    if (c.arg[0] == '{') {
      writeFile(file, c.arg);
    } else {
      // Appended after the required arguments because the last occurrence of a flag wins:
      // --kuvoport=65536 replaces the earlier --kuvoport=1500.
      args.push_back(c.arg);
    }
    Started s(args, file);
    ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
    auto fault = checkConfigLimits(s.store, 4 * kGiB);
    ASSERT_TRUE(fault);
    EXPECT_FALSE(fault->plainStderr);
    EXPECT_EQ(fault->message, c.message);
    if (!c.fieldValue.empty()) {
      EXPECT_EQ(stringField(*fault, c.field), c.fieldValue);
    }
  }
}

// In the last row 3221225472 + 1073741824 is 4294967296, exactly the 4 * kGiB passed as host
// memory. A minDedupTier of -1 passes because only values above 3 are refused.
TEST(CheckConfigLimits, EdgesThatPass) {
  const std::vector<std::vector<std::string>> fine = {
      {},
      {"--kuvoport=65535", "--agentport=1", "--dbport=65535", "--pprofport=0"},
      {"--readcachepct=100", "--readcacheminpct=0", "--cntrpoolpct=0"},
      {"--tableRebuildDataFreeRatio=0", "--readAheadFreePageFactor=1"},
      {"--tableRebuildInterval=1", "--minDedupTier=3"},
      {"--minDedupTier=-1", "--gchelperinterval=-1", "--maxSessions=0"},
      // The pools may fill the memory exactly.
      {"--cachesize=3221225472", "--readAheadCacheSize=1073741824"},
  };
  for (const auto& extra : fine) {
    SCOPED_TRACE(extra.empty() ? "defaults" : extra[0]);
    TempDir dir;
    std::vector<std::string> args = kRequired;
    args.insert(args.end(), extra.begin(), extra.end());
    Started s(args, dir.path() + "/agent.json");
    ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
    auto fault = checkConfigLimits(s.store, 4 * kGiB);
    // The streamed message is evaluated only when the expectation fails, so an empty optional is
    // not dereferenced on the passing path.
    EXPECT_FALSE(fault) << fault->message;
  }
}

// dbport and datapagesize survive from the file, while kuvohost changes from old to srv. The
// comma-separated agenthost becomes an array and the bare --logjorvdebug becomes true. The ratio
// and threshold given as arguments are stored as strings, whereas cachesize stays a number.
// resetcache is left out although it was given.
TEST(WriteBackConfig, ExplicitSettingsOnlyByteExact) {
  TempDir dir;
  const std::string file = dir.path() + "/agent.json";
  writeFile(file, R"({"DBPort": 3307, "kuvohost": "old", "datapagesize": 8192})");
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), {"--agenthost=a.example,10.0.0.2", "--tableRebuildDataFreeRatio=0.5",
                           "--logjorvdebug", "--enableEventLogging=false",
                           "--tableRebuildDataFreeThreshold=5", "--cachesize=268435456",
                           "--resetcache=false"});
  Started s(args, file);
  ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
  ASSERT_FALSE(writeBackConfig(s.store, file));
  EXPECT_EQ(ReadFile(file), R"({
  "agenthost": [
    "a.example",
    "10.0.0.2"
  ],
  "agentport": 7001,
  "cachesize": 268435456,
  "datapagesize": 8192,
  "dbport": 3307,
  "enableeventlogging": false,
  "kuvohost": "srv",
  "kuvoport": 1500,
  "kuvouserid": "node1",
  "localmount": "/mnt/j",
  "logjorvdebug": true,
  "tablerebuilddatafreeratio": "0.5",
  "tablerebuilddatafreethreshold": "5",
  "targetpoolid": 3
})");

  // A later start works from the file alone.
  Started again({}, file);
  // Without arguments, the required keys have to come from the file just written, and the quoted
  // ratio and threshold must convert back to 0.5 and 5.
  ASSERT_FALSE(validateConfigInfo(*again.cmd, again.store));
  EXPECT_EQ(again.store.GetFloat64("tableRebuildDataFreeRatio"), 0.5);
  EXPECT_EQ(again.store.GetUint64("tableRebuildDataFreeThreshold"), 5u);
  EXPECT_EQ(again.store.GetStringSlice("agenthost"), (std::vector<std::string>{"a.example", "10.0.0.2"}));
  EXPECT_FALSE(again.store.GetBool("enableEventLogging"));
  EXPECT_EQ(again.store.GetString("kuvohost"), "srv");
}

// The umask is fixed before the write because its bits are removed from the mode of a new file:
// under 077, a file created with 0644 would come out as 0600.
TEST(WriteBackConfig, NewFileHasMode0644) {
  TempDir dir;
  const std::string file = dir.path() + "/agent.json";
  Started s(kRequired, file);
  ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
  ::umask(022);
  ASSERT_FALSE(writeBackConfig(s.store, file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// To validateConfigInfo the missing directories look like a first start, so the fault appears only
// when the write cannot create the file.
TEST(WriteBackConfig, FailedWriteIsAFault) {
  TempDir dir;
  const std::string file = dir.path() + "/no/such/dir/agent.json";
  Started s(kRequired, file);
  ASSERT_FALSE(validateConfigInfo(*s.cmd, s.store));
  auto fault = writeBackConfig(s.store, file);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->message, "failed to write configuration");
  EXPECT_NE(stringField(*fault, "error"), "");
}

// Each key falls back to its own default. 6000 is not a power of two, 2048 lies below the range
// and 2097152 above it, a negative size is refused whatever its magnitude, and "x" is no number.
// The upper end, 1048576, is accepted.
TEST(PageSizes, PowersOfTwoFrom4096To1048576) {
  struct Case {
    std::string file;
    uint32_t data, base, clone;
  };
  const std::vector<Case> cases = {
      {"{}", 4096, 1048576, 4096},
      {R"({"datapagesize": 8192, "basepagesize": 65536, "clonepagesize": 1048576})", 8192, 65536, 1048576},
      {R"({"datapagesize": 6000, "basepagesize": 2048, "clonepagesize": 2097152})", 4096, 1048576, 4096},
      {R"({"DataPageSize": 4096, "basepagesize": -1048576, "clonepagesize": "x"})", 4096, 1048576, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    const std::string file = dir.path() + "/agent.json";
    writeFile(file, c.file);
    Started s({}, file);
    // The file is read straight into the store because these files lack the required keys, for
    // which validateConfigInfo would return a fault.
    s.store.SetConfigFile(file);
    ASSERT_FALSE(s.store.ReadInConfig());
    PageSizes p = readPageSizes(s.store);
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.base, c.base);
    EXPECT_EQ(p.clone, c.clone);
  }
}

TEST(TotalMemory, ParsesMemTotal) {
  auto ok = parseMemTotal("MemTotal:       16318436 kB\nMemFree:         1234 kB\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, uint64_t{16318436} * 1024);
  auto later = parseMemTotal("Other: 1 kB\nMemTotal: 2 kB");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, 2048u);
  // Refused are an absent line, a missing, malformed or negative number, a unit other than kB, and
  // a number too large for 64 bits (the maximum is about 1.8e19).
  for (std::string_view bad : {"", "MemFree: 1 kB\n", "MemTotal: kB\n", "MemTotal: 12x kB\n",
                               "MemTotal: 12 MB\n", "MemTotal: -1 kB\n",
                               "MemTotal: 99999999999999999999 kB\n"}) {
    EXPECT_FALSE(parseMemTotal(bad).ok()) << bad;
  }
  auto host = GetTotalMemory();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  EXPECT_GT(*host, 0u);
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
