// Standard Base64 (RFC 4648, alphabet "+/"), padded and unpadded forms.
//
// Characters outside the alphabet or wrong padding fail with "illegal base64 data at input byte N".
// Line breaks ("\r", "\n") are skipped while decoding.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::sec {

std::string Base64Encode(std::string_view data, bool pad = true);
Result<std::string> Base64Decode(std::string_view text, bool pad = true);

}  // namespace jorv::sec
