// Helpers the volume-group and relationship files share.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/errors.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/pod.h"
#include "control-agent/pod/pool_internal.h"

namespace jorv::controlagent::pod::internal {

// A replication command on the standard queue, commit and confirm set, the
// default time-out.
inline std::pair<kuvo::AdmResponse, Error> ReplExec(Pod& pod, std::string_view command,
                                                    const std::vector<uint16_t>& tolerated) {
  if (!pod.Admc)
    return {{}, errors::WithCode(errors::New(pod.PodLog("no administrator client")), errors::GRC_KUVO_INTERNAL_ERROR, true)};
  return pod.Admc->ExecSync(false, command, true, true, tolerated);
}

// The server answered that the object is not there (return code 11), as
// opposed to a failure that says nothing about it.
inline bool IsNotFound(const Error& e) {
  if (!e) return false;
  auto rc = e.As<kuvo::AdmRCError>();
  return rc && rc->ResultCode() == api::ADMCMDRC_ITEM_NOT_FOUND;
}

// Whether a SELECT's reply holds a row.
inline bool HasRow(const kuvo::AdmResponse& r) {
  if (!r.Res) return false;
  for (const auto& t : r.Res->Tables)
    if (!t.Rows.empty()) return true;
  return false;
}

inline std::string Upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Text inside a single-quoted literal of a server SELECT.
inline std::string SqlLiteral(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out;
}

}  // namespace jorv::controlagent::pod::internal
