/*
 * Fetches the request identifier from a context; the pointer form of any_cast yields null on
 * another type instead of throwing.
 */
#include "api/pctx/pctx.h"

#include <any>

namespace jorv::api::pctx {

std::string RequestID(const Context& ctx) {
  std::any v = ctx.Value(StrivelRequestID.Key());
  if (auto* s = std::any_cast<std::string>(&v)) return *s;
  return std::string();
}

}  // namespace jorv::api::pctx
