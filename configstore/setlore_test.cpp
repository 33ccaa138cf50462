/*
 * Exercises the settings store against real files in throwaway directories: reading, lookup by
 * key, precedence, writing back and failure. The usual path puts a file in a TempDir with spit or
 * from the test data, reads it through a local Setlore, checks getters, calls WriteConfig and
 * compares the resulting bytes through slurp. Agent adds a CLI11 command line whose flags are
 * bound before the parse and before the file is read. Stores are not shared between tests, but the
 * environment, the umask and one tmpfs mount belong to the process or system, so the tests that
 * touch them put something back afterwards.
 */
#include "configstore/setlore.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "configstore/cli_flags.h"

namespace jorv::configstore {
namespace {

namespace fs = std::filesystem;

// Reads in binary so comparisons see the exact bytes. A file that cannot be opened gives an empty
// string, so a missing golden shows up as a difference, not as an open error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream is flushed and closed by its destructor on return,
// so a read that follows sees the whole text.
void spit(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Without the variable the path is relative, so the tests then depend on the working directory
// they are started from.
fs::path testdata() {
  const char* d = std::getenv("JORV_CONFIGSTORE_TESTDATA");
  return d ? fs::path(d) : fs::path("configstore/testdata");
}

// Owns a fresh directory and removes it with all its contents on destruction. Anything mounted
// inside must be unmounted first.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "setlore-XXXXXX").string();
    // mkdtemp overwrites the X's in place, which is why it gets the string's own writable buffer.
    // The pointer it returns leads into tmpl, so the path is copied before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The mount agent's kind of command line: flags of each type the store
// distinguishes.
struct Agent {
  // The options registered in the constructor refer to the fields below, so parsing writes
  // straight into them and an Agent has to stay where it was built. Their initial values act as
  // the flag defaults the tests expect.
  CLI::App app;
  int64_t targetPoolID = 1;
  uint64_t cacheSize = 1024;
  double ratio = 0.25;
  bool debug = false;
  std::string host = "localhost";
  std::vector<std::string> hosts{"localhost"};
  std::string configfile;

  Agent() {
    app.add_option("--targetPoolID", targetPoolID);
    app.add_option("--cachesize", cacheSize);
    app.add_option("--ratio", ratio);
    app.add_flag("--debug", debug);
    app.add_option("--kuvohost", host);
    // The delimiter makes one argument "x,y" into two elements, x and y.
    app.add_option("--hosts", hosts)->delimiter(',');
    app.add_option("--configfile", configfile);
  }

  // Binds, parses and reads the file, as the start-up does.
  Error start(Setlore& s, std::vector<std::string> args, const fs::path& file) {
    // Naming configfile here keeps that flag out of the store, so it appears neither in AllKeys
    // nor in a written file.
    s.BindFlagValues(commandFlagValueSet(app, {"configfile"}));
    // The first entry stands for the program name, which the parser does not treat as an argument.
    // The other pointers lead into args, which lives until the function returns.
    std::vector<const char*> argv{"jorvmnt"};
    for (auto& a : args) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
    s.SetConfigFile(file.string());
    return s.ReadInConfig();
  }
};

// ---- Eleven file types: read, getters, write back, golden, read again ----

struct FormatCase {
  std::string ext;
  // Empty for the types that keep top-level keys as they are; for ini, keys outside a section are
  // found under "default.", as in "default.name".
  std::string prefix;  // where the file's top-level keys land
  std::string name;
  std::string db = "db.";  // where the [DB] keys land after a rewrite
};

// Runs on the fixture and again on the rewritten file, with db telling where the database keys are
// by then. The letter case of the keys varies on purpose, since lookups must ignore it. Comparing
// 0.5 exactly is fine because a double holds it without rounding.
void checkGetters(const Setlore& s, const FormatCase& c, const std::string& db = "db.") {
  const std::string& p = c.prefix;
  EXPECT_EQ(s.GetInt(p + "TARGETPOOLID"), 7);
  EXPECT_EQ(s.GetInt32(p + "targetPoolId"), 7);
  EXPECT_EQ(s.GetString(p + "name"), c.name);
  EXPECT_TRUE(s.GetBool(p + "Enabled"));
  EXPECT_EQ(s.GetFloat64(p + "ratio"), 0.5);
  EXPECT_EQ(s.GetUint64(p + "big"), 1073741824u);
  EXPECT_EQ(s.GetStringSlice(p + "hosts"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.GetInt(db + "port"), 3306);
  EXPECT_EQ(s.GetString(db + "Host"), "localhost");
  EXPECT_FALSE(s.IsSet(p + "gone"));
  EXPECT_FALSE(s.IsSet("missing"));
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in FormatCase's namespace.
// Failure messages then show the extension.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.ext; }

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, ReadCheckWriteGolden) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path file = dir.path() / ("config." + c.ext);
  // Works on a copy, since WriteConfig below replaces the file and would otherwise overwrite the
  // fixture.
  fs::copy_file(testdata() / ("fixture." + c.ext), file);

  Setlore s;
  s.SetConfigFile(file.string());
  ASSERT_FALSE(s.ReadInConfig()) << c.ext;
  checkGetters(s, c);

  ASSERT_FALSE(s.WriteConfig(false)) << c.ext;
  std::string written = slurp(file);
  fs::path golden = testdata() / ("golden." + c.ext);
  // With the variable set, the golden is replaced before the comparison reads it, so that run
  // accepts the present output. Inspect the changed goldens before keeping them.
  if (std::getenv("JORV_UPDATE_GOLDEN")) spit(golden, written);
  EXPECT_EQ(written, slurp(golden)) << c.ext;

  // What was written reads back the same.
  Setlore again;
  again.SetConfigFile(file.string());
  ASSERT_FALSE(again.ReadInConfig()) << c.ext << ":\n" << written;
  checkGetters(again, c, c.db);
}

// One case for each entry of SupportedExts. The extension doubles as the test name, so it must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, FormatTest,
    ::testing::Values(FormatCase{"json", "", "jorv <&> \"q\""}, FormatCase{"toml", "", "jorv <&> \"q\""},
                      FormatCase{"yaml", "", "jorv <&> \"q\""}, FormatCase{"yml", "", "jorv <&> \"q\""},
                      FormatCase{"hcl", "", "jorv <&> \"q\""},
                      FormatCase{"properties", "", "jorv <&> \"q\""},
                      FormatCase{"props", "", "jorv <&> \"q\""}, FormatCase{"prop", "", "jorv <&> \"q\""},
                      // A dotenv rewrite names keys as variables: "db.port" becomes DB_PORT.
                      FormatCase{"dotenv", "", "jorv <&> \"q\"", "db_"},
                      FormatCase{"env", "", "jorv <&> \"q\"", "db_"},
                      FormatCase{"ini", "default.", "jorv <&> ;q"}),
    [](const auto& info) { return info.param.ext; });

TEST(SetloreTest, PropertiesReferencesAndContinuations) {
  TempDir dir;
  fs::path file = dir.path() / "config.properties";
  fs::copy_file(testdata() / "fixture.properties", file);
  Setlore s;
  s.SetConfigFile(file.string());
  ASSERT_FALSE(s.ReadInConfig());
  EXPECT_EQ(s.GetString("db.url"), "localhost:3306");

  // The two keys refer to each other, so expansion can never end and the read must fail as a parse
  // error. The store still holds the fixture read before it.
  spit(file, "a = ${b}\nb = ${a}\n");
  Error err = s.ReadInConfig();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is<ConfigParseError>());
  EXPECT_EQ(s.GetString("db.url"), "localhost:3306");  // kept what it held
}

// ---- Precedence, IsSet and write-back ----

TEST(SetloreTest, PrecedenceFlagOverFileOverDefault) {
  TempDir dir;
  fs::path file = dir.path() / ".kuvo_jorv.json";
  spit(file, R"({"TARGETPOOLID": 9, "cachesize": 2048, "kuvohost": "filehost", "extra": "kept", "debug": 1})");

  Setlore s;
  Agent a;
  ASSERT_FALSE(a.start(s, {"--targetPoolID", "42", "--hosts", "x,y", "--cachesize", "4194304"}, file));

  struct Row {
    // Text even for numbers, because the loop reads each key through GetString, which turns the
    // number 42 into "42".
    const char* key;
    std::string want;
    bool isSet;
  };
  for (const Row& r : {Row{"targetPoolID", "42", true},    // flag over file
                       Row{"TargetPoolId", "42", true},    // any letter case
                       Row{"kuvohost", "filehost", true},  // file over default
                       Row{"ratio", "0.25", false},        // default only
                       Row{"cachesize", "4194304", true},
                       Row{"extra", "kept", true},
                       Row{"nothing", "", false}}) {
    EXPECT_EQ(s.GetString(r.key), r.want) << r.key;
    EXPECT_EQ(s.IsSet(r.key), r.isSet) << r.key;
  }
  EXPECT_EQ(s.GetStringSlice("hosts"), (std::vector<std::string>{"x", "y"}));
  EXPECT_FALSE(s.GetBool("debug"));  // a JSON number is not a bool
  EXPECT_EQ(s.GetUint64("cachesize"), 4194304u);
  EXPECT_EQ(s.GetFloat64("ratio"), 0.25);

  ASSERT_FALSE(s.WriteConfig(false));
  // Keys come out sorted and in lower case. The flag's 42 replaces the file's 9, "extra" survives
  // although no flag knows it, and "ratio" is absent because only its default has a value. The
  // int64 flag is written as a number, the uint64 flag as a string.
  EXPECT_EQ(slurp(file), R"({
  "cachesize": "4194304",
  "debug": 1,
  "extra": "kept",
  "hosts": [
    "x",
    "y"
  ],
  "kuvohost": "filehost",
  "targetpoolid": 42
})");
}

TEST(SetloreTest, SecondStartKeepsWhatTheFirstWrote) {
  TempDir dir;
  fs::path file = dir.path() / ".kuvo_jorv.json";
  {
    Setlore s;
    Agent a;
    Error err = a.start(s, {"--targetPoolID", "5", "--debug", "--ratio", "1.5"}, file);
    // A first start has no file yet, so the read fails, but the bound flags still answer and
    // WriteConfig can create the file from them.
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("no such file"), std::string::npos);
    ASSERT_FALSE(s.WriteConfig(false));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The umask can only be read by setting it, so it is zeroed for a moment and restored at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A new file gets 0644 less the umask: 022 leaves 0644, 077 leaves 0600. The 0777 mask drops
    // the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(slurp(file), "{\n  \"debug\": true,\n  \"ratio\": \"1.5\",\n  \"targetpoolid\": 5\n}");
  }
  Setlore s;
  Agent a;
  ASSERT_FALSE(a.start(s, {}, file));
  EXPECT_EQ(s.GetInt("targetPoolID"), 5);
  EXPECT_TRUE(s.GetBool("debug"));
  // The double was written as the string "1.5"; the getter converts it back, so the round trip
  // loses nothing.
  EXPECT_EQ(s.GetFloat64("ratio"), 1.5);
  EXPECT_EQ(s.GetString("kuvohost"), "localhost");
  EXPECT_EQ(s.GetStringSlice("hosts"), (std::vector<std::string>{"localhost"}));
  ASSERT_FALSE(s.WriteConfig(false));
  // Writing again without any flags gives the same bytes, so repeated starts neither drop earlier
  // choices nor let defaults creep in.
  EXPECT_EQ(slurp(file), "{\n  \"debug\": true,\n  \"ratio\": \"1.5\",\n  \"targetpoolid\": 5\n}");
}

TEST(SetloreTest, NullDotsAndShadowing) {
  TempDir dir;
  fs::path file = dir.path() / "c.json";
  spit(file, R"({"kuvohost": null, "a.b": "literal", "a": {"b": "nested", "c": 1}, "s": "plain"})");
  Setlore s;
  Agent a;
  ASSERT_FALSE(a.start(s, {}, file));
  EXPECT_EQ(s.GetString("kuvohost"), "localhost");  // null falls through to the default
  EXPECT_FALSE(s.IsSet("kuvohost"));
  EXPECT_EQ(s.GetString("a.b"), "literal");  // the literal key wins
  EXPECT_EQ(s.GetInt("a.c"), 1);
  EXPECT_FALSE(s.IsSet("s.x"));  // a plain value hides keys below it

  ASSERT_FALSE(s.WriteConfig(false));
  // Writing nests keys by their dots, so the literal "a.b" and the nested one become a single
  // entry holding the value that lookup prefers. The null key has no value and disappears.
  EXPECT_EQ(slurp(file), R"({
  "a": {
    "b": "literal",
    "c": 1
  },
  "s": "plain"
})");
}

TEST(SetloreTest, FlagNameShadowsNestedFileKeys) {
  TempDir dir;
  fs::path file = dir.path() / "c.json";
  // Both spellings of "dup" carry the same value, so the test does not depend on which one
  // survives the folding.
  spit(file, R"({"kuvohost": {"x": 1}, "Dup": 1, "dup": 1, "Nest": {"Inner": {"DEEP": "v"}}})");
  Setlore s;
  Agent a;
  ASSERT_FALSE(a.start(s, {"--kuvohost", "h"}, file));
  EXPECT_FALSE(s.IsSet("kuvohost.x"));  // a bound flag "kuvohost" hides the file's keys below it
  EXPECT_EQ(s.GetString("kuvohost.x"), "");
  auto keys = s.AllKeys();
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "kuvohost.x"), 0);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "dup"), 1);  // letter case folded at every level
  EXPECT_EQ(s.GetString("nest.inner.deep"), "v");
  EXPECT_EQ(s.GetString("kuvohost"), "h");
}

TEST(SetloreTest, AllKeysAndSettingsWithDefaults) {
  TempDir dir;
  fs::path file = dir.path() / "c.json";
  spit(file, R"({"x": {"y": 2}})");
  Setlore s;
  Agent a;
  ASSERT_FALSE(a.start(s, {}, file));
  // Only leaves are listed: "x.y" appears, "x" does not. Bound flags count even when they were not
  // given.
  EXPECT_EQ(s.AllKeys(), (std::vector<std::string>{"cachesize", "debug", "hosts", "kuvohost", "ratio",
                                                   "targetpoolid", "x.y"}));
  Map all = s.AllSettings(true);
  // The value types differ by source: an int64 flag stays an integer, a uint64 flag becomes text,
  // and a JSON number becomes a double, hence 2.0 for "y".
  EXPECT_EQ(all.at("targetpoolid"), Value(int64_t{1}));
  EXPECT_EQ(all.at("debug"), Value(false));
  EXPECT_EQ(all.at("hosts"), Value(List{"localhost"}));
  EXPECT_EQ(all.at("cachesize"), Value("1024"));
  EXPECT_EQ(all.at("x").as_map().at("y"), Value(2.0));
  // No flag was given, so without defaults only the file's "x" is left.
  EXPECT_EQ(s.AllSettings(false).size(), 1u);
}

// ---- Failures ----

TEST(SetloreTest, ReadErrors) {
  TempDir dir;
  struct Case {
    std::string name, content, want;
  };
  const std::string d = dir.path().string();
  for (const auto& c : {
           Case{"missing.json", "", "open " + d + "/missing.json: no such file or directory"},
           Case{"empty.json", "", "While parsing config: "},
           Case{"list.json", "[1, 2]", "While parsing config: "},
           Case{"bad.yaml", "a: [1", "While parsing config: "},
           Case{"bad.toml", "a = ", "While parsing config: "},
           Case{"bad.env", "not a line", "While parsing config: line `not a line` doesn't match format"},
           Case{"bad.hcl", "a = {", "While parsing config: "},
           Case{"bad.ini", "[x\n", "While parsing config: "},
           Case{"noext", "{}", "Unsupported Config Type \"\""},
           Case{"caps.JSON", "{}", "Unsupported Config Type \"JSON\""},
           Case{"x.xml", "<a/>", "Unsupported Config Type \"xml\""},
       }) {
    if (c.name != "missing.json") spit(dir.path() / c.name, c.content);
    Setlore s;
    s.SetConfigFile(d + "/" + c.name);
    Error err = s.ReadInConfig();
    ASSERT_TRUE(err) << c.name;
    // Compares only the beginning, since the parser's own wording may follow the fixed part.
    EXPECT_EQ(err.Message().substr(0, c.want.size()), c.want) << c.name << ": " << err.Message();
    EXPECT_TRUE(s.AllKeys().empty());
  }

  fs::create_directory(dir.path() / "dir.json");
  Setlore s;
  s.SetConfigFile(d + "/dir.json");
  // A directory can be opened for reading and fails only at the read itself, so the message begins
  // with "read" and not "open".
  EXPECT_EQ(s.ReadInConfig().Message(), "read " + d + "/dir.json: is a directory");
}

TEST(SetloreTest, WriteErrorsLeaveTheOldFile) {
  TempDir dir;
  for (auto [name, want] : {std::pair<std::string, std::string>{"noext", "filename: {} requires valid extension"},
                            {"x.", "filename: {} requires valid extension"},
                            {"x.xml", "Unsupported Config Type \"xml\""}}) {
    Setlore s;
    std::string path = (dir.path() / name).string();
    s.SetConfigFile(path);
    auto pos = want.find("{}");
    // The placeholder becomes the full path, known only at run time. The xml row has none and
    // stays as it is.
    if (pos != std::string::npos) want.replace(pos, 2, path);
    EXPECT_EQ(s.WriteConfig(false).Message(), want);
  }

  // An encoding failure must not touch the existing file.
  fs::path file = dir.path() / "c.yaml";
  // YAML can express NaN, JSON and HCL cannot, so a value that was read without trouble fails to
  // encode when the same store is pointed at another type.
  spit(file, "nan: .nan\nkeep: 1\n");
  Setlore s;
  s.SetConfigFile(file.string());
  ASSERT_FALSE(s.ReadInConfig());
  for (auto [name, want] : {std::pair<std::string, std::string>{"c.json", "json: the number NaN has no JSON form"},
                            {"c.hcl", "hcl: the number NaN has no HCL form"}}) {
    fs::path target = dir.path() / name;
    spit(target, "{\"old\": true}");
    s.SetConfigFile(target.string());
    Error err = s.WriteConfig(false);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err.Is<ConfigMarshalError>()) << name;
    EXPECT_EQ(err.Message(), "While marshaling config: " + want);
    EXPECT_EQ(slurp(target), "{\"old\": true}") << name;
  }

  // Nor may a file system that has no room left or refuses writes, which
  // holds for root too: a tiny one of the test's own (the tests run as root).
  // No temporary file is left behind either.
  fs::path small = dir.path() / "small";
  fs::create_directory(small);
  // The 64 KiB value read below cannot fit into 16 KiB, which brings about ENOSPC without filling
  // a real disk.
  ASSERT_EQ(::mount("jorv-setlore-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k"), 0)
      << "mounting a tmpfs needs root: " << std::strerror(errno);
  // Declared after dir, so it is destroyed first, also when an ASSERT returns early. Otherwise
  // TempDir would try to delete a directory that is still a mount point. MNT_DETACH unmounts even
  // if something there is still in use.
  struct Unmount {
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    std::string path;
  } unmount{small.string()};
  spit(small / "c.json", "{}");
  fs::path big = dir.path() / "big.json";
  spit(big, "{\"big\": \"" + std::string(64 * 1024, 'x') + "\"}");
  Setlore t;
  t.SetConfigFile(big.string());
  ASSERT_FALSE(t.ReadInConfig());
  // Only the target changes; the large settings stay loaded and are what the next write tries to
  // store.
  t.SetConfigFile((small / "c.json").string());
  struct Case {
    const char* name;
    unsigned long remount;  // mount flags before the write
    int want;
  } cases[] = {{"full", 0, ENOSPC}, {"read-only", MS_REMOUNT | MS_RDONLY, EROFS}};
  for (const auto& c : cases) {
    if (c.remount) {
      ASSERT_EQ(::mount("jorv-setlore-test", small.c_str(), "tmpfs", c.remount, nullptr), 0) << std::strerror(errno);
    }
    Error werr = t.WriteConfig(false);
    ASSERT_TRUE(werr) << c.name;
    const auto* pe = werr.As<PathError>();
    ASSERT_NE(pe, nullptr) << c.name << ": " << werr.Message();
    EXPECT_EQ(pe->Errno(), c.want) << c.name << ": " << werr.Message();
    EXPECT_EQ(slurp(small / "c.json"), "{}") << c.name;
    // Exactly one entry, c.json itself, shows that no temporary file remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1) << c.name;
  }
  EXPECT_EQ(t.GetString("big").size(), 64u * 1024);  // the failed writes keep the settings
}

TEST(SetloreTest, WriteThroughSymlinkKeepsModeAndLink) {
  TempDir dir;
  fs::path real = dir.path() / "real.json", link = dir.path() / "link.json";
  spit(real, "{\"a\": 1}");
  // 0600 differs from the 0644 given to new files, so the last check can tell a kept mode from a
  // default one.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, link);
  Setlore s;
  s.SetConfigFile(link.string());
  ASSERT_FALSE(s.ReadInConfig());
  ASSERT_FALSE(s.WriteConfig(false));
  // Renaming a new file onto the link's own path would turn the link into a plain file; the write
  // has to reach the file it points to.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(real), "{\n  \"a\": 1\n}");
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SetloreTest, BindFlagValueNil) {
  Setlore s;
  // The message keeps the caller's spelling "Key", not the lower-case form, and the rejected
  // binding leaves no key behind.
  EXPECT_EQ(s.BindFlagValue("Key", nullptr).Message(), "flag for \"Key\" is nil");
  EXPECT_TRUE(s.AllKeys().empty());
}

// ---- Search paths and unsigned getters ----

TEST(SetloreTest, AbsPathifyAndAddConfigPath) {
  const char* oldHome = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer from getenv. After this, oldHome only tells
  // whether HOME was set.
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/jorv", 1);
  ::setenv("JORV_CFG_DIR", "/etc/jorv", 1);
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string in, want;
  };
  // Expansion comes before cleaning: "$JORV_CFG_DIR/a/../b/" becomes "/etc/jorv/a/../b/" and then
  // "/etc/jorv/b". A ".." at the root stays at the root.
  for (const auto& c : {Case{"$HOME/conf", "/home/jorv/conf"}, Case{"$JORV_CFG_DIR/a/../b/", "/etc/jorv/b"},
                        Case{"$JORV_CFG_DIR", "/etc/jorv"}, Case{"//x/./y//", "/x/y"},
                        Case{"rel/dir", cwd + "/rel/dir"}, Case{"/..", "/"}})
    EXPECT_EQ(absPathify(c.in), c.want) << c.in;

  TempDir dir;
  Setlore s;
  s.AddConfigPath("");
  s.AddConfigPath(dir.path().string() + "/");
  s.AddConfigPath(dir.path().string());
  s.AddConfigPath("/nonexistent/jorv");
  Error err = s.ReadInConfig();
  ASSERT_TRUE(err);
  // Four calls leave two entries: the empty path is ignored, and the directory with a trailing
  // slash equals the one without it once cleaned. A directory that does not exist is still listed.
  EXPECT_EQ(err.Message(), "Config File \"config\" Not Found in \"[" + dir.path().string() + " /nonexistent/jorv]\"");

  // The search takes the first type in list order; directories are skipped.
  fs::create_directory(dir.path() / "config.json");
  spit(dir.path() / "config.yaml", "pod:\n  kuvo_port: 3338\n");
  spit(dir.path() / "config.ini", "[pod]\nkuvo_port = 1\n");
  ASSERT_FALSE(s.ReadInConfig());
  // config.json is a directory and is passed over, and yaml precedes ini, so the port is 3338 and
  // not 1. The earlier failed search does not stop this one.
  EXPECT_EQ(s.GetUint32("pod.kuvo_port"), 3338u);
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
}

TEST(SetloreTest, UnsignedGetters) {
  TempDir dir;
  fs::path file = dir.path() / "c.json";
  spit(file, R"({"n": 3338, "hex": "0x10", "neg": -1, "wrap": 4294967301, "frac": 2.9, "t": true,
                 "bin": "0b101", "oct": "017", "bad": "12abc", "list": [1]})");
  Setlore s;
  s.SetConfigFile(file.string());
  ASSERT_FALSE(s.ReadInConfig());
  struct Case {
    const char* key;
    uint64_t u64;
    uint32_t u32;
  };
  // Text follows its prefix: "0x10" is 16, "0b101" is 5, "017" is octal 15, while "12abc" gives 0
  // and not 12. Negative numbers read as 0 and 2.9 is cut to 2. 4294967301 is 2^32 + 5, so the
  // 32-bit getter keeps 5.
  for (const auto& c : {Case{"n", 3338, 3338}, Case{"hex", 16, 16}, Case{"neg", 0, 0},
                        Case{"wrap", 4294967301u, 5}, Case{"frac", 2, 2}, Case{"t", 1, 1},
                        Case{"bin", 5, 5}, Case{"oct", 15, 15}, Case{"bad", 0, 0}, Case{"list", 0, 0},
                        Case{"absent", 0, 0}}) {
    EXPECT_EQ(s.GetUint(c.key), c.u64) << c.key;
    EXPECT_EQ(s.GetUint32(c.key), c.u32) << c.key;
  }
}

}  // namespace
}  // namespace jorv::configstore
