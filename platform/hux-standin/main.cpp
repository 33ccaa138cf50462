// hux-standin: one Hux account against a running primary (README.md).
#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "security/sec/base64.h"

namespace {

using jorv::Error;

// Drops line breaks so that an answer takes exactly one output line, whatever a server's body or
// an error text contains.
std::string OneLine(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\n' && c != '\r') out += c;
  return out;
}

// Sets what the server's certificate must match. An address is compared with the certificate's IP
// entries and sends no server name, since that TLS extension carries host names only; a name is
// both sent and checked. The bytes in buf are not used: inet_pton only tells the two forms apart,
// and 16 bytes hold an IPv6 address.
Error NamePeer(SSL* ssl, std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), h.c_str()) != 1) return jorv::errors::New("bad IP address");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, h.c_str()) != 1 || SSL_set1_host(ssl, h.c_str()) != 1)
    return jorv::errors::New("bad host name");
  return {};
}

// Hux's own client takes a certificate whose extended key usage is "any"
// for a server (the primary's own certificate is one); OpenSSL's server
// purpose does not, so that one refusal is waived for such a certificate.
int AcceptAnyExtendedKeyUsage(int ok, X509_STORE_CTX* st) {
  // OpenSSL calls this with its own verdict. Acceptance passes through, and errors other than a
  // wrong purpose stay refusals.
  if (ok) return 1;
  if (X509_STORE_CTX_get_error(st) != X509_V_ERR_INVALID_PURPOSE) return 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(X509_STORE_CTX_get_current_cert(st), NID_ext_key_usage, nullptr, nullptr));
  bool any = false;
  // Without the extension eku is null, the loop does not run and the certificate stays refused.
  for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku); ++i)
    any = any || OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == NID_anyExtendedKeyUsage;
  EXTENDED_KEY_USAGE_free(eku);
  if (!any) return 0;
  // The stored error is cleared as well, or the connection's verify result would still report the
  // refusal.
  X509_STORE_CTX_set_error(st, X509_V_OK);
  return 1;
}

std::shared_ptr<SSL_CTX> Context(const std::string& ca, const std::string& cert, const std::string& key,
                                 std::string& err) {
  // The context is returned even after a failure, so the caller has to look at err before using
  // it.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) err = "cannot read " + ca;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, AcceptAnyExtendedKeyUsage);
  // A certificate in --ca is trusted as it is, as Hux's own client trusts
  // its pool: the primary's self-signed certificate (no CA) is its own anchor.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
  // The certificate is loaded before the key, which lets OpenSSL check that the two belong
  // together. With no certificate given, none is offered and the key is not read.
  if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
                        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1))
    err = "cannot use " + cert + " and " + key;
  return ctx;
}

// Holds the account's token between commands: Auth or SetToken stores it, Call sends it and Claims
// reads it. Before either has run, Call sends an empty bearer token.
class Account {
 public:
  Account(jorv::http::Client client, std::string url) : client_(std::move(client)), url_(std::move(url)) {}

  std::string Auth(const std::string& user, const std::string& pwd, const std::string& asUser) {
    jorv::http::ClientRequest r;
    r.method = "POST";
    r.url = url_ + "/api/v1beta/auth";
    r.headers.Add("Authorization", "Basic " + jorv::sec::Base64Encode(user + ":" + pwd));
    if (!asUser.empty()) r.headers.Add("X-As-User", asUser);
    return Send(r, true);
  }
  std::string Call(const std::string& method, const std::string& path, const std::string& body) {
    jorv::http::ClientRequest r;
    r.method = method;
    // A path with a leading slash is used as it is; "users" becomes "/api/v1beta/users".
    r.url = url_ + (path.starts_with("/") ? path : "/api/v1beta/" + path);
    r.headers.Add("Authorization", "Bearer " + token_);
    if (!body.empty()) {
      r.headers.Add("Content-Type", "application/json");
      r.body = body;
    }
    return Send(r, false);
  }
  void SetToken(std::string t) { token_ = std::move(t); }
  std::string Claims() const {
    // Takes the text between the first and last dot: "aa.bb.cc" has dots at 2 and 5 and gives
    // "bb". No dot, or only one, means there is no token to show. The signature is not checked.
    size_t a = token_.find('.'), b = token_.rfind('.');
    if (a == std::string::npos || b <= a) return "error no token";
    std::string part = token_.substr(a + 1, b - a - 1);
    // Tokens use the URL form of base64, so its two special characters are mapped back to the
    // standard alphabet.
    for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
    auto text = jorv::sec::Base64Decode(part, false);
    if (!text.ok()) return "error no token";
    return "ok " + OneLine(*text);
  }

 private:
  std::string Send(const jorv::http::ClientRequest& r, bool keepToken) {
    auto reply = client_.Do(r);
    if (!reply.ok()) return "error " + OneLine(reply.error().Message());
    if (keepToken && reply->status == 200) {
      // Parsing without exceptions turns a malformed body into a value that is not an object. The
      // old token then stays, as it does after a reply other than 200.
      auto j = nlohmann::json::parse(reply->body, nullptr, false);
      if (j.is_object() && j.contains("token_string") && j["token_string"].is_string())
        token_ = j["token_string"].get<std::string>();
    }
    return std::to_string(reply->status) + " " + OneLine(reply->body);
  }

  jorv::http::Client client_;
  std::string url_;
  std::string token_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Plays one Hux account against a primary (README.md).", "hux-standin");
  std::string url, ca, cert, key;
  app.add_option("--url", url, "The primary, https://host:port")->required();
  app.add_option("--ca", ca, "Certificates the primary's must chain to (PEM)")->required();
  app.add_option("--cert", cert, "A client certificate to offer (PEM)");
  app.add_option("--key", key, "Its private key (PEM)");
  CLI11_PARSE(app, argc, argv);
  while (!url.empty() && url.back() == '/') url.pop_back();

  std::string err;
  auto ctx = Context(ca, cert, key, err);
  if (!err.empty()) {
    std::cerr << "hux-standin: " << err << "\n";
    return 1;
  }
  jorv::http::ClientOptions o;
  o.tls = ctx;
  o.namePeer = NamePeer;
  o.timeout = std::chrono::seconds(600);
  Account account(jorv::http::Client(o), url);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, a, b, c;
    in >> verb;
    // This answer stands for an unknown verb, an empty line or missing arguments, since a branch
    // runs only if its words could be read.
    std::string answer = "error usage";
    if (verb == "auth" && (in >> a >> b)) {
      answer = account.Auth(a, b, "");
    } else if (verb == "as-user" && (in >> a >> b >> c)) {
      answer = account.Auth(a, b, c);
    } else if (verb == "token" && (in >> a)) {
      account.SetToken(a);
      answer = "ok";
    } else if (verb == "call" && (in >> a >> b)) {
      std::string body;
      // The rest of the line is the body, so JSON may contain spaces. If nothing follows the path,
      // body stays empty and Call sends none.
      std::getline(in >> std::ws, body);
      answer = account.Call(a, b, body);
    } else if (verb == "claims") {
      answer = account.Claims();
    }
    // Each input line gets one answer, flushed at once so that a program driving this through a
    // pipe can wait for it. An error answer does not end the loop or change the exit status.
    std::cout << answer << std::endl;
  }
  return 0;
}
