// The number rules of the REST API's form values and path variables.
//
//   decimal            optional sign and decimal digits, signed 64-bit
//   prefixed unsigned  decimal, "0x" hexadecimal, "0o" or a leading "0"
//                      octal, "0b" binary, "_" between digits; no sign
//   prefixed signed    the same with an optional sign
//
// Each fails on text that is not such a number and on a number outside the
// width; a handler answers either with 400 (IDParam) unless its own reply
// for the parameter is defined, rather than going on with 0 or a limit.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http/response.h"

namespace jorv::mountagent::api {

Result<int64_t> ParseDecimal(std::string_view text);
// bits: 8, 16, 32 or 64.
Result<uint64_t> ParsePrefixedUnsigned(std::string_view text, int bits);
Result<int64_t> ParsePrefixedSigned(std::string_view text, int bits);

// An id (prefixed unsigned of `bits`) named `name`; when it does not parse,
// writes 400 with the parse error's text and gives none.
std::optional<uint64_t> IDParam(http::Response& w, std::string_view name, std::string_view text, int bits = 64);

}  // namespace jorv::mountagent::api
