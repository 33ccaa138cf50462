/*
 * Pins how a function signature as the compiler spells it, and a source path, are cut down for log
 * records. A table of fixed signatures goes through both name functions, live source_location text
 * follows, and the last test covers the path shortener.
 */
#include "common/logs/funcname.h"

#include <source_location>

#include <gtest/gtest.h>

namespace jorv::logs {
namespace {

TEST(FunctionNames, FromSignatures) {
  struct Case {
    const char* signature;
    const char* qualified;
    const char* shortName;
  };
  // The spaced "> >" and "[with T = int]" are GCC spellings. Angle brackets must be dropped as
  // template arguments yet kept in operator< and <lambda(int)>.
  const Case cases[] = {
      {"void f()", "f", "f"},
      {"int jorv::a::B::C(int) const", "jorv::a::B::C", "C"},
      {"jorv::errors::Error jorv::api::Session::SignOn(const jorv::sync::Context&, int)",
       "jorv::api::Session::SignOn", "SignOn"},
      {"T jorv::Get(int) [with T = int]", "jorv::Get", "Get"},
      {"std::vector<int, std::allocator<int> > jorv::Make<std::vector<int> >(int)", "jorv::Make",
       "Make"},
      {"jorv::X::Foo()::<lambda(int)>", "jorv::X::Foo()::<lambda(int)>", "<lambda(int)>"},
      {"bool jorv::A::operator<(const jorv::A&) const", "jorv::A::operator<", "operator<"},
      {"void jorv::A::operator()(int)", "jorv::A::operator()", "operator()"},
      {"main", "main", "main"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QualifiedFunctionName(c.signature), c.qualified) << c.signature;
    EXPECT_EQ(ShortFunctionName(c.signature), c.shortName) << c.signature;
  }
}

struct Widget {
  // current() is evaluated inside this body, so it describes Name and not the test calling it.
  std::string Name() const { return ShortFunctionName(std::source_location::current().function_name()); }
};

TEST(FunctionNames, FromTheCompiler) {
  EXPECT_EQ(Widget().Name(), "Name");
  EXPECT_EQ(QualifiedFunctionName(std::source_location::current().function_name()),
            "jorv::logs::{anonymous}::FunctionNames_FromTheCompiler_Test::TestBody");
}

TEST(FunctionNames, ShortCallerPath) {
  EXPECT_EQ(ShortCallerPath("/work/main/common/logs/logs.cpp"), "logs/logs.cpp");
  EXPECT_EQ(ShortCallerPath("logs/logs.cpp"), "logs/logs.cpp");
  EXPECT_EQ(ShortCallerPath("logs.cpp"), "logs.cpp");
  // With no directory name before the slash, the path stays whole.
  EXPECT_EQ(ShortCallerPath("/logs.cpp"), "/logs.cpp");
}

}  // namespace
}  // namespace jorv::logs
