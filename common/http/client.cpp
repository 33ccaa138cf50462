/*
 * Carries out one HTTPS exchange per call on a fresh connection: parse the URL, name the peer,
 * resolve, connect, shake hands, write, read and close. Each network step is started
 * asynchronously and then run to its end on an io_context local to the call, which lets the
 * stream's timer cut it off. The convenience methods only build a request and go through Do.
 * Failures come back as the error of the Result.
 */
#include "common/http/client.h"

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

namespace jorv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct URL {
  std::string host;       // without brackets
  std::string port;       // "443" when none is given
  std::string authority;  // the Host header: host[:port] as written
  std::string target;     // path and query, "/" at least
};

Result<URL> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || url.substr(0, kScheme.size()) != kScheme)
    return errors::Errorf("unsupported URL {}: only https:// is served", url);
  std::string_view rest = url.substr(kScheme.size());
  // The fragment goes first, since it may itself contain "/" or "?".
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  URL u;
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (!u.target.empty() && u.target.front() == '?') u.target = "/" + u.target;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  u.authority = std::string(authority);
  std::string_view host = authority, port;
  // An IPv6 address contains colons, so the port is looked for only after the bracket:
  // "[::1]:8443" has its "]" at 4, which gives port "8443" and host "::1".
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return errors::Errorf("bad URL {}: unclosed [", url);
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return errors::Errorf("bad URL {}: junk after ]", url);
      port = host.substr(close + 2);
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) return errors::Errorf("bad URL {}: no host", url);
  u.host = std::string(host);
  u.port = port.empty() ? "443" : std::string(port);
  return u;
}

// asio's context frees the handle it is given, so an extra reference is taken to keep the shared
// one alive.
SSL_CTX* RefClientCtx(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

Result<ClientResponse> Client::Do(const ClientRequest& in) const {
  if (!opts_.tls || !opts_.namePeer) return errors::New("https client: no TLS configuration or peer naming");
  auto url = ParseURL(in.url);
  if (!url.ok()) return url.error();
  // Clears OpenSSL's per-thread error queue, so entries left by this call cannot be mistaken for
  // errors of later TLS work on the thread.
  auto fail = [&](std::string_view step, const beast::error_code& ec) {
    ERR_clear_error();
    return errors::Errorf("{} {}: {}: {}", in.method, in.url, step, ec.message());
  };

  // Declared before the stream and therefore destroyed after it, as the stream's sockets and
  // timers depend on it.
  asio::io_context io;
  asio::ssl::context ssl(RefClientCtx(opts_.tls.get()));
  beast::ssl_stream<beast::tcp_stream> stream(io, ssl);
  beast::tcp_stream& tcpStream = beast::get_lowest_layer(stream);
  // Must come before the handshake, which uses the settings of this handle.
  if (Error e = opts_.namePeer(stream.native_handle(), url->host)) {
    ERR_clear_error();
    return errors::Wrap(e, fmt::format("{} {}", in.method, in.url));
  }

  std::optional<std::chrono::steady_clock::time_point> deadline;
  // One point in time shared by the steps, not a fresh allowance for each; time spent resolving
  // already counts.
  if (opts_.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts_.timeout;
  auto arm = [&] {
    if (deadline) tcpStream.expires_at(*deadline);
    else tcpStream.expires_never();
  };
  beast::error_code ec;
  // Runs the one operation just started to its end.
  auto wait = [&] {
    // run() leaves the context stopped once its work is done. Without restart the next run would
    // return at once, and ec would still hold the previous step's success.
    io.restart();
    io.run();
    return ec;
  };
  // The trailing pack lets one handler serve operations that also report an endpoint or a byte
  // count.
  auto done = [&ec](beast::error_code e, auto&&...) { ec = e; };

  tcp::resolver resolver(io);
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(url->host, url->port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
  });
  if (wait()) return fail("resolve", ec);
  arm();
  if (opts_.connectTimeout.count() > 0) {
    auto bound = std::chrono::steady_clock::now() + opts_.connectTimeout;
    // The earlier limit wins: with 30 s overall and 5 s to connect, connecting gets 5 s, but only
    // 3 s if that is all that remains.
    tcpStream.expires_at(deadline && *deadline < bound ? *deadline : bound);
  }
  tcpStream.async_connect(endpoints, done);
  if (wait()) return fail("connect", ec);
  // Replaces the connect limit, which would otherwise cut the handshake short.
  arm();
  stream.async_handshake(asio::ssl::stream_base::client, done);
  if (wait()) {
    // Tells a refused certificate from other handshake failures, so that callers get a distinct
    // error type carrying the verify code.
    const long verified = SSL_get_verify_result(stream.native_handle());
    if (verified != X509_V_OK) {
      ERR_clear_error();
      return Error::Make<PeerCertificateError>(
          fmt::format("{} {}: TLS handshake: server certificate not accepted: {}", in.method, in.url,
                      X509_verify_cert_error_string(verified)),
          verified);
    }
    return fail("TLS handshake", ec);
  }

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(in.method);
  req.target(url->target);
  req.set(bhttp::field::host, url->authority);
  req.set(bhttp::field::user_agent, "jorv");
  // insert keeps repeated names as separate fields, where set would leave only the last.
  for (auto& [k, v] : in.headers.Items()) req.insert(beast::string_view(k), v);
  req.keep_alive(false);
  req.body() = in.body;
  // Derives the length header from the body, so it has to follow the assignment above.
  req.prepare_payload();
  arm();
  bhttp::async_write(stream, req, done);
  if (wait()) return fail("write", ec);

  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(64 * 1024);
  // A longer body ends the read with an error, reported as "read reply", rather than a cut-off
  // reply.
  parser.body_limit(opts_.maxReplyBody);
  arm();
  bhttp::async_read(stream, buf, parser, done);
  if (wait()) return fail("read reply", ec);

  // The reply is complete; how the peer takes the close does not matter.
  tcpStream.expires_after(std::chrono::seconds(1));
  stream.async_shutdown(done);
  wait();
  ERR_clear_error();

  auto& m = parser.get();
  ClientResponse out;
  out.status = static_cast<int>(m.result_int());
  // Copies every field in turn, so repeated response headers are each handed to Add.
  for (auto& f : m) out.headers.Add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(m.body());
  return out;
}

Result<ClientResponse> Client::Get(const std::string& url) const { return Do({"GET", url, {}, {}}); }

Result<ClientResponse> Client::Delete(const std::string& url) const { return Do({"DELETE", url, {}, {}}); }

Result<ClientResponse> Client::PostForm(const std::string& url, const std::map<std::string, std::string>& form) const {
  ClientRequest r{"POST", url, {}, EncodeForm(form)};
  r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  return Do(r);
}

}  // namespace jorv::http
