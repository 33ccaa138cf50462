// Function names from compiler-given signatures (std::source_location's
// function_name()), for the caller parts of log records.
#pragma once

#include <string>
#include <string_view>

namespace jorv::logs {

// The scope-qualified name without return type, parameters, qualifiers and
// template arguments: "int jorv::a::B::C(int) const" gives "jorv::a::B::C".
std::string QualifiedFunctionName(std::string_view signature);

// The last part of the qualified name: "C" for the example above; lambdas
// keep their compiler text ("<lambda(int)>"), operators their symbol.
std::string ShortFunctionName(std::string_view signature);

// The last directory and the file name of a source path: "dir/file.cpp".
std::string_view ShortCallerPath(std::string_view path);

}  // namespace jorv::logs
