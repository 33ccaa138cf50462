/*
 * Lets a test steer and inspect a running ProxyPeer through small JSON requests over HTTP.
 * HandleControl turns a method, target and body into calls on the peer and gives back a status
 * with a JSON value; it touches no socket. PeerControl puts it behind a listener on the loopback
 * address, where Serve reads requests from a connection one after another, passes each to
 * HandleControl and writes the answer. The control listener is separate from the peer's own, so it
 * still answers while the peer is stopped.
 */
#include "platform/proxy-peer/control.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/logs/logs.h"
#include "platform/proxy-peer/peer.h"
#include "platform/storage-server/listener.h"

namespace jorv::platform::proxypeer {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using json = nlohmann::json;
using tcp = boost::asio::ip::tcp;

namespace {

ControlReply ControlFail(unsigned status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

// body and raw_body appear only when the script sets them, so a reader can tell an absent body
// from an empty one.
json ScriptJson(const ScriptedReply& s) {
  json j = {{"id", s.id},         {"method", s.method}, {"route", s.route}, {"status", s.status},
            {"delay_ms", s.delay.count()}, {"drop", s.drop}, {"pass_through", s.passThrough},
            {"count", s.count},   {"fired", s.fired}};
  if (s.body) j["body"] = *s.body;
  if (s.rawBody) j["raw_body"] = *s.rawBody;
  return j;
}

}  // namespace

ControlReply HandleControl(ProxyPeer& peer, const std::string& method, const std::string& target,
                           const std::string& body) {
  // The query is dropped before matching: "/requests?x=1" is handled as "/requests". Without a
  // '?', find gives npos and substr keeps the whole target.
  const std::string path = target.substr(0, target.find('?'));
  // An empty body counts as {}, so GET and DELETE need none, and the lookups below can rely on an
  // object.
  json in = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (in.is_discarded() || !in.is_object()) return ControlFail(400, "the body is not a JSON object");
  // A field of the wrong type, such as a number for "version", makes the json library throw; the
  // catch below turns that into a 400 instead of letting it end the connection's handler.
  try {
    if (path == "/status" && method == "GET") {
      json m = peer.Model();
      return {200, json{{"pod_status", m["pod_status"]}, {"version", m["version"]}, {"log_path", m["log_path"]},
                        {"port", peer.port()}, {"running", peer.Running()}}};
    }
    if (path == "/status" && method == "PUT") {
      // Fields that are absent leave the peer's value as it is.
      if (in.contains("pod_status")) peer.SetPodStatus(in["pod_status"].get<std::string>());
      if (in.contains("version")) peer.SetVersion(in["version"].get<std::string>());
      if (in.contains("log_path")) peer.SetLogPath(in["log_path"].get<std::string>());
      return {200, nullptr};
    }
    if (path == "/init" && method == "POST") {
      peer.BackToInit();
      return {200, nullptr};
    }
    if (path == "/stop" && method == "POST") {
      peer.Stop();
      return {200, nullptr};
    }
    if (path == "/start" && method == "POST") {
      // Starting a running peer counts as success, so a test may send this without asking for the
      // state first.
      if (peer.Running()) return {200, nullptr};
      if (Error err = peer.Start()) return ControlFail(400, err.Message());
      return {200, nullptr};
    }
    if (path == "/certificate" && method == "PUT") {
      if (!in.contains("cert") || !in.contains("key")) return ControlFail(400, "cert and key are required");
      if (Error err = peer.SwapCertificate(in["cert"].get<std::string>(), in["key"].get<std::string>(),
                                           in.value("key_password", std::string())))
        return ControlFail(400, err.Message());
      return {200, nullptr};
    }
    if (path == "/model" && method == "GET") return {200, peer.Model()};
    if (path == "/replies" && method == "GET") {
      json out = json::array();
      for (auto& s : peer.Scripts()) out.push_back(ScriptJson(s));
      return {200, out};
    }
    if (path == "/replies" && method == "POST") {
      if (!in.contains("method") || !in.contains("route")) return ControlFail(400, "method and route are required");
      ScriptedReply s;
      s.method = in["method"].get<std::string>();
      s.route = in["route"].get<std::string>();
      // Only method and route are required. A request with just these two scripts one reply with
      // status 200, no delay, no drop and no pass-through.
      s.status = in.value("status", 200);
      // body may be any JSON value and is kept as one, while raw_body must be a string.
      if (in.contains("body")) s.body = in["body"];
      if (in.contains("raw_body")) s.rawBody = in["raw_body"].get<std::string>();
      s.delay = std::chrono::milliseconds(in.value("delay_ms", int64_t{0}));
      s.drop = in.value("drop", false);
      s.passThrough = in.value("pass_through", false);
      s.count = in.value("count", 1);
      // The id given back is the one GET /replies lists for this script.
      return {200, json{{"id", peer.Script(std::move(s))}}};
    }
    if (path == "/replies" && method == "DELETE") {
      peer.ClearScripts();
      return {200, nullptr};
    }
    if (path == "/requests" && method == "GET") {
      json out = json::array();
      for (auto& e : peer.Requests())
        out.push_back({{"seq", e.seq}, {"method", e.method}, {"route", e.route}, {"query", e.query},
                       {"body", e.Shown()}, {"status", e.status}, {"client_fingerprint", e.clientFingerprint}});
      return {200, out};
    }
    if (path == "/requests" && method == "DELETE") {
      peer.ClearRequests();
      return {200, nullptr};
    }
  } catch (const json::exception& e) {
    return ControlFail(400, e.what());
  }
  // Reached for a known path with another method too: POST /model gives 404, not 405.
  return ControlFail(404, "no such control route");
}

struct PeerControl::Impl {
  // The handler captures this, so the Impl must not move; PeerControl holds it by unique_ptr,
  // which keeps its address fixed.
  explicit Impl(ProxyPeer& p) : peer(p), listener("control", [this](tcp::socket& s) { Serve(s); }) {}

  void Serve(tcp::socket& sock) {
    // Kept across the loop because a read may take in bytes of the next request; a new buffer each
    // time would lose them. The parser, in contrast, handles a single message and is made anew.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 1 << 20 is 1,048,576 bytes. A longer body makes the read fail, and the connection ends
      // without a reply.
      parser.body_limit(1 << 20);
      boost::system::error_code ec;
      bhttp::read(sock, buf, parser, ec);
      // The client closing between requests also ends here, as the normal way out.
      if (ec) return;
      auto& req = parser.get();
      ControlReply r = HandleControl(peer, std::string(req.method_string()), std::string(req.target()), req.body());
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
      res.set(bhttp::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = r.body.dump(2) + "\n";
      // Works out Content-Length from the body, so it must come after the body is set.
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !res.keep_alive()) return;
    }
  }

  // Held by reference: the ProxyPeer must outlive the PeerControl that serves it.
  ProxyPeer& peer;
  storageserver::Listener listener;
};

PeerControl::PeerControl(ProxyPeer& peer) : impl_(std::make_unique<Impl>(peer)) {}
PeerControl::~PeerControl() { Stop(); }

// Binding comes first, so a port already in use is reported to the caller and no serving begins.
Error PeerControl::Start(uint16_t port) {
  if (Error e = impl_->listener.Bind("127.0.0.1", port)) return e;
  impl_->listener.Start();
  return {};
}
void PeerControl::Stop() { impl_->listener.Stop(); }
uint16_t PeerControl::port() const { return impl_->listener.port(); }

}  // namespace jorv::platform::proxypeer
