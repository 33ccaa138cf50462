/*
 * Answers the two bundle routes: checks the request, has the archive built into a file and streams
 * that file to the client. Prepare fills a BundleCall step by step and answers a refusal itself,
 * so a handler simply returns when it gives false. Build then makes the archive and SendBundle
 * sends it; the routes differ only in how they choose the full flag. Errors up to and including
 * the build are answered as JSON, because the status cannot change once the head of the archive is
 * out.
 */
#include "control-agent/api/bundle_handlers.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/api/auth.h"
#include "control-agent/pod/bundles/bundle.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::api {

namespace {

namespace b = pod::bundles;

void BundleError(http::Response& w, int status, const std::string& text) {
  util::RespondWithJSON(w, status, nlohmann::ordered_json{{"error", text}});
}

// Headers and length first, then the file in pieces: the archive is never
// held in memory whole.
void SendBundle(http::Response& w, const b::BuiltBundle& built) {
  // A taken connection gets a head of its own, written by hand below, so a change to these headers
  // has to be made there too.
  w.Header().Set("Content-Type", "application/gzip");
  w.Header().Set("Content-Disposition", fmt::format("attachment; filename=\"{}.tar.gz\"", "bundle"));
  w.WriteHeader(200);
  auto conn = w.TakeOver();
  std::string buf(1 << 20, '\0');
  if (!conn) {
    // No connection to take (the time-out answered, or no server): the
    // reply is held in memory.
    for (uint64_t off = 0; off < built.size();) {
      ssize_t n = pread(built.fd(), buf.data(), buf.size(), static_cast<off_t>(off));
      if (n <= 0) return;
      w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      off += static_cast<uint64_t>(n);
    }
    return;
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\n";
  head += fmt::format("Content-Disposition: attachment; filename=\"bundle.tar.gz\"\r\nContent-Length: {}\r\n",
                      built.size());
  head += "Connection: close\r\n\r\n";
  if (Error e = conn->Write(head)) return conn->Close();
  // The offset moves by what pread returned, so a short read only makes a smaller piece; with full
  // reads 2.5 MiB go out as 1, 1 and 0.5 MiB.
  for (uint64_t off = 0; off < built.size();) {
    ssize_t n = pread(built.fd(), buf.data(), buf.size(), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // The head has already promised built.size() bytes, so no error can be answered here; the
    // client notices the short body when the connection closes.
    if (n <= 0) {
      logs::LogWarning("bundle file unreadable while sent", {logs::String("error", n < 0 ? std::strerror(errno) : "eof")});
      break;
    }
    if (Error e = conn->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      logs::LogWarning("bundle download broken off", {logs::Err(e)});
      break;
    }
    off += static_cast<uint64_t>(n);
  }
  conn->Close();
}

struct BundleCall {
  std::shared_ptr<pod::Pod> pod;
  std::shared_ptr<pod::ProxyAgent> agent;
  b::BundleReq req;
};

// The steps both routes begin with; false when answered.
bool Prepare(http::Request& r, http::Response& w, BundleCall& call) {
  const std::string text = r.PathParam("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be the number: "12x" stops at the x and is refused, while "-3" parses and
  // goes on to the lookup.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    BundleError(w, 400,
                fmt::format("strconv.ParseInt: parsing \"{}\": {}", text,
                            ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    return false;
  }
  call.pod = RequestPod(r);
  if (!call.pod) {
    BundleError(w, 500, "no pod for the request");
    return false;
  }
  auto agent = call.pod->ProxyAgentsHM.Load(id);
  // No entry and an entry holding a null pointer both count as not registered. This comes before
  // the body is decoded, so an unknown proxy with a bad body gets 404.
  if (!agent || !*agent) {
    BundleError(w, 404, "proxy not registered");
    return false;
  }
  call.agent = *agent;
  auto req = b::DecodeBundleReq(r.body);
  if (!req.ok()) {
    BundleError(w, 400, req.error().Message());
    return false;
  }
  if (auto bad = b::ValidateBundleReq(*req)) {
    BundleError(w, 400, *bad);
    return false;
  }
  call.req = std::move(*req);
  return true;
}

void Build(http::Response& w, BundleCall& call, bool full) {
  auto built = b::BuildBundle(*call.pod, *call.agent, call.req, full);
  if (!built.ok()) return BundleError(w, 500, built.error().Message());
  SendBundle(w, *built);
}

}  // namespace

void RetrieveFullBundle(http::Request& r, http::Response& w) {
  BundleCall call;
  if (!Prepare(r, w, call)) return;
  Build(w, call, true);
}

void RetrieveUpgradeBundle(http::Request& r, http::Response& w) {
  BundleCall call;
  if (!Prepare(r, w, call)) return;
  auto full = b::FullBundleNeeded(*call.pod, *call.agent, call.req);
  if (!full.ok()) return BundleError(w, 500, full.error().Message());
  Build(w, call, *full);
}

}  // namespace jorv::controlagent::api
