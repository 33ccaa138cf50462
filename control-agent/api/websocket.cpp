/*
 * Decides whether an HTTP request may become a websocket and, if so, takes its connection from the
 * HTTP server and writes the 101 reply by hand. UpgradeWebsocket runs its checks in a fixed order,
 * and the first that fails answers through the response writer, which is possible only while the
 * connection has not been taken over. The helpers above it pick apart header values as views into
 * the request's own strings, without copying. Frames are built separately as plain strings, for
 * the owner of the connection to write.
 */
#include "control-agent/api/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "control-agent/api/handlers_internal.h"
#include "security/sec/base64.h"

namespace jorv::controlagent::api {

namespace {

using internal::EqualFold;

constexpr std::string_view kWebsocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated token of any field called name equals token.
bool HasToken(const http::Headers& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h.Items()) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // On the last token comma is npos and substr takes the whole remainder. For "keep-alive,
      // Upgrade" the first round compares "keep-alive", the second "Upgrade" with its leading
      // space trimmed.
      if (EqualFold(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The host (with port) of an origin such as "https://agent:3337".
std::string_view OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  // An origin without a scheme, such as "null", yields an empty host, which can equal only an
  // empty or absent Host.
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  return at == std::string_view::npos ? rest : rest.substr(at + 1);
}

bool SameOrigin(const http::Request& r) {
  // Clients other than browsers commonly send no Origin, so its absence is accepted.
  if (!r.headers.Has("Origin")) return true;
  return EqualFold(OriginHost(r.headers.Get("Origin")), r.headers.Get("Host"));
}

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  auto raw = sec::Base64Decode(key);
  return raw.ok() && raw->size() == 16;
}

Error Refuse(http::Response& w, int status, std::string_view statusText, std::string reason) {
  // The headers must be set before WriteHeader, which fixes them. The client sees only the status
  // text; the reason goes to the caller.
  w.Header().Set("Sec-Websocket-Version", "13");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(statusText);
  return errors::New("websocket: " + reason);
}

}  // namespace

std::string WebsocketAccept(std::string_view key) {
  // The hash covers the key as sent, in base64, not its 16 decoded bytes. The 20 bytes of SHA-1
  // become 28 characters.
  std::string text = std::string(key) + std::string(kWebsocketGUID);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  return sec::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::string WebsocketTextFrame(std::string_view payload) {
  std::string f;
  // Ten bytes is the longest header: type, length marker and an 8-byte length.
  f.reserve(payload.size() + 10);
  f += static_cast<char>(0x81);  // final fragment, text
  const uint64_t n = payload.size();
  // The length takes the shortest form, high byte first: 125 is one byte, 300 is 126 followed by
  // 0x01 0x2C, and 65536 is 127 followed by eight bytes.
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((n >> shift) & 0xFF);
  }
  f += payload;
  return f;
}

Result<std::shared_ptr<http::TakenConnection>> UpgradeWebsocket(http::Request& r, http::Response& w) {
  if (!HasToken(r.headers, "Connection", "upgrade"))
    return Refuse(w, 400, "Bad Request", "the client is not using the websocket protocol: no \"upgrade\" in Connection");
  if (!HasToken(r.headers, "Upgrade", "websocket"))
    return Refuse(w, 400, "Bad Request", "the client is not using the websocket protocol: no \"websocket\" in Upgrade");
  if (r.method != "GET") return Refuse(w, 405, "Method Not Allowed", "the request method is not GET");
  if (!HasToken(r.headers, "Sec-Websocket-Version", "13"))
    return Refuse(w, 400, "Bad Request", "unsupported version: 13 not found in Sec-Websocket-Version");
  if (!SameOrigin(r)) return Refuse(w, 403, "Forbidden", "request origin not allowed");
  const std::string key = r.headers.Get("Sec-Websocket-Key");
  if (!ValidKey(key)) return Refuse(w, 400, "Bad Request", "not a websocket handshake: Sec-WebSocket-Key is invalid");

  // Done only after all checks, since Refuse needs w to answer. From here on the reply goes over
  // con.
  auto con = w.TakeOver();
  if (!con) return errors::New("websocket: the connection cannot be taken over");
  Error err = con->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + WebsocketAccept(key) + "\r\n\r\n");
  if (err) {
    // The caller gets no connection on failure, so it is closed here.
    con->Close();
    return err;
  }
  return con;
}

}  // namespace jorv::controlagent::api
