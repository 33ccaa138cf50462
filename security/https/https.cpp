/*
 * Turns the agents' HTTPS settings into the option structs that http::Client and http::Server are
 * built from; a refused setting comes back as an error, and no socket is opened here.
 */
#include "security/https/https.h"

#include <charconv>

namespace jorv::https {

Result<http::ClientOptions> ClientOptions(const sec::AgentHTTPClient& config) {
  if (config.keepAlive) return errors::New("https client: kept-alive connections are not supported");
  http::ClientOptions o;
  o.tls = config.tls;
  o.namePeer = [](SSL* ssl, std::string_view host) { return sec::SetPeerHost(ssl, host); };
  o.timeout = config.requestTimeout;
  return o;
}

Result<http::ServerOptions> ServerOptions(const sec::AgentHTTPServer& config) {
  std::string_view a = config.address;
  // The last colon splits, because a bracketed IPv6 host has its own: "[::1]:8" gives "[::1]" and
  // "8".
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return errors::Errorf("listen address {}: no port", config.address);
  std::string_view host = a.substr(0, colon), portText = a.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit without an error, so "3x" is refused only by the end
  // check. The range check must precede the cast, which would cut 70000 to 4464.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return errors::Errorf("listen address {}: bad port", config.address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  http::ServerOptions o;
  o.port = static_cast<uint16_t>(port);
  o.tls = config.tls;
  o.readTimeout = config.readTimeout;
  o.writeTimeout = config.writeTimeout;
  if (host == "localhost") {
    o.addresses = {"127.0.0.1", "::1"};
  } else if (host.empty()) {
    o.addresses = {"0.0.0.0", "::"};
  } else if (host.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos) {
    o.addresses = {std::string(host)};
  } else {
    return errors::Errorf("listen address {}: only localhost or an IP address", config.address);
  }
  return o;
}

}  // namespace jorv::https
