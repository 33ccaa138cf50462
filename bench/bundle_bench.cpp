// A full install bundle with a 200 MB database package (random bytes, which
// gzip cannot shrink): seconds and the growth of the process's peak RSS,
// beside `tar czf` of the same files. The archive goes to a temporary file
// as it is built, so the peak should grow by buffers, not by the package.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "common/http/server.h"
#include "common/http/testing.h"
#include "common/logs/logtest.h"
#include "control-agent/pod/bundles/bundle.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/proxies/proxy_agent.h"
#include "security/sec/agent_security.h"

namespace {

using namespace jorv;
using namespace std::chrono_literals;
namespace b = jorv::controlagent::pod::bundles;
namespace pod = jorv::controlagent::pod;
namespace ht = jorv::http::testing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The figure is a high-water mark in kilobytes (Linux) that never falls, so the difference of two
// readings shows only growth beyond the earlier peak, and 0 when the work between them stayed
// below it.
long PeakKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
  logs::testing::TempDir logDir, secret, files;
  logs::testing::SetupFileLogger(logDir.path());
  auto ca = ht::MakeCA("storage CA");
  auto leaf = ht::MakeLeaf("storage", {"127.0.0.1"}, &ca);
  fs::create_directories(secret.path() + "/CAs");
  std::ofstream(secret.path() + "/CAs/storage.pem") << ht::PEM(ca.cert.get());
  auto id = sec::AgentSecurityConfig::New(secret.path(), "", {"127.0.0.1"}, false);
  if (!id.ok()) return 1;
  (*id)->Globalize();
  http::ServerOptions so;
  so.addresses = {"127.0.0.1"};
  so.tls = ht::ServerContext(leaf, {});
  // As a server setting this means that no certificate is asked of the client.
  SSL_CTX_set_verify(so.tls.get(), SSL_VERIFY_NONE, nullptr);
  // The context takes a reference of its own, so ca keeps its certificate; the CA is sent along
  // with the leaf.
  SSL_CTX_add1_chain_cert(so.tls.get(), ca.cert.get());
  auto kuvo = http::Server::Start(so, [](http::Request&, http::Response& w) { w.Write("{}"); });
  if (!kuvo.ok()) return 1;

  // The bundle's inputs lie apart from the empty program directory, and the anchor's archive is
  // later written outside both.
  const std::string bin = files.path() + "/bin", dir = files.path() + "/bundle/linux/x86_64";
  fs::create_directories(bin);
  fs::create_directories(dir);
  for (const char* small : {"jorvctlnodb", "jorvmnt", "wexil", "libncurses.so.5", "libtinfo.so.5"})
    std::ofstream(dir + "/" + small) << "#!/bin/sh\n";
  {
    // The enclosing block closes the stream, so the whole package is on disk before the bundle is
    // built.
    std::ofstream pkg(dir + "/pkg.tar.gz", std::ios::binary);
    // The fixed seed gives the same package on every run.
    std::mt19937_64 rng(200);
    std::string chunk(1 << 20, '\0');
    for (int mb = 0; mb < 200; ++mb) {
      // Each draw fills 8 bytes; the chunk's 1,048,576 bytes are a multiple of 8, so 131,072 draws
      // fill it exactly.
      for (size_t i = 0; i < chunk.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(chunk.data() + i, &v, 8);
      }
      pkg.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  b::BundleSources().programDir = bin;
  auto p = *pod::NewPod("bench");
  p->Secret = secret.path();
  p->BoundPath = "/srv/jorv/bound";
  p->KuvoS.ServerAddr = "127.0.0.1";
  p->KuvoS.ServerPort = (*kuvo)->port();
  pod::ProxyAgent pa;
  pa.ID = 1;
  pa.Addr = "127.0.0.1";
  pa.Port = 3338;
  pa.pod = p.get();

  b::BundleReq req;
  req.DBPkg = "pkg.tar.gz";
  // Read after the set-up, so that the memory used for the server and for writing the package is
  // already within this peak.
  const long before = PeakKB();
  auto t = Clock::now();
  auto built = b::BuildBundle(*p, pa, req, true);
  const double ours = Seconds(t);
  if (!built.ok()) {
    std::fprintf(stderr, "%s\n", built.error().Message().c_str());
    return 1;
  }
  // Read before the anchor runs; tar's memory would not count in any case, as it runs in a child
  // process and RUSAGE_SELF leaves children out.
  const long after = PeakKB();

  t = Clock::now();
  // The names match the files written above, so both archives hold the same payload; the directory
  // change keeps the stored names free of the temporary path.
  const std::string cmd = "cd '" + dir + "' && tar czf '" + files.path() + "/anchor.tar.gz' jorvctlnodb jorvmnt wexil pkg.tar.gz libncurses.so.5 libtinfo.so.5";
  if (std::system(cmd.c_str()) != 0) return 1;
  const double anchor = Seconds(t);
  struct stat st {};
  stat((files.path() + "/anchor.tar.gz").c_str(), &st);

  std::printf("full bundle, 200 MB package: %.2f s, %.1f MB archive, peak RSS +%.1f MB\n", ours,
              built->size() / 1048576.0, (after - before) / 1024.0);
  std::printf("anchor tar czf of the same files: %.2f s, %.1f MB archive\n", anchor, st.st_size / 1048576.0);
  (*kuvo)->Shutdown(0ms);
  return 0;
}
