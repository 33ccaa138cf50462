#include "security/sec/pem.h"

#include "security/sec/base64.h"

namespace jorv::sec {

namespace {
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r") == std::string_view::npos;
}
}  // namespace

std::string PEMEncode(std::string_view type, std::string_view bytes) {
  std::string out;
  out.append(kBegin).append(type).append(kDashes).append("\n");
  std::string b64 = Base64Encode(bytes);
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).append("\n");
  out.append(kEnd).append(type).append(kDashes).append("\n");
  return out;
}

std::optional<PEMDecoded> PEMDecode(std::string_view data) {
  size_t pos = 0;
  for (;;) {
    size_t b = data.find(kBegin, pos);
    if (b == std::string_view::npos) return std::nullopt;
    pos = b + kBegin.size();
    if (b != 0 && data[b - 1] != '\n') continue;  // must start a line
    size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view typeLine = data.substr(pos, eol - pos);
    if (!typeLine.empty() && typeLine.back() == '\r') typeLine.remove_suffix(1);
    if (typeLine.size() < kDashes.size() || typeLine.substr(typeLine.size() - kDashes.size()) != kDashes)
      continue;
    std::string type(typeLine.substr(0, typeLine.size() - kDashes.size()));
    std::string endLine = std::string("\n").append(kEnd).append(type).append(kDashes);
    size_t bodyStart = eol + 1;
    size_t e = data.find(endLine, eol);
    if (e == std::string_view::npos) continue;
    std::string_view body = data.substr(bodyStart, e + 1 > bodyStart ? e + 1 - bodyStart : 0);
    if (body.find(':') != std::string_view::npos) continue;  // headers are not ours
    auto decoded = Base64Decode(body);
    if (!decoded.ok()) continue;
    size_t after = e + endLine.size();
    std::string_view rest = data.substr(after);
    size_t nl = rest.find('\n');
    std::string_view tail = rest.substr(0, nl);
    if (!OnlySpace(tail)) continue;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return PEMDecoded{PEMBlock{std::move(type), std::move(decoded.value())}, rest};
  }
}

}  // namespace jorv::sec
