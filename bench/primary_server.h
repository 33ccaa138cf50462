// The primary's HTTPS server on a loopback port for the benches, serving on
// a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "control-agent/api/server.h"

namespace jorv::bench {

struct ServedPrimary {
  std::unique_ptr<controlagent::api::PrimaryServer> srv;
  std::jthread serving;
};

// Prepares, starts and waits for the server on 127.0.0.1 and a free port;
// false when it does not listen within a minute.
inline bool ServePrimary(controlagent::api::PrimaryServerOptions o, ServedPrimary& out) {
  o.addresses = {"127.0.0.1"};
  o.port = 0;
  auto srv = controlagent::api::PrepareTLS(std::move(o));
  if (!srv.ok()) return false;
  out.srv = std::move(*srv);
  out.serving = std::jthread([s = out.srv.get()] { controlagent::api::ListenAndStartTLSWithThrottler(*s); });
  return out.srv->WaitListening(std::chrono::seconds(60));
}

}  // namespace jorv::bench
