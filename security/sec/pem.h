// PEM blocks (RFC 7468): one label, standard Base64 body in 64-character
// lines, no headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jorv::sec {

struct PEMBlock {
  std::string type;   // the label, e.g. "CERTIFICATE"
  std::string bytes;  // the decoded body
};

// "-----BEGIN <type>-----\n", the body, "-----END <type>-----\n".
std::string PEMEncode(std::string_view type, std::string_view bytes);

// The first block of data and what follows its end line (the end line's own
// line break is consumed). Text before the begin line is skipped. Nothing when
// data holds no well-formed block.
struct PEMDecoded {
  PEMBlock block;
  std::string_view rest;
};
std::optional<PEMDecoded> PEMDecode(std::string_view data);

}  // namespace jorv::sec
