// The install bundle routes through the primary's HTTPS server, against the
// private MariaDB, a storage server presenting a CA-signed chain over TLS
// and proxy peers started from what a bundle carries.
#include "control-agent/api/bundle_handlers.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/server.h"
#include "control-agent/api/auth_token.h"
#include "control-agent/api/testing_db_primary.h"
#include "control-agent/pod/bundles/bundle.h"
#include "control-agent/pod/proxies/proxy_rest.h"
#include "control-agent/pod/proxies/proxy_test_util.h"
#include "control-agent/util/banner.h"
#include "security/sec/cert.h"

namespace jorv::controlagent::api {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::DbPrimaryFixture;
namespace b = pod::bundles;
namespace fs = std::filesystem;
namespace pp = jorv::platform::proxypeer;
namespace ht = jorv::http::testing;

// The account's secret is also one of the texts the first test looks for in the bundle, so it has
// to be distinctive enough not to turn up by chance.
constexpr const char* kAccount = "acct1";
constexpr const char* kSecret = "acct-secret-0016";

// One archive entry as the tests compare it. The owner ids start at -1, so that an entry never
// filled in cannot pass for one owned by 0.
struct Member {
  std::string name;
  mode_t mode = 0;
  int64_t uid = -1, gid = -1;
  bool named = false;  // an owner or group name is set
  std::string data;
};

// Unpacks a gzip tar held in memory, keeping the entries in archive order, which the first test
// compares as well. The reader works on tgz in place, so tgz has to outlive it, as it does here.
std::vector<Member> Members(const std::string& tgz) {
  std::vector<Member> out;
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), tgz.data(), tgz.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << "not a gzip tar: " << archive_error_string(a.get());
    return out;
  }
  archive_entry* e = nullptr;
  // The loop ends at the end of the archive and equally at a header that cannot be read; the
  // members gathered so far are returned in both cases.
  while (archive_read_next_header(a.get(), &e) == ARCHIVE_OK) {
    Member m;
    m.name = archive_entry_pathname(e);
    m.mode = archive_entry_perm(e);
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    // libarchive may give null or an empty text for a missing name, and both count as not named.
    const char* un = archive_entry_uname(e);
    const char* gn = archive_entry_gname(e);
    m.named = (un && *un) || (gn && *gn);
    char buf[65536];
    // archive_read_data gives 0 at the end of the entry and a negative number on an error, so
    // either ends the loop.
    for (la_ssize_t n; (n = archive_read_data(a.get(), buf, sizeof buf)) > 0;) m.data.append(buf, static_cast<size_t>(n));
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Member>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name);
  return out;
}

// The pointer leads into ms and is good only while that vector lives unchanged. Calling it on the
// result of Members directly works within one statement, as the temporary lasts to its end. Null
// means there is no such member.
const Member* Find(const std::vector<Member>& ms, const std::string& name) {
  for (const auto& m : ms)
    if (m.name == name) return &m;
  return nullptr;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two ports nobody listens on now.
std::pair<uint16_t, uint16_t> FreePorts() {
  uint16_t out[2];
  int fds[2];
  // Port 0 in the zeroed address lets the system choose, and getsockname reads the choice back.
  // Both sockets stay open until both ports are known, otherwise the second could be given the
  // port the first had just released.
  for (int i = 0; i < 2; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fds[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fds[i], reinterpret_cast<sockaddr*>(&a), &n);
    out[i] = ntohs(a.sin_port);
  }
  close(fds[0]);
  close(fds[1]);
  return {out[0], out[1]};
}

// Bytes gzip cannot shrink.
std::string RandomBytes(size_t n) {
  // The seed is fixed, so each run and each call gives the same bytes. Only whole groups of eight
  // are filled; a remainder would stay zero, but the sizes used here are multiples of 8.
  std::string out(n, '\0');
  std::mt19937_64 rng(49);
  for (size_t i = 0; i + 8 <= out.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

// The name a CA certificate has in the bundle: the fingerprint without its first seven characters,
// decoded from base64, and the first four bytes of that in hex. Bytes 0a ff 10 02 and so on give
// "secrets/CAs/0aff1002.crt".
std::string CAName(X509* c) {
  auto raw = sec::Base64Decode(sec::X509Fingerprint(c).fingerprint.substr(7), false);
  std::string hex;
  for (unsigned char ch : *raw) hex += fmt::format("{:02x}", ch);
  return "secrets/CAs/" + hex.substr(0, 8) + ".crt";
}

// Sets up what a bundle is built from: an agent identity, a storage server that presents its CA, a
// directory of program files and an account with a schema of its own. Tests add proxies with
// AddProxy, call the routes with Do, and unpack the reply with Members.
class BundleRoutesTest : public DbPrimaryFixture {
 protected:
  void SetUp() override {
    DbPrimaryFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;

    // The agent trusts the storage server's CA, as its CAs directory says.
    kuvoCA_ = ht::MakeCA("storage CA");
    kuvoLeaf_ = ht::MakeLeaf("storage", {"127.0.0.1"}, &kuvoCA_);
    fs::create_directories(secret_.path() + "/CAs");
    // The CA has to be on disk before the security config is made from this directory. The test
    // with the distrusted storage server empties the directory and makes the config anew for the
    // same reason.
    std::ofstream(secret_.path() + "/CAs/storage.pem") << ht::PEM(kuvoCA_.cert.get());
    auto id = sec::AgentSecurityConfig::New(secret_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(id.ok()) << id.error().Message();
    identity_ = *id;
    identity_->Globalize();
    // Marker texts standing in the primary's store files. The first test looks for "primary store"
    // in the bundle, which finds either file, since the second text begins with the first.
    std::ofstream(secret_.path() + "/api.enc") << "primary store";
    std::ofstream(secret_.path() + "/api.pwd") << "primary store key";

    http::ServerOptions so;
    so.addresses = {"127.0.0.1"};
    so.tls = ht::ServerContext(kuvoLeaf_, {identity_->GetX509Certificate()});
    // The storage server asks for no client certificate, so the certificates it presents can be
    // fetched by a client that has none to show.
    SSL_CTX_set_verify(so.tls.get(), SSL_VERIFY_NONE, nullptr);
    // The CA is sent along with the leaf, because the bundle is expected to carry the CA of the
    // storage server and not just the leaf.
    SSL_CTX_add1_chain_cert(so.tls.get(), kuvoCA_.cert.get());
    auto kuvo = http::Server::Start(so, [](http::Request&, http::Response& w) { w.Write("{}"); });
    ASSERT_TRUE(kuvo.ok()) << kuvo.error().Message();
    kuvo_ = std::move(*kuvo);

    // The bundle directory beside a program directory of the test's own.
    bin_ = files_.path() + "/bin";
    dir_ = files_.path() + "/bundle/linux/x86_64";
    fs::create_directories(bin_);
    fs::create_directories(dir_);
    // The contents are short markers to compare with the archive's members. The first file changes
    // its name on the way: jorvctlnodb is packed as jorvctl.
    for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"jorvctlnodb", "#!/bin/sh\necho jorvctl\n"}, {"jorvmnt", "#!/bin/sh\necho jorvmnt\n"},
             {"wexil", "#!/bin/sh\necho wexil\n"}, {std::string(b::kDefaultDBPackage), "database package"},
             {"libncurses.so.5", "ncurses"}, {"libtinfo.so.5", "tinfo"}}) {
      std::ofstream(dir_ + "/" + name) << text;
      ::chmod((dir_ + "/" + name).c_str(), name.rfind("lib", 0) == 0 || name == b::kDefaultDBPackage ? 0644 : 0755);
    }
    std::ofstream(bin_ + "/.kuvo_jorv.defaults.json") << "{\"mount\": true}";
    // BundleSources hands out a reference to shared settings, so the old value is copied before
    // the change and put back in TearDown; otherwise later tests would look in a directory that is
    // gone.
    savedSources_ = b::BundleSources();
    b::BundleSources().programDir = bin_;

    acct_ = AddAccount(kAccount, "acct-key", kSecret);
    ASSERT_TRUE(acct_);
    acct_->Secret = secret_.path();
    acct_->BoundPath = "/srv/jorv/bound";
    acct_->StartTime = jorv::util::Time::Now();
    // The address and port come from the running storage server, which is why it is started before
    // the account is filled in.
    acct_->KuvoS.ServerAddr = "127.0.0.1";
    acct_->KuvoS.ServerPort = kuvo_->port();
    auto h = db_.Open(db_.NewSchema("bundles"));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    acct_->DbHandle = *h;
    // The primary starts last, so that no request can meet an account without its storage server
    // or database handle.
    Start();
  }
  void TearDown() override {
    DbPrimaryFixture::TearDown();
    // The storage server is null when SetUp broke off before starting it.
    if (kuvo_) kuvo_->Shutdown(0ms);
    b::BundleSources() = savedSources_;
  }

  // Registers the agent under the id the routes take from the path. Its pod is a plain pointer to
  // the fixture's account, which has to outlive the agent. The tests change Port afterwards
  // through the returned pointer.
  std::shared_ptr<pod::ProxyAgent> AddProxy(int64_t id, const std::string& addr = "127.0.0.1", int64_t port = 3338) {
    auto pa = std::make_shared<pod::ProxyAgent>();
    pa->ID = id;
    pa->Name = "p" + std::to_string(id);
    pa->Addr = addr;
    pa->Port = port;
    pa->pod = acct_.get();
    acct_->ProxyAgentsHM.Store(id, pa);
    return pa;
  }

  // Posts to the primary over TLS, trusting only the fixture's CA and signing a new token, good
  // for 86400 seconds, for each call. When the call itself fails, the test is marked failed and an
  // empty response comes back, so the caller can still look at its status.
  http::ClientResponse Do(const std::string& path, const std::string& body = "") const {
    http::ClientRequest req;
    req.method = "POST";
    req.url = URL(API(path));
    req.body = body;
    const int64_t now = jorv::util::Time::Now().Unix();
    TokenClaims c{kAccount, "acct-key", "JORV Control Agent", now, now, now + 86400};
    req.headers.Add("Authorization", "Bearer " + *SignToken(c, *env_->tokenKey()));
    auto client = ht::ClientWith(ht::ClientContext(nullptr, {ca_.cert.get()}));
    auto r = client.Do(req);
    EXPECT_TRUE(r.ok()) << path << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : http::ClientResponse{};
  }

  // Sorted, because a directory is listed in no fixed order and the first test compares two
  // listings.
  std::vector<std::string> CAsFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(secret_.path() + "/CAs")) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  int64_t Rows(int64_t id) { return db_.Count(acct_->DbHandle->Schema, "proxybundle", fmt::format("proxyid={}", id)); }

  // A peer serving with the bundle's identity and trusting its CAs.
  std::unique_ptr<pp::ProxyPeer> PeerFrom(const std::vector<Member>& ms) {
    // Needs the members of a full bundle: an upgrade bundle has no secrets/certificate.pem, and
    // Find would give null. The peer listens on the port written in the bundle's configuration, so
    // the agent's Port must be set before the bundle is requested.
    pp::PeerOptions o;
    o.certPem = Find(ms, "secrets/certificate.pem")->data;
    o.keyPem = Find(ms, "secrets/private.pem")->data;
    o.keyPassword = Find(ms, "secrets/private.pwd")->data;
    for (const auto& m : ms)
      if (m.name.rfind("secrets/CAs/", 0) == 0) o.clientCAPems.push_back(m.data);
    auto cfg = json::parse(Find(ms, "config_proxy.json")->data);
    // The configuration holds the port as a text, such as "3338".
    o.port = static_cast<uint16_t>(std::stoi(cfg["pod"]["api_port"].get<std::string>()));
    auto p = std::make_unique<pp::ProxyPeer>(o);
    if (Error err = p->Start()) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
    return p;
  }
  // Whether one call through the proxy client reaches the peer.
  static bool Reaches(pod::ProxyAgent& pa) {
    // Only whether the call completes counts; the status of the reply is not looked at. A client
    // that cannot be made, for instance, also reads as not reached.
    auto c = pod::proxies::ProxyClient(pa, pod::proxies::CallKind::kShort);
    if (!c.ok()) return false;
    http::ClientRequest req;
    req.method = "GET";
    req.url = pod::proxies::ProxyURL(pa, "trace");
    return c->Do(req).ok();
  }

  logs::testing::TempDir secret_, files_;
  std::shared_ptr<sec::AgentSecurityConfig> identity_;
  ht::Identity kuvoCA_, kuvoLeaf_;
  std::unique_ptr<http::Server> kuvo_;
  std::string bin_, dir_;
  b::BundleSourceDirs savedSources_;
  std::shared_ptr<pod::Pod> acct_;
};

TEST_F(BundleRoutesTest, AnEmptyBodyGivesTheFullBundleWithoutASecretOfThePrimary) {
  AddProxy(7);
  // Taken before the request, to show afterwards that the proxy's new certificate was not added to
  // the CAs the agent trusts.
  const auto before = CAsFiles();
  auto r = Do("proxy/7/bundle");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/gzip");
  EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"bundle.tar.gz\"");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  const auto ms = Members(r.body);
  const std::string own = CAName(identity_->GetX509Certificate()), storage = CAName(kuvoCA_.cert.get());
  std::vector<std::string> cas = {own, storage};
  const std::string pkg(b::kDefaultDBPackage);
  // The order of the members is part of the check, not just their presence.
  EXPECT_EQ(Names(ms), (std::vector<std::string>{"config_proxy.json", "run.sh", "jorvctl", "jorvmnt",
                                                 ".kuvo_jorv.defaults.json", "wexil", pkg, "deps/libncurses.so.5",
                                                 "deps/libtinfo.so.5", own, storage, "secrets/certificate.pem",
                                                 "secrets/private.pem", "secrets/private.pwd"}));
  // The defaults file and libtinfo have no entry here, so the loop below checks only their owner.
  const std::map<std::string, mode_t> modes = {
      {"config_proxy.json", 0600}, {"run.sh", 0700}, {"jorvctl", 0755}, {"jorvmnt", 0755},
      {"wexil", 0755}, {pkg, 0644}, {"deps/libncurses.so.5", 0644}, {own, 0644}, {storage, 0644},
      {"secrets/certificate.pem", 0644}, {"secrets/private.pem", 0600}, {"secrets/private.pwd", 0600}};
  for (const auto& m : ms) {
    EXPECT_EQ(m.uid, 0) << m.name;
    EXPECT_EQ(m.gid, 0) << m.name;
    EXPECT_FALSE(m.named) << m.name;
    if (auto it = modes.find(m.name); it != modes.end()) {
      EXPECT_EQ(m.mode, it->second) << m.name;
    }
  }
  EXPECT_EQ(Find(ms, "jorvctl")->data, ReadAll(dir_ + "/jorvctlnodb"));
  EXPECT_EQ(Find(ms, pkg)->data, "database package");
  EXPECT_EQ(Find(ms, own)->data, ht::PEM(identity_->GetX509Certificate()));
  EXPECT_EQ(Find(ms, storage)->data, ht::PEM(kuvoCA_.cert.get()));
  // The configuration names the pod's storage server.
  EXPECT_EQ(Find(ms, "config_proxy.json")->data,
            fmt::format("{{\n\t\"pod\": {{\n\t\t\"kuvo_addr\": \"127.0.0.1\",\n\t\t\"kuvo_port\": {},\n"
                        "\t\t\"secret_path\": \"secrets\",\n\t\t\"log_path\": \"log\",\n\t\t\"pod_user\": \"jorv\",\n"
                        "\t\t\"api_port\": \"3338\"\n\t}},\n\t\"mount_agent\": {{\n\t\t\"agent_path\": \".\",\n"
                        "\t\t\"agent_name\": \"jorvmnt\",\n\t\t\"mount_point\": \"mount\"\n\t}}\n}}\n",
                        kuvo_->port()));
  EXPECT_NE(Find(ms, "run.sh")->data.find("sudo mkdir -p '/srv/jorv/bound'\n"), std::string::npos);
  // No store, no key and no password of the primary.
  std::string all;
  // All contents are joined, so one search per secret covers every member, the scripts and the
  // configuration included.
  for (const auto& m : ms) all += m.data;
  for (const std::string& secret : {std::string("primary store"), std::string(kSecret), db_.osPassword_})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  // The bundle does have a member called secrets/private.pem, but it is the proxy's own key. So
  // the text of the primary's key is looked for, not the file name.
  EXPECT_EQ(all.find(ReadAll(secret_.path() + "/private.pem")), std::string::npos);
  // The proxy certificate names the agent's address and localhost; it is
  // pinned for proxy 7 only and put among no CAs.
  auto certs = sec::CertificatesFromPEM(Find(ms, "secrets/certificate.pem")->data);
  ASSERT_EQ(certs.size(), 1u);
  // The OpenSSL checks give 1 for a match, 0 for none and a negative number for an error, hence
  // the comparison with 1 and not a test for non-zero.
  EXPECT_EQ(X509_check_ip_asc(certs[0].get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_host(certs[0].get(), "localhost", 9, 0, nullptr), 1);
  EXPECT_EQ(CAsFiles(), before);
  EXPECT_TRUE(fs::exists(pod::proxies::ProxyPinDir(*acct_, 7)));
  EXPECT_FALSE(fs::exists(pod::proxies::ProxyPinDir(*acct_, 8)));
  // The bundle route records nothing.
  EXPECT_EQ(Rows(7), 0);
}

TEST_F(BundleRoutesTest, PeersStartedFromTwoBundlesAreReachedUntilTheirPinsGo) {
  // A port of its own for each peer: the first bundle's is taken when the second starts.
  const auto [port1, port2] = FreePorts();
  auto pa = AddProxy(3, "127.0.0.1", port1);
  // The custom host is added to the certificate's names and does not replace the agent's address:
  // the checks below find both.
  auto first = Do("proxy/3/bundle", R"({"custom_hosts":"proxy.example.com"})");
  ASSERT_EQ(first.status, 200) << first.body;
  auto firstMs = Members(first.body);
  auto p1 = PeerFrom(firstMs);
  ASSERT_TRUE(p1);
  EXPECT_TRUE(Reaches(*pa));
  auto certs = sec::CertificatesFromPEM(Find(firstMs, "secrets/certificate.pem")->data);
  // A length of 0 makes OpenSSL measure the name itself; the 9 in the test above is the length of
  // "localhost".
  EXPECT_EQ(X509_check_host(certs[0].get(), "proxy.example.com", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(certs[0].get(), "127.0.0.1", 0), 1);

  pa->Port = port2;
  auto second = Do("proxy/3/bundle");
  ASSERT_EQ(second.status, 200);
  auto secondMs = Members(second.body);
  // Each bundle gets a certificate of its own, even for the same proxy.
  EXPECT_NE(Find(secondMs, "secrets/certificate.pem")->data, Find(firstMs, "secrets/certificate.pem")->data);
  auto p2 = PeerFrom(secondMs);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(Reaches(*pa));
  // Back to the first peer: making the second bundle must not have dropped the pin of the first.
  pa->Port = port1;
  EXPECT_TRUE(Reaches(*pa));

  // Another proxy is not trusted with either certificate.
  auto other = AddProxy(4, "127.0.0.1", port1);
  EXPECT_FALSE(Reaches(*other));
  // The clean-up removes the pins: neither works any more.
  ASSERT_FALSE(pod::proxies::RemoveProxyPins(*acct_, 3));
  // Both peers are still running, so a failure now comes from the missing pins and not from a peer
  // that has gone.
  EXPECT_FALSE(Reaches(*pa));
  pa->Port = port2;
  EXPECT_FALSE(Reaches(*pa));
}

// Each case is refused before a certificate is made, so after all of them proxy 5 has neither a
// pin directory nor a row.
TEST_F(BundleRoutesTest, RefusedRequestsMakeAndPinNothing) {
  AddProxy(5);
  struct Case {
    std::string path, body;
    int status;
    std::string error;
  };
  // The error is looked for as a part of the reply's text. The broken body "{" has an empty one,
  // which matches whatever the decoder says, so that case checks the status and the JSON form
  // only.
  const std::vector<Case> cases = {
      {"proxy/abc/bundle", "", 400, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"proxy/99/bundle", "", 404, "proxy not registered"},
      {"proxy/99/upgrade", "", 404, "proxy not registered"},
      {"proxy/5/bundle", "{", 400, ""},
      {"proxy/5/bundle", R"({"user":"jo'rv"})", 400, "user: jo'rv does not validate as a user name"},
      {"proxy/5/bundle", R"({"user":"jo rv"})", 400, "user"},
      {"proxy/5/upgrade", R"({"mount_point_path":"-m"})", 400, "mount_point_path"},
      {"proxy/5/bundle", R"({"log_path":"a/../../b"})", 400, "log_path"},
      {"proxy/5/bundle", R"({"db_package":"../x"})", 400, "db_package"},
      {"proxy/5/upgrade", R"({"central_ca_dns_name":"kuvo:443"})", 400, "central_ca_dns_name"},
      {"proxy/5/bundle", R"({"custom_hosts":"a.example.com,host:22"})", 400,
       "custom_hosts: host:22 does not validate as host"},
  };
  for (const auto& c : cases) {
    auto r = Do(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << " -> " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_NE(j["error"].get<std::string>().find(c.error), std::string::npos) << r.body;
  }
  EXPECT_FALSE(fs::exists(pod::proxies::ProxyPinDir(*acct_, 5)));
  EXPECT_EQ(Rows(5), 0);
}

TEST_F(BundleRoutesTest, AMissingFileIsA500WithoutArchiveBytesExceptTheOptionalDefaults) {
  AddProxy(6);
  // This file may be missing: the bundle is still built, just without that member.
  fs::remove(bin_ + "/.kuvo_jorv.defaults.json");
  auto ok = Do("proxy/6/bundle");
  ASSERT_EQ(ok.status, 200);
  EXPECT_FALSE(Find(Members(ok.body), ".kuvo_jorv.defaults.json"));
  // The successful download left a pin. It is removed so that the last check speaks only of the
  // failed builds.
  fs::remove_all(pod::proxies::ProxyPinDir(*acct_, 6));
  // The library is not put back for the second round, yet the error must then name jorvmnt, so the
  // programs have to be dealt with ahead of the libraries.
  for (const char* missing : {"libncurses.so.5", "jorvmnt"}) {
    fs::remove(dir_ + "/" + missing);
    // Proxy 6 has no version and no recorded row, so the upgrade route takes the full form too and
    // fails on the missing library just the same.
    for (const char* route : {"proxy/6/bundle", "proxy/6/upgrade"}) {
      auto r = Do(route);
      EXPECT_EQ(r.status, 500) << missing << " " << route;
      // A position of 0 means the type begins with application/json; parameters may follow it.
      EXPECT_EQ(r.headers.Get("Content-Type").find("application/json"), 0u) << r.headers.Get("Content-Type");
      auto j = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r.body;
      EXPECT_NE(j["error"].get<std::string>().find(missing), std::string::npos) << r.body;
    }
  }
  EXPECT_FALSE(fs::exists(pod::proxies::ProxyPinDir(*acct_, 6)));
}

TEST_F(BundleRoutesTest, AStorageServerTheAgentDoesNotTrustGivesNoBundle) {
  AddProxy(8);
  fs::remove_all(secret_.path() + "/CAs");
  fs::create_directories(secret_.path() + "/CAs");
  // The config made in SetUp already knows the storage CA, so emptying the directory is not enough
  // and a new one has to take its place.
  auto id = sec::AgentSecurityConfig::New(secret_.path(), "", {"127.0.0.1"}, false);
  ASSERT_TRUE(id.ok());
  (*id)->Globalize();
  auto r = Do("proxy/8/bundle");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("while retrieving peer certificates"), std::string::npos) << r.body;
  // The storage server's chain is fetched before anything is pinned, so the failure leaves no
  // directory behind.
  EXPECT_FALSE(fs::exists(pod::proxies::ProxyPinDir(*acct_, 8)));
}

TEST_F(BundleRoutesTest, TwoDownloadsAtOnceCarryTheWholePackage) {
  AddProxy(10);
  // 16 MiB that gzip cannot shrink need at least sixteen of SendBundle's 1 MiB pieces, which gives
  // the two downloads time to overlap.
  const std::string pkg = RandomBytes(16 << 20);
  std::ofstream(dir_ + "/big.tar.gz", std::ios::binary) << pkg;
  auto one = std::async(std::launch::async, [&] { return Do("proxy/10/bundle", R"({"db_package":"big.tar.gz"})"); });
  auto two = std::async(std::launch::async, [&] { return Do("proxy/10/bundle", R"({"db_package":"big.tar.gz"})"); });
  for (auto* f : {&one, &two}) {
    auto r = f->get();
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
    auto ms = Members(r.body);
    ASSERT_TRUE(Find(ms, "big.tar.gz"));
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both packages on a failure.
    EXPECT_TRUE(Find(ms, "big.tar.gz")->data == pkg);
    EXPECT_NE(Find(ms, "run.sh")->data.find("-db-pkg 'big.tar.gz'"), std::string::npos);
  }
  // Both certificates are pinned.
  size_t pins = 0;
  // is_regular_file adds 1 or 0, so the sum is the number of pin files; two downloads for one
  // proxy must not overwrite each other's.
  for (const auto& e : fs::directory_iterator(pod::proxies::ProxyPinDir(*acct_, 10))) pins += e.is_regular_file();
  EXPECT_EQ(pins, 2u);
}

// The connection a handler takes over, recording what it is sent.
class Recorded final : public http::TakenConnection {
 public:
  Result<size_t> Read(char*, size_t) override { return errors::New("closed"); }
  Error Write(std::string_view data) override {
    sent += data;
    ++writes;
    return {};
  }
  void Close() override { closed = true; }
  std::string sent;
  int writes = 0;
  bool closed = false;
};

TEST_F(BundleRoutesTest, TheArchiveGoesOverTheTakenConnectionInPiecesNotThroughTheResponse) {
  AddProxy(11);
  // Three MiB of random bytes make an archive of at least three pieces, which together with the
  // head gives more than the two writes checked below.
  const std::string pkg = RandomBytes(3 << 20);
  std::ofstream(dir_ + "/big.tar.gz", std::ios::binary) << pkg;
  // The handler is called without a server, so the path variable and the pod, which routing and
  // authentication would otherwise supply, are set by hand.
  http::Request r;
  r.body = R"({"db_package":"big.tar.gz"})";
  r.pathVars["id"] = "11";
  SetRequestPod(r, acct_);
  auto conn = std::make_shared<Recorded>();
  http::Response w;
  // The function shares ownership of the connection, so the test can still read what was recorded
  // after the handler has let go of it.
  w.SetTakeOver([conn] { return conn; });
  RetrieveFullBundle(r, w);
  EXPECT_TRUE(w.TakenOver());
  // Nothing may pass through the response as well, or the archive would be held in memory after
  // all.
  EXPECT_EQ(w.BytesWritten(), 0u);
  EXPECT_TRUE(conn->closed);
  const size_t end = conn->sent.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  // The head keeps its last line break, so each header can be searched for with its "\r\n"; the
  // body starts after the empty line. In "A: b\r\n\r\nX" end is 4, the head is the first 6
  // characters and the body starts at 8.
  const std::string head = conn->sent.substr(0, end + 2), body = conn->sent.substr(end + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: application/gzip\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"bundle.tar.gz\"\r\n"), std::string::npos);
  EXPECT_NE(head.find(fmt::format("Content-Length: {}\r\n", body.size())), std::string::npos) << head;
  EXPECT_GT(conn->writes, 2);  // the head, then the file a piece at a time
  EXPECT_TRUE(Find(Members(body), "big.tar.gz")->data == pkg);
}

TEST_F(BundleRoutesTest, UpgradeTable) {
  // Taken from the program, so the cases for an agent of the same version stay right when that
  // version changes.
  const std::string own(util::AgentVersion());
  struct Case {
    std::string version;  // the agent's banner
    int64_t pkgType;
    int status;
    bool full;
    std::string rowAfter;  // "-": no row
  };
  // The order matters, because each case starts from the row the one before it left. An empty
  // banner with pkg_type 0 gives the full bundle while there is no row, but the upgrade form once
  // the own version is recorded. Types 1 and 2 fix the form and record nothing. An unreadable
  // version is recorded even though the call ends in 500, and a text without a banner leaves the
  // row alone.
  const std::vector<Case> cases = {
      {"Server Version: 8.1.0.1; Build: 1; Commit: x", 1, 200, true, "-"},
      {"Server Version: " + own + "; Build: 1; Commit: x", 1, 200, true, "-"},
      {"Server Version: 8.1.0.1; Build: 1; Commit: x", 2, 200, false, "-"},
      {"", 0, 200, true, "-"},
      {"Server Version: " + own + "; Build: 1; Commit: x", 0, 200, false, own},
      {"", 0, 200, false, own},
      {"Server Version: " + own + "; Build: 2; Commit: y", 0, 200, false, own},
      {"Server Version: 8.1.21.7; Build: 1; Commit: x", 0, 200, true, "8.1.21.7"},
      {"Server Version: 8.1.21.7; Build: 1; Commit: x", 2, 200, false, "8.1.21.7"},
      {"Server Version: 8.X.21; Build: 1; Commit: x", 0, 500, false, "8.X.21"},
      {"no banner at all", 0, 500, false, "8.X.21"},
  };
  auto pa = AddProxy(9);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    {
      // Version is set under statusMutex, as the server may be reading the agent on a thread of
      // its own.
      std::lock_guard<std::mutex> l(pa->statusMutex);
      pa->Version = c.version;
    }
    // Doubled braces are fmt's way of writing one, so type 1 becomes {"pkg_type":1}.
    auto r = Do("proxy/9/upgrade", fmt::format(R"({{"pkg_type":{}}})", c.pkgType));
    EXPECT_EQ(r.status, c.status) << i << ": " << r.body;
    if (r.status == 200) {
      auto ms = Members(r.body);
      EXPECT_EQ(Find(ms, "secrets/certificate.pem") != nullptr, c.full) << i;
      EXPECT_EQ(Find(ms, "wexil") != nullptr, true) << i;
      EXPECT_EQ(Find(ms, std::string(b::kDefaultDBPackage)) != nullptr, c.full) << i;
      if (!c.full) {
        EXPECT_EQ(Names(ms).size(), 7u) << i;  // the five files and the two CAs
        EXPECT_EQ(Find(ms, "run.sh")->data.find("db-deploy"), std::string::npos);
      }
    } else {
      EXPECT_TRUE(json::parse(r.body, nullptr, false).contains("error")) << r.body;
    }
    std::string row = "-";
    // Only a single row is read. With two the text would stay "-", so a duplicate fails the cases
    // that expect a version.
    if (Rows(9) == 1) {
      auto h = acct_->DbHandle;
      EXPECT_FALSE(h->QueryRow(nullptr, db::WithSchema("select version, platform, arch from %s.proxybundle where proxyid=?", h->Schema),
                               {db::Value(int64_t{9})}, [&](const db::Cursor& cur) {
                                 row = cur.Text(0);
                                 EXPECT_EQ(cur.Text(1), "linux");
                                 EXPECT_EQ(cur.Text(2), "x86_64");
                               }));
    }
    EXPECT_EQ(row, c.rowAfter) << i;
  }
}

}  // namespace
}  // namespace jorv::controlagent::api
