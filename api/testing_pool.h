// The session-pool configuration tests and benchmarks use for an agent's
// data sessions over TLS; callers change what their case needs.
#pragma once

#include <chrono>
#include <cstdint>

#include "api/session_pool.h"

namespace jorv::api::testing {

inline PoolConfiguration AgentPoolConfiguration(sec::SSLCtxPtr tls, int32_t destPool, int64_t maxSessions) {
  using namespace std::chrono_literals;
  PoolConfiguration c;
  c.MaxSessions = maxSessions;
  c.Timeout = 60s;
  c.MaxWait = 10s;
  c.MaxTime = 1h;
  c.SessionType = JorvAgentSessionType;
  c.TLSConfig = std::move(tls);
  c.AuthMode = SimpleAuthentication;
  c.JorvSess = true;
  c.DestPoolID = destPool;
  c.MaxRequests = 100000;
  c.OpenTimeout = 10s;
  return c;
}

}  // namespace jorv::api::testing
