/*
 * Checks the error values from the outside: the HTTP status for each code, how a code is found
 * through nested errors, the text of each rendering, and how captured addresses become names.
 * Tests that compare full function names rely on real call frames, so where a test or helper is
 * declared is part of what it checks. The last test goes through the process logger and reads the
 * resulting file back.
 */
#include "common/errors/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logs/logtest.h"

namespace jorv::errors {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An absent error gives 200, while a present one without a code gives 500. The rows cover both
// sides of each boundary: 11 gives 503, 12 to 16 give 201, 17 gives 406 and 24 is back at 500.
// Negative and large codes also end at 500.
TEST(TranslateCodeToHTTPStatus, Table) {
  EXPECT_EQ(TranslateCodeToHTTPStatus(Error()), 200);
  EXPECT_EQ(TranslateCodeToHTTPStatus(New("no code")), 500);
  const std::pair<int64_t, int> cases[] = {
      {0, 200},   {1, 500},   {2, 500},   {3, 500},    {4, 400},   {5, 500},   {6, 404},
      {7, 404},   {8, 404},   {9, 404},   {10, 404},   {11, 503},  {12, 201},  {13, 201},
      {14, 201},  {15, 201},  {16, 201},  {17, 406},   {18, 406},  {19, 406},  {20, 406},
      {21, 406},  {22, 406},  {23, 406},  {24, 500},   {25, 500},  {-1000, 500}, {26, 500},
      {-1, 500},  {1000, 500},
  };
  // All rows share one assertion, so the streamed code is what identifies a failing row.
  for (auto [code, status] : cases) {
    EXPECT_EQ(TranslateCodeToHTTPStatus(WithCode(New("x"), code, false)), status) << code;
  }
}

// An outside kind that hides what it holds: it offers neither capability.
class Opaque final : public ErrorBase {
 public:
  // The inner error is moved in and shows only through Message. Unwrap is not overridden here, so
  // a search along the causes ends at this kind.
  explicit Opaque(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return "opaque: " + inner_.Message(); }

 private:
  Error inner_;
};

TEST(Code, WalksCausesAndStopsAtOpaqueKinds) {
  EXPECT_EQ(Code(Error()), GRC_NO_CODE_FOUND);
  EXPECT_EQ(Code(New("x")), GRC_NO_CODE_FOUND);
  // Wrap has no code of its own, so the search must go through it to reach 8.
  EXPECT_EQ(Code(Wrap(WithCode(New("x"), 8, false), "outer")), 8);
  EXPECT_EQ(Code(WithMessage(WithCode(New("x"), 9, false), "m")), 9);
  // The first code along the chain wins.
  EXPECT_EQ(Code(WithCode(WithCode(New("x"), 3, false), 14, false)), 14);
  // Code 8 is present inside but must not be found. Wrapping the opaque error again does not help,
  // as the walk passes the wrapper and then stops.
  Error hidden = Error::Make<Opaque>(WithCode(New("x"), 8, false));
  EXPECT_EQ(Code(hidden), GRC_NO_CODE_FOUND);
  EXPECT_EQ(Code(Wrap(hidden, "outer")), GRC_NO_CODE_FOUND);
  Error inner = New("x");
  Error wrapped = WithMessage(inner, "m");
  // Compares addresses, not texts: the wrapper must refer to the very object held by inner, and a
  // copied cause would fail here.
  EXPECT_EQ(wrapped.get()->Unwrap()->get(), inner.get());
  EXPECT_EQ(inner.get()->Unwrap(), nullptr);
}

// Callers can pass a result through these functions without testing it first, because no error in
// means no error out, even when a code is given.
TEST(Constructors, AbsentStaysAbsent) {
  EXPECT_FALSE(Wrap(Error(), "m"));
  EXPECT_FALSE(WithCode(Error(), 5, false));
  EXPECT_FALSE(WithMessage(Error(), "m"));
  Error e = Errorf("value {} of {}", 3, "x");
  EXPECT_EQ(e.Message(), "value 3 of x");
}


TEST(Renderings, FormatVerbs) {
  Error e = WithCode(Wrap(New("inner"), "outer"), 6, false);
  EXPECT_EQ(fmt::format("{}", e), "outer: inner");
  EXPECT_EQ(fmt::format("{:s}", e), "outer: inner");
  EXPECT_EQ(fmt::format("{:v}", e), "outer: inner");
  EXPECT_EQ(fmt::format("{:+v}", e), e.Verbose());
  EXPECT_EQ(fmt::format("{:+}", e), e.Verbose());
  EXPECT_EQ(fmt::format("{:q}", e), "\"outer: inner\"");
  EXPECT_EQ(fmt::format("[{:x}]", e), "[]");  // other verbs write nothing
  // The code shows only in the verbose text; the plain renderings above give no hint of it.
  EXPECT_THAT(e.Verbose(), EndsWith(", agent code: 6"));
  EXPECT_EQ(fmt::format("{}", Error()), "");
}

TEST(QuoteText, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"\xff", R"("\xff")"},                // invalid UTF-8 byte
      {"\xc2\x85", R"("\u0085")"},          // C1 control
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QuoteText(in), want) << in;
}

TEST(Frames, Funcname) {
  // The first row shows why the slash cut comes before the dot cut: the dot in github.com is gone
  // by then, and the first dot left is the one after pkg. Later dots stay in the result.
  const std::pair<std::string, std::string> cases[] = {
      {"github.com/org/repo/pkg.(*Session).SignOn", "(*Session).SignOn"},
      {"pkg.Func", "Func"},
      {"main", "main"},
      {"a/b/c", "c"},
      {"jorv::errors::New", "jorv::errors::New"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(funcname(in), want) << in;
}

TEST(Frames, BaseName) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b/c.cpp", "c.cpp"}, {"a/b/", "b"}, {"x", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(Frames, UnknownAddress) {
  // Address 0 ends the constructor before any lookup, so these are the default members seen
  // through each verb.
  Frame f(0);
  EXPECT_EQ(f.name(), "unknown");
  EXPECT_EQ(f.file(), "unknown");
  EXPECT_EQ(f.line(), 0);
  EXPECT_EQ(f.MarshalText(), "unknown");
  EXPECT_EQ(fmt::format("{:s}", f), "unknown");
  EXPECT_EQ(fmt::format("{:+s}", f), "unknown\n\tunknown");
  EXPECT_EQ(fmt::format("{:d}", f), "0");
  EXPECT_EQ(fmt::format("{:n}", f), "unknown");
  EXPECT_EQ(fmt::format("{:v}", f), "unknown:0");
  EXPECT_EQ(fmt::format("{:+v}", f), "unknown\n\tunknown:0");
  EXPECT_EQ(fmt::format("{:x}", f), "");
}


}  // namespace

// Outside the anonymous namespace: these need names in the dynamic symbol table.
TEST(Renderings, PlainVerboseQuoted) {
  Error base = New("m");
  EXPECT_EQ(base.Message(), "m");
  EXPECT_THAT(base.Verbose(), StartsWith("m\n"));
  // The first frame is the place where New was called.
  EXPECT_THAT(base.Verbose(), HasSubstr("Renderings_PlainVerboseQuoted_Test::TestBody\n\t"));

  Error coded = WithCode(base, 3, false);
  EXPECT_EQ(coded.Message(), "m");
  EXPECT_EQ(coded.Verbose(), base.Verbose() + ", agent code: 3");

  Error wrapped = Wrap(base, "outer");
  EXPECT_EQ(wrapped.Message(), "outer: m");
  // Wrap writes more after the verbose text of its cause, so only a prefix can be compared.
  // WithMessage below adds nothing after it, which allows an exact match.
  EXPECT_THAT(wrapped.Verbose(), StartsWith("outer: " + base.Verbose() + "\n"));
  EXPECT_GT(wrapped.Verbose().size(), ("outer: " + base.Verbose()).size());

  Error msg = WithMessage(base, "ctx");
  EXPECT_EQ(msg.Message(), "ctx: m");
  EXPECT_EQ(msg.Verbose(), "ctx: " + base.Verbose());

  Error odd = New("say \"hi\"\n\\");
  EXPECT_EQ(odd.Quoted(), R"("say \"hi\"\n\\")");
  // WithMessage passes the text on raw, even in Quoted, whereas Wrap quotes the joined text as a
  // whole.
  EXPECT_EQ(WithMessage(odd, "m").Quoted(), "m: say \"hi\"\n\\");  // not quoted
  EXPECT_EQ(WithCode(odd, 2, false).Quoted(), odd.Quoted());
  EXPECT_EQ(Wrap(odd, "w").Quoted(), R"("w: say \"hi\"\n\\")");
}

TEST(Frames, ResolvedAndStackTrace) {
  Error e = New("x");
  const auto* hs = e.As<HasStack>();
  ASSERT_NE(hs, nullptr);
  StackTrace st = hs->StackTrace();
  // Two frames are needed below, where st.begin() + 2 would otherwise run past the end.
  ASSERT_GE(st.size(), 2u);
  const Frame& top = st[0];
  EXPECT_EQ(top.name(), "jorv::errors::Frames_ResolvedAndStackTrace_Test::TestBody");
  EXPECT_NE(top.file(), "unknown");
  EXPECT_EQ(top.MarshalText(), top.name() + " " + top.file() + ":0");
  EXPECT_EQ(fmt::format("{:+v}", top), top.name() + "\n\t" + top.file() + ":0");
  EXPECT_EQ(fmt::format("{:s}", top), BaseName(top.file()));

  StackTrace two(st.begin(), st.begin() + 2);
  EXPECT_EQ(fmt::format("{:s}", two), "[" + two[0].Format('s') + " " + two[1].Format('s') + "]");
  EXPECT_EQ(fmt::format("{}", two), "[" + two[0].Format('v') + " " + two[1].Format('v') + "]");
  EXPECT_EQ(fmt::format("{:+v}", two),
            "\n" + two[0].Format('v', true) + "\n" + two[1].Format('v', true));
  EXPECT_EQ(FormatStack(hs->RawStack(), 's', false), "");
  EXPECT_EQ(FormatStack(hs->RawStack(), 'v', true), FormatStackTrace(st, 'v', true));
}


// Each level must leave its own return address, so inlining or a tail call would shorten the
// stack. It stands outside the anonymous namespace so that its demangled name has no extra
// qualifier.
[[gnu::noinline]] Error RecurseThenFail(int depth) {
  if (depth == 0) return New("deep");
  Error e = RecurseThenFail(depth - 1);
  asm volatile("" ::: "memory");  // keeps the call out of tail position
  return e;
}

namespace {

// Internal linkage keeps this function out of the dynamic symbol table, so its name can only come
// from the module's .symtab.
[[gnu::noinline]] Error LocalFailure() {
  Error e = New("local");
  asm volatile("" ::: "memory");
  return e;
}

TEST(Frames, FileLocalFunctionsResolve) {
  Error e = LocalFailure();
  StackTrace st = e.As<HasStack>()->StackTrace();
  ASSERT_GE(st.size(), 2u);
  EXPECT_EQ(st[0].name(), "jorv::errors::(anonymous namespace)::LocalFailure");
  EXPECT_EQ(st[1].name(), "jorv::errors::(anonymous namespace)::Frames_FileLocalFunctionsResolve_Test::TestBody");
  // The file of a frame is the module, so this expects the test executable to be named
  // common_errors_test.
  EXPECT_EQ(BaseName(st[0].file()), "common_errors_test");
  EXPECT_EQ(fmt::format("{:n}", st[0]), st[0].name());  // no "." in C++ names
}

TEST(Stack, KeepsInnermost32Frames) {
  // Depths 50 down to 0 make 51 nested calls, more than the 32 kept. If the outermost frames were
  // kept instead, TestBody and its callers would appear among the names.
  Error e = RecurseThenFail(50);
  const Stack& st = e.As<HasStack>()->RawStack();
  ASSERT_EQ(st.size(), 32u);
  for (uintptr_t a : st) EXPECT_EQ(Frame(a).name(), "jorv::errors::RecurseThenFail");
}

TEST(WithCode, LogsWarningThenErrorWithCallerOfWithCode) {
  logs::testing::TempDir dir;
  std::string file = logs::testing::SetupFileLogger(dir.path());
  SetLogger();
  ASSERT_FALSE(WithCode(Error(), 5, true));
  // The file must still be empty here, so that both lines counted below come from the single call
  // that follows.
  EXPECT_EQ(logs::testing::ReadFile(file), "");  // nothing for no error

  // __LINE__ has to stay on the same source line as the call, because the logged caller is
  // compared with it.
  Error e = WithCode(New("m"), 5, true); int line = __LINE__;
  EXPECT_EQ(Code(e), 5);
  std::string out = logs::testing::ReadFile(file);
  std::string caller = fmt::format("errors/errors_test.cpp:{}", line);
  std::vector<std::string> lines = logs::testing::Lines(out);
  // Stops the test before the loop indexes lines that do not exist.
  ASSERT_EQ(lines.size(), 2u) << out;
  const char* levels[] = {"\tWARN\t", "\tERROR\t"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(lines[i], HasSubstr(levels[i]));
    // Empty message, then the two fields.
    EXPECT_THAT(lines[i], HasSubstr("\t" + caller + "\t"));
    // The log holds JSON, so the newline after "m" in the verbose text appears as a backslash and
    // an n.
    EXPECT_THAT(lines[i], HasSubstr("TestBody\t\t{\"error\": \"m\", \"errorVerbose\": \"m\\n"));
    EXPECT_THAT(lines[i], EndsWith(", \"grc code\": 5}"));
  }
}

}  // namespace
}  // namespace jorv::errors
