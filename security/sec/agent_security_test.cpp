#include "security/sec/agent_security.h"
#include "security/sec/tls_pin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "common/sync/context.h"
#include "common/util/file.h"
#include "security/sec/cert.h"
#include "security/sec/pem.h"
#include "security/sec/sec_errors.h"
#include "security/sec/tls.h"
#include "security/sec/testing_util.h"

namespace jorv::sec {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Our servers here write to clients that may have left.
const bool kIgnoreSigpipe = (signal(SIGPIPE, SIG_IGN), true);
using testing::RunCmd;
using testing::TempDir;

std::shared_ptr<AgentSecurityConfig> MustLoad(const std::string& dir, const std::string& serverName = "",
                                              std::vector<std::string> hosts = {"127.0.0.1"}) {
  auto r = NewAgentSecurityConfig(dir, serverName, hosts, true);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r.value() : nullptr;
}

mode_t Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// ---- loopback TLS ----

int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Outcome {
  bool ok = false;
  Error peerCheck;  // the agents' own peer check, when it refused
};

// One client handshake; host "" sets no peer name.
Outcome ClientHandshake(SSL_CTX* ctx, int port, const std::string& host = "127.0.0.1") {
  Outcome o;
  int fd = Dial(port);
  if (fd < 0) return o;
  SSL* ssl = SSL_new(ctx);
  if (!host.empty()) {
    EXPECT_FALSE(SetPeerHost(ssl, host));
  }
  SSL_set_fd(ssl, fd);
  o.ok = SSL_connect(ssl) == 1;
  if (o.ok) {
    // TLS 1.3 reports a refused client certificate after the handshake;
    // a server that sends nothing has accepted us.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b;
    int n = SSL_read(ssl, &b, 1);
    if (n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_SSL) o.ok = false;
  }
  o.peerCheck = PeerCheckError(ssl);
  SSL_free(ssl);
  close(fd);
  ERR_clear_error();
  return o;
}

// Accepts one connection with ctx; the future tells whether the handshake held.
std::future<bool> ServeOnce(SSL_CTX* ctx, int* port) {
  int lfd = Listen(port);
  SSL_CTX_up_ref(ctx);
  return std::async(std::launch::async, [lfd, ctx] {
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_accept(ssl) == 1;
    if (ok) SSL_write(ssl, "x", 1);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    ERR_clear_error();
    return ok;
  });
}

// Client and server outcome of one handshake between two of our contexts.
std::pair<bool, bool> Pair(SSL_CTX* server, SSL_CTX* client, const std::string& host = "127.0.0.1") {
  int port = 0;
  auto srv = ServeOnce(server, &port);
  Outcome c = ClientHandshake(client, port, host);
  return {c.ok, srv.get()};
}

SSLCtxPtr Must(Result<SSLCtxPtr> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? r.value() : nullptr;
}

// A plain context offering a given certificate and key (no verification).
SSLCtxPtr PlainCtx(bool client, X509* cert = nullptr, EVP_PKEY* key = nullptr) {
  SSLCtxPtr ctx = AdoptSSLCtx(SSL_CTX_new(client ? TLS_client_method() : TLS_server_method()));
  if (cert) {
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// openssl s_server on a loopback port chosen at run time.
class SServer {
 public:
  explicit SServer(std::vector<std::string> args) {
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    // s_server ends a connection at the end of its input: keep it open.
    EXPECT_EQ(pipe(in), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      close(in[1]);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(out[0]);
      std::vector<std::string> full = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1"};
      full.insert(full.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : full) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("openssl", argv.data());
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    stdin_ = in[1];
    FILE* f = fdopen(out[0], "r");
    char line[512];
    while (fgets(line, sizeof line, f)) {
      std::string l = line;
      if (l.rfind("ACCEPT ", 0) == 0) {
        port_ = std::stoi(l.substr(l.rfind(':') + 1));
        break;
      }
    }
    out_ = f;
    EXPECT_GT(port_, 0) << "s_server did not start";
  }
  ~SServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    if (out_) fclose(out_);
    close(stdin_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* out_ = nullptr;
  int stdin_ = -1;
};

// Certificates made with OpenSSL's own tool.
struct ToolCerts {
  explicit ToolCerts(const TempDir& d) : dir(d) {}
  const TempDir& dir;
  // Self-signed P-384 certificate with common name cn (and SAN when given).
  void SelfSigned(const std::string& name, const std::string& cn, const std::string& san = "") {
    std::string ext = san.empty() ? "" : " -addext subjectAltName=" + san;
    auto r = RunCmd("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -days 2 -subj '/CN=" +
                 cn + "' -keyout " + (dir / (name + ".key")) + " -out " + (dir / (name + ".pem")) + ext);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  // A CA and a leaf for 127.0.0.1 signed by it.
  void Chain() {
    SelfSigned("ca", "Test Root");
    auto r = RunCmd("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=leaf' -keyout " +
                 (dir / "leaf.key") + " -out " + (dir / "leaf.csr") +
                 " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > " +
                 (dir / "leaf.ext") + " && openssl x509 -req -in " + (dir / "leaf.csr") + " -CA " +
                 (dir / "ca.pem") + " -CAkey " + (dir / "ca.key") + " -CAcreateserial -days 2 -extfile " +
                 (dir / "leaf.ext") + " -out " + (dir / "leaf.pem"));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::string Der(const std::string& name) {
    auto pem = util::ReadFile(dir / (name + ".pem"));
    auto certs = CertificatesFromPEM(*pem);
    return certs.empty() ? std::string() : X509Der(certs[0].get());
  }
};

// ---- tests ----

TEST(AgentSecurity, FreshDirectoryGetsIdentity) {
  TempDir d;
  auto id = MustLoad(d.path(), "", {"127.0.0.1", "::1", "agent.example"});
  ASSERT_TRUE(id);
  EXPECT_EQ(Mode(d / "certificate.pem"), 0600u);
  EXPECT_EQ(Mode(d / "private.pem"), 0600u);
  EXPECT_EQ(Mode(d / "private.pwd"), 0600u);
  EXPECT_EQ(Mode(d / "CAs"), 0700u);
  EXPECT_TRUE(fs::is_empty(d / "CAs"));
  EXPECT_EQ(util::ReadFile(d / "private.pwd")->size(), 44u);
  EXPECT_EQ(util::ReadFile(d / "private.pem")->rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u);
  ASSERT_EQ(id->TrustedCertificates().size(), 1u);
  EXPECT_EQ(X509_cmp(id->TrustedCertificates()[0].get(), id->GetX509Certificate()), 0);
  EXPECT_EQ(EVP_PKEY_get_base_id(id->PrivateKey().get()), EVP_PKEY_EC);

  // OpenSSL's own reading of the certificate.
  auto r = RunCmd("openssl x509 -in " + (d / "certificate.pem") + " -noout -text");
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* want : {"ASN1 OID: secp384r1", "Signature Algorithm: ecdsa-with-SHA384",
                           "Issuer: C = US, O = Quv, OU = Quv Network",
                           "Subject: C = US, O = Quv, OU = Quv Network",
                           "X509v3 Key Usage: critical\n                Digital Signature\n",
                           "X509v3 Extended Key Usage: \n                Any Extended Key Usage",
                           "X509v3 Basic Constraints: critical\n                CA:FALSE",
                           "IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1, DNS:agent.example\n"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("CN ="), std::string::npos);

  auto dates = RunCmd("openssl x509 -in " + (d / "certificate.pem") + " -noout -startdate -enddate -serial");
  ASSERT_EQ(dates.status, 0);
  // notBefore=Dec 15 05:50:00 2026 GMT / notAfter=Dec 15 05:50:00 2036 GMT
  auto field = [&](const std::string& k) {
    size_t p = dates.out.find(k + "=");
    return dates.out.substr(p + k.size() + 1, dates.out.find('\n', p) - p - k.size() - 1);
  };
  std::string nb = field("notBefore"), na = field("notAfter");
  EXPECT_EQ(nb.substr(0, nb.size() - 8), na.substr(0, na.size() - 8)) << nb << " / " << na;
  EXPECT_EQ(std::stoi(na.substr(na.size() - 8, 4)) - std::stoi(nb.substr(nb.size() - 8, 4)), 10);
  EXPECT_LE(field("serial").size(), 32u);  // at most 128 bits
}

TEST(AgentSecurity, ReloadKeepsIdentityAndMissingCAsRenewsIt) {
  TempDir d;
  auto first = MustLoad(d.path());
  std::string der = X509Der(first->GetX509Certificate());

  // Relative path: made absolute.
  auto cwd = fs::current_path();
  fs::current_path(d.path());
  auto again = MustLoad(".");
  fs::current_path(cwd);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Directory(), fs::canonical(d.path()).string());
  EXPECT_EQ(X509Der(again->GetX509Certificate()), der);

  fs::remove_all(d / "CAs");
  auto renewed = MustLoad(d.path());
  EXPECT_NE(X509Der(renewed->GetX509Certificate()), der);
  EXPECT_TRUE(fs::is_directory(d / "CAs"));
}

TEST(AgentSecurity, LoadFailures) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> spoil;
    std::string want;  // "" = loads
  } cases[] = {
      {"two certificates",
       [](const TempDir& d) {
         std::string c = *util::ReadFile(d / "certificate.pem");
         ASSERT_FALSE(util::WriteFile(d / "certificate.pem", c + c, 0600));
       },
       "unchecked remainder data during cert parse"},
      {"empty certificate", [](const TempDir& d) { ASSERT_FALSE(util::WriteFile(d / "certificate.pem", "", 0600)); },
       "no certificate found in"},
      {"key text deleted", [](const TempDir& d) { fs::remove(d / "private.pwd"); }, "x509: failed to parse private key"},
      {"empty key file", [](const TempDir& d) { ASSERT_FALSE(util::WriteFile(d / "private.pem", "", 0600)); },
       "unchecked remainder data during private key parse"},
      {"subdirectory in CAs", [](const TempDir& d) { fs::create_directory(d / "CAs/sub"); }, "read "},
      {"junk in CAs", [](const TempDir& d) { ASSERT_FALSE(util::WriteFile(d / "CAs/junk", "not a cert", 0600)); }, ""},
  };
  for (const auto& c : cases) {
    TempDir d;
    ASSERT_TRUE(MustLoad(d.path())) << c.name;
    c.spoil(d);
    auto r = NewAgentSecurityConfig(d.path(), "", {"127.0.0.1"}, true);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      if (r.ok()) {
        EXPECT_EQ(r.value()->TrustedCertificates().size(), 1u);
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    }
  }
  EXPECT_TRUE(IsError(NewAgentSecurityConfig("", "", {}, true).error(), ErrNoDirectoryPath));
}

TEST(AgentSecurity, MutualTLSBetweenAgentsAndIndependentConfigs) {
  TempDir a, b;
  auto server = MustLoad(a.path(), "", {"127.0.0.1", "agent.example"});
  auto client = MustLoad(b.path());
  // Each trusts the other's certificate from its CAs.
  ASSERT_FALSE(server->OutputCertToCAs(X509Der(client->GetX509Certificate()), "client"));
  ASSERT_FALSE(client->OutputCertToCAs(X509Der(server->GetX509Certificate()), "server"));
  server = MustLoad(a.path());
  client = MustLoad(b.path());

  auto srvCtx = Must(server->ServerTLSConfig());
  auto cliCtx = Must(client->PeerAgentTLSConfig());
  EXPECT_EQ(Pair(srvCtx.get(), cliCtx.get()), std::make_pair(true, true));

  // The client checks the host it named against the certificate (which names
  // 127.0.0.1 and agent.example), and a connection that named none fails
  // closed in either client configuration.
  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {{"127.0.0.1", true}, {"agent.example", true}, {"10.1.2.3", false},
               {"other.example", false}, {"", false}};
  auto plainCliCtx = Must(client->ClientTLSConfig());
  for (auto* ctx : {cliCtx.get(), plainCliCtx.get()}) {
    for (const auto& c : hosts) {
      int port = 0;
      auto srv = ServeOnce(srvCtx.get(), &port);
      Outcome o = ClientHandshake(ctx, port, c.host);
      srv.get();
      EXPECT_EQ(o.ok, c.ok) << "host \"" << c.host << "\"";
      if (!*c.host) {
        EXPECT_TRUE(IsError(o.peerCheck, ErrPeerHostNotNamed)) << o.peerCheck.Message();
      }
    }
  }

  // A client without certificate is refused ...
  auto anonymous = PlainCtx(true);
  EXPECT_FALSE(Pair(srvCtx.get(), anonymous.get(), "").second);
  // ... until one server relaxes its demand; another server's stays.
  auto relaxed = Must(server->ServerTLSConfig());
  SSL_CTX_set_verify(relaxed.get(), SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(relaxed.get()));
  EXPECT_TRUE(Pair(relaxed.get(), anonymous.get(), "").second);
  EXPECT_FALSE(Pair(srvCtx.get(), anonymous.get(), "").second);
  EXPECT_FALSE(Pair(Must(server->ServerTLSConfig()).get(), anonymous.get(), "").second);

  // An unknown client certificate is refused.
  TempDir c;
  auto stranger = MustLoad(c.path());
  EXPECT_FALSE(Pair(srvCtx.get(), Must(stranger->PeerAgentTLSConfig()).get()).second);
}

TEST(AgentSecurity, ProxyCertificatesAreTrustedAtOnce) {
  TempDir d;
  auto id = MustLoad(d.path());
  auto serverCtx = Must(id->ServerTLSConfig());  // made before the proxies exist
  auto clientCtx = Must(id->PeerAgentTLSConfig());

  auto p1 = id->PrepareProxyCertificate({"127.0.0.1"});
  auto p2 = id->PrepareProxyCertificate({"127.0.0.1"});
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_NE(p1->der, p2->der);
  auto names = *util::ReadDirNames(d / "CAs");
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) {
    EXPECT_EQ(n.size(), 8u);
    EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos) << n;
    EXPECT_EQ(Mode(d / ("CAs/" + n)), 0600u);
  }
  EXPECT_EQ(id->TrustedCertificates().size(), 3u);

  for (auto* p : {&*p1, &*p2}) {
    X509Ptr cert = *ParseX509Der(p->der);
    // The proxy as a server, reached by the agent's client configuration.
    auto proxyServer = PlainCtx(false, cert.get(), p->key.get());
    EXPECT_TRUE(Pair(proxyServer.get(), Must(id->PeerAgentTLSConfig()).get()).first) << "fresh";
    EXPECT_TRUE(Pair(proxyServer.get(), clientCtx.get()).first);
    // The proxy as a client of the agent's REST server.
    auto proxyClient = PlainCtx(true, cert.get(), p->key.get());
    EXPECT_TRUE(Pair(serverCtx.get(), proxyClient.get(), "").second);
  }
}

TEST(AgentSecurity, CAsFilesTakeEffectOnReload) {
  TempDir d, other;
  auto id = MustLoad(d.path());
  auto peer = MustLoad(other.path());
  auto peerServer = Must(peer->ServerTLSConfig());
  SSL_CTX_set_verify(peerServer.get(), SSL_VERIFY_NONE, nullptr);

  ASSERT_FALSE(id->OutputCertToCAs(X509Der(peer->GetX509Certificate()), "partner"));
  EXPECT_EQ(Mode(d / "CAs/partner"), 0600u);
  EXPECT_FALSE(Pair(peerServer.get(), Must(id->PeerAgentTLSConfig()).get()).first);
  auto reloaded = MustLoad(d.path());
  EXPECT_TRUE(Pair(peerServer.get(), Must(reloaded->PeerAgentTLSConfig()).get()).first);

  ASSERT_FALSE(reloaded->RemoveCertFromCAs("partner"));
  EXPECT_FALSE(fs::exists(d / "CAs/partner"));
  EXPECT_TRUE(reloaded->RemoveCertFromCAs("partner"));  // already gone
  for (const char* bad : {"", ".", "..", "../certificate.pem", "a/b"}) {
    EXPECT_TRUE(reloaded->OutputCertToCAs("x", bad)) << bad;
    EXPECT_TRUE(reloaded->RemoveCertFromCAs(bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(d / "certificate.pem"));
}

TEST(AgentSecurity, PartnerCertificatesAreNoTrustRootsButPinsOfTheirPartner) {
  TempDir d, other, third;
  auto id = MustLoad(d.path());
  auto partner = MustLoad(other.path());
  auto stranger = MustLoad(third.path());
  const std::string partnerDer = X509Der(partner->GetX509Certificate());
  ASSERT_FALSE(id->OutputCertToCAs(partnerDer, "0a1b2c3d4e5f6071_target.crt"));
  ASSERT_FALSE(id->OutputCertToCAs(partnerDer, "8192a3b4c5d6e7f8_source.crt"));
  auto reloaded = MustLoad(d.path());
  for (const auto& c : reloaded->TrustedCertificates()) EXPECT_NE(X509Der(c.get()), partnerDer);

  auto relaxedServer = [](const std::shared_ptr<AgentSecurityConfig>& s) {
    auto ctx = Must(s->ServerTLSConfig());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  };
  auto partnerServer = relaxedServer(partner);
  // Neither the agents' nor the storage server's client configuration
  // takes the partner (nor what its key signs) ...
  EXPECT_FALSE(Pair(partnerServer.get(), Must(reloaded->PeerAgentTLSConfig()).get()).first);
  EXPECT_FALSE(Pair(partnerServer.get(), Must(reloaded->ClientTLSConfig()).get()).first);
  // ... a client pinned to the partner's leaf takes it, and nobody else.
  auto pinned = Must(reloaded->PeerAgentTLSConfig());
  PinPeerLeaves(pinned.get(), {partnerDer}, "");
  EXPECT_TRUE(Pair(partnerServer.get(), pinned.get()).first);
  EXPECT_FALSE(Pair(relaxedServer(stranger).get(), pinned.get()).first);
}

TEST(Fingerprint, MatchesOpenSSLAndFollowsTheKey) {
  TempDir d;
  auto r = RunCmd("cd " + d.path() +
               " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.pem"
               " && openssl req -x509 -key k.pem -subj /CN=one -days 1 -out one.pem"
               " && openssl req -x509 -key k.pem -subj /CN=two -days 2 -out two.pem"
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout r.key -subj /CN=r -days 1 -out rsa.pem"
               " && openssl req -x509 -newkey ed25519 -nodes -keyout e.key -subj /CN=e -days 1 -out ed.pem");
  ASSERT_EQ(r.status, 0) << r.out;
  auto cert = [&](const char* n) { return CertificatesFromPEM(*util::ReadFile(d / n))[0]; };
  Fingerprint one = X509Fingerprint(cert("one.pem").get());
  Fingerprint two = X509Fingerprint(cert("two.pem").get());
  EXPECT_EQ(one.algorithm, "ECDSA");
  EXPECT_EQ(one.fingerprint, two.fingerprint);
  EXPECT_EQ(one.fingerprint.size(), 7u + 43u);
  auto ref = RunCmd("openssl x509 -in " + (d / "one.pem") +
                 " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | base64");
  std::string want = ref.out.substr(0, ref.out.find('='));
  EXPECT_EQ(one.fingerprint, "SHA256:" + want);
  EXPECT_EQ(X509Fingerprint(cert("rsa.pem").get()).algorithm, "RSA");
  EXPECT_EQ(X509Fingerprint(cert("ed.pem").get()).algorithm, "Ed25519");
}

// Trust on first use against OpenSSL's own server.
TEST(TrustOnFirstUse, SelfSignedServer) {
  TempDir d;
  ToolCerts tc(d);
  tc.SelfSigned("quv", std::string(kQuvSelfSignedName));

  std::vector<X509Ptr> chain;
  {
    SServer s({"-cert", d / "quv.pem", "-key", d / "quv.key"});
    auto got = RetrievePeerCertificates("127.0.0.1", s.port());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    chain = *got;
  }
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_TRUE(HasQuvSelfSigned(chain));
  EXPECT_EQ(X509Der(chain[0].get()), tc.Der("quv"));

  // Without the server's certificate in CAs the self-signed mode refuses to load.
  TempDir secrets;
  ASSERT_TRUE(MustLoad(secrets.path()));
  auto missing = NewAgentSecurityConfig(secrets.path(), std::string(kQuvSelfSignedName), {}, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "configured for Quv self-signed but certificate not present in chain");

  ASSERT_FALSE(outputSingleCertificateFile(X509Der(chain[0].get()), secrets / "CAs", "kuvo"));
  auto id = MustLoad(secrets.path(), std::string(kQuvSelfSignedName));
  ASSERT_TRUE(id);
  SServer s({"-cert", d / "quv.pem", "-key", d / "quv.key"});
  // The host is not part of the self-signed check, nor is naming one.
  Outcome o = ClientHandshake(Must(id->ClientTLSConfig()).get(), s.port(), "kuvo.example");
  EXPECT_TRUE(o.ok) << o.peerCheck.Message();
  SServer unnamed({"-cert", d / "quv.pem", "-key", d / "quv.key"});
  o = ClientHandshake(Must(id->ClientTLSConfig()).get(), unnamed.port(), "");
  EXPECT_TRUE(o.ok) << o.peerCheck.Message();
}

TEST(TrustOnFirstUse, TwoCertificateChain) {
  TempDir d;
  ToolCerts tc(d);
  tc.Chain();
  tc.SelfSigned("quv", std::string(kQuvSelfSignedName));
  std::vector<std::string> args = {"-cert", d / "leaf.pem", "-key", d / "leaf.key", "-cert_chain", d / "ca.pem"};
  {
    SServer s(args);
    auto got = RetrievePeerCertificates("127.0.0.1", s.port());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_FALSE(HasQuvSelfSigned(*got));
    EXPECT_EQ(X509Der((*got)[0].get()), tc.Der("leaf"));
    EXPECT_EQ(X509Der((*got)[1].get()), tc.Der("ca"));
  }

  // Ordinary mode: the chain verifies against the CA in CAs, for the right host.
  TempDir secrets;
  ASSERT_TRUE(MustLoad(secrets.path()));
  ASSERT_FALSE(outputSingleCertificateFile(tc.Der("ca"), secrets / "CAs", "ca"));
  ASSERT_FALSE(outputSingleCertificateFile(tc.Der("quv"), secrets / "CAs", "quv"));
  auto plainId = MustLoad(secrets.path());
  {
    SServer s(args);
    EXPECT_TRUE(ClientHandshake(Must(plainId->ClientTLSConfig()).get(), s.port()).ok);
  }
  for (const char* host : {"127.0.0.2", ""}) {
    SServer s(args);
    EXPECT_FALSE(ClientHandshake(Must(plainId->ClientTLSConfig()).get(), s.port(), host).ok) << host;
  }

  // Self-signed mode: a chain of two is refused.
  auto selfId = MustLoad(secrets.path(), std::string(kQuvSelfSignedName));
  SServer s(args);
  Outcome o = ClientHandshake(Must(selfId->ClientTLSConfig()).get(), s.port());
  EXPECT_FALSE(o.ok);
  EXPECT_TRUE(IsError(o.peerCheck, ErrBadCertificateLength)) << o.peerCheck.Message();
  EXPECT_EQ(o.peerCheck.Message(), "expected just one certificate, got 0 or > 1");
}

TEST(TrustOnFirstUse, SelfSignedModeRefusals) {
  TempDir d;
  ToolCerts tc(d);
  tc.SelfSigned("quv", std::string(kQuvSelfSignedName));
  tc.SelfSigned("other", "Other Name");
  tc.SelfSigned("named", std::string(kQuvSelfSignedName), "DNS:kuvo.example");
  tc.SelfSigned("untrusted", std::string(kQuvSelfSignedName));

  TempDir secrets;
  ASSERT_TRUE(MustLoad(secrets.path()));
  for (const char* n : {"quv", "other", "named"})
    ASSERT_FALSE(outputSingleCertificateFile(tc.Der(n), secrets / "CAs", n));
  auto id = MustLoad(secrets.path(), std::string(kQuvSelfSignedName));
  ASSERT_TRUE(id);

  struct Case {
    const char* cert;
    std::string want;
  } cases[] = {
      {"quv", ""},
      {"other", "certificate had Common Name Other Name, expected Quv Self-Signed Certificate"},
      {"named", "expected DNSNames and IPAddresses to be nil"},
      {"untrusted", "x509: certificate verification failed"},
  };
  for (const auto& c : cases) {
    SServer s({"-cert", d / (std::string(c.cert) + ".pem"), "-key", d / (std::string(c.cert) + ".key")});
    Outcome o = ClientHandshake(Must(id->ClientTLSConfig()).get(), s.port());
    EXPECT_EQ(o.ok, c.want.empty()) << c.cert;
    if (!c.want.empty()) {
      EXPECT_EQ(o.peerCheck.Message().substr(0, c.want.size()), c.want) << c.cert;
    }
  }
}

TEST(TrustOnFirstUse, UnreachableServer) {
  int port = 0;
  close(Listen(&port));  // a port nobody listens on
  auto r = RetrievePeerCertificates("127.0.0.1", port);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("onnection refused"), std::string::npos) << r.error().Message();
}

// A server that never answers holds the fetch only until the caller's
// deadline: one that accepts and stays silent (the handshake waits), and one
// whose full accept queue drops the connection request (the connect waits).
TEST(TrustOnFirstUse, SilentServerEndsByTheDeadline) {
  for (bool accepts : {true, false}) {
    int port = 0;
    int lfd = Listen(&port);
    int held = -1;
    std::jthread acceptor;
    if (accepts) {
      acceptor = std::jthread([&] { held = accept(lfd, nullptr, nullptr); });
    } else {
      ASSERT_EQ(listen(lfd, 0), 0);
      held = Dial(port);  // fills the accept queue: later connection requests are dropped
      ASSERT_GE(held, 0);
    }
    auto fetch = std::async(std::launch::async, [port] {
      return RetrievePeerCertificates("127.0.0.1", port, std::chrono::steady_clock::now() + 300ms);
    });
    bool ended = fetch.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(ended) << (accepts ? "silent server" : "full accept queue") << ": the fetch hangs";
    if (!ended) shutdown(lfd, SHUT_RDWR);
    if (acceptor.joinable()) acceptor.join();
    if (!ended && held >= 0) shutdown(held, SHUT_RDWR);
    auto r = fetch.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is<sync::DeadlineExceededError>()) << r.error().Message();
    if (held >= 0) close(held);
    close(lfd);
  }
}

TEST(PeerHost, FromURL) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://proxy.example:8443/api/v1", "proxy.example"},
      {"https://[::1]:443/x", "::1"},
      {"10.0.0.5:443", "10.0.0.5"},
      {"host", "host"},
      {"fe80::1", "fe80::1"},
      {"https://user@h.example/p?q", "h.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(HostFromURL(c.url), c.host) << c.url;
}

}  // namespace
}  // namespace jorv::sec
