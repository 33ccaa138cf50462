// The context key under which a request identifier travels to the protocol
// client. The client only reads it (log field "requestID", session-pool
// bookkeeping); a context without it is the normal case.
#pragma once

#include <string>
#include <string_view>

#include "common/sync/context.h"

namespace jorv::api::pctx {

// The text type of the protocol client's context keys; a distinct type so a
// key of ours is never mistaken for some other text.
struct StrivelContextKey {
  std::string_view text;
  // The key as stored in a jorv::Context.
  std::string Key() const { return std::string(text); }
};

inline constexpr StrivelContextKey StrivelRequestID{"StrivelRequestID"};

// The request identifier `ctx` carries under StrivelRequestID, or "" when it
// carries none. A value that is not a text (std::string) counts as none.
std::string RequestID(const Context& ctx);

}  // namespace jorv::api::pctx
