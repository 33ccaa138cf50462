/*
 * Formats a source location for log lines and errors, leaving the shortening of function names to
 * the logs helper.
 */
#include "api/pctx/whereami.h"

#include <fmt/format.h>

#include "common/logs/funcname.h"

namespace jorv::api::pctx {

std::string ShortFunctionName(std::string_view signature) {
  return logs::ShortFunctionName(signature);
}

std::string WhereAmI(Loc loc) {
  std::string_view file = loc.file_name();
  // "api/policy.cpp" becomes "policy.cpp"; a path without a slash is kept whole.
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  return fmt::format("{} {}:{}", file, logs::ShortFunctionName(loc.function_name()), loc.line());
}

}  // namespace jorv::api::pctx
