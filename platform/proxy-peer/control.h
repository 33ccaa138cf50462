// The proxy peer's control interface: HTTP with JSON bodies on loopback
// only (it scripts replies and swaps certificates). Meant for curl and for
// tests that run the peer as a process:
//
//   GET    /status        {"pod_status", "version", "log_path", "port", "running"}
//   PUT    /status        {"pod_status"?, "version"?, "log_path"?}
//   POST   /init          back to "init" (as a restarted proxy)
//   POST   /stop          stop serving the proxy port
//   POST   /start         serve it again, on the same port
//   PUT    /certificate   {"cert", "key", "key_password"?}: offered from the next handshake
//   GET    /model         pools, volumes, shares, sync time (passwords masked)
//   GET    /replies       the scripted replies
//   POST   /replies       {"method", "route", "status"?, "body"?, "raw_body"?, "delay_ms"?, "drop"?,
//                          "pass_through"?, "count"?}; answers {"id"}
//   DELETE /replies       forget them
//   GET    /requests      the request log (passwords masked)
//   DELETE /requests      forget it
//
// Errors are {"error": text} with 400 or 404.
//
// Thread safety: Start/Stop by the owner.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/errors/errors.h"

namespace jorv::platform::proxypeer {

class ProxyPeer;

struct ControlReply {
  unsigned status = 200;
  nlohmann::json body;
};

// One control request against peer (what the HTTP interface runs).
ControlReply HandleControl(ProxyPeer& peer, const std::string& method, const std::string& target,
                           const std::string& body);

class PeerControl {
 public:
  // peer must outlive this.
  explicit PeerControl(ProxyPeer& peer);
  ~PeerControl();
  PeerControl(const PeerControl&) = delete;
  PeerControl& operator=(const PeerControl&) = delete;

  // Binds 127.0.0.1:port (0: any).
  Error Start(uint16_t port);
  void Stop();
  uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace jorv::platform::proxypeer
