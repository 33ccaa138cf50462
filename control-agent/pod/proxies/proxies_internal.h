// Helpers the proxy room's files share.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/db/handle.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"

namespace jorv::controlagent::pod::proxies {

// A database failure, code 3, logged.
inline Error DbError(const Error& e) { return errors::WithCode(e, errors::GRC_DB_ERROR, true); }

inline db::Time DbTime(const jorv::util::Time& t) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(t.ToSys());
}

// "(<pod label>) <msg>".
inline std::string WithPod(const ProxyAgent& pa, std::string_view msg) {
  return pa.pod ? pa.pod->PodLog(msg) : fmt::format("(CommonPod) {}", msg);
}

}  // namespace jorv::controlagent::pod::proxies
