// Container upload: closed dedup containers sent by the uploader threads to
// the in-process stand-in over loopback TLS, from the first upload pass to
// every row in state 2 (MB/s of container data); beside the same bytes
// written in 1,048,500-byte pieces over one plain TLS connection to a
// thread that reads and drops them (the anchor). Needs the MariaDB server
// of scripts/mariadb (JORV_TEST_DB_HOST/PORT/USER/PASSWORD); uses a
// database of its own.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "api/container_ops.h"
#include "api/session_pool.h"
#include "api/testing_pool.h"
#include "api/testing_tls.h"
#include "common/db/dsn.h"
#include "mount-agent/db/dbhandle.h"
#include "mount-agent/db/open.h"
#include "mount-agent/jorv/containers/chunk_image.h"
#include "mount-agent/jorv/containers/container_pool.h"
#include "mount-agent/jorv/filesystem.h"
#include "bench/bench_db.h"
#include "bench/bench_standin.h"
#include "platform/storage-server/server.h"
#include "security/sec/tls.h"

namespace {

using namespace ::jorv;
namespace mj = ::jorv::mountagent::jorv;
namespace mdb = ::jorv::mountagent::db;
namespace ss = ::jorv::platform::storageserver;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

[[noreturn]] void Die(const std::string& what) { bench::Die("cntrpool_bench", what); }

// The images of one container's data region: 1-MiB chunks of random bytes,
// stored unchanged.
std::vector<uint8_t> Images(size_t bytes) {
  // The fixed seed makes every call with the same size return the same bytes.
  std::mt19937_64 g(42);
  std::vector<uint8_t> out;
  // Only whole images are added: 32 MiB gives 32 of them, and a remainder below 1 MiB would be
  // left out.
  while (out.size() + kMiB <= bytes) {
    // The header's size is taken off the payload, so that header and payload together fill exactly
    // 1 MiB.
    std::string chunk(kMiB - mj::ChunkHeaderSize, '\0');
    for (auto& c : chunk) c = static_cast<char>(g());
    mj::ChunkHeader h;
    h.ChunkSize = static_cast<uint32_t>(chunk.size());
    h.MediaSize = static_cast<uint32_t>(mj::ChunkHeaderSize + chunk.size());
    h.Flags = mj::ChunkFlagImage;
    h.DigestType = 4;
    // The digest covers the payload alone, not the header before it.
    SHA1(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size(), h.DigestValue.data());
    const auto hb = h.GetBytes();
    out.insert(out.end(), hb.begin(), hb.end());
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  return out;
}

// Members are built in declared order, before the constructor's body runs, and go in reverse: the
// scratch directory first, the database last, once nothing is connected to it through the store.
struct Env {
  Env() {
    // A write to a connection the peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    auto store = mdb::NewDbHandle(db.dsn, true);
    if (!store.ok()) Die(store.error().Message());
    this->store = std::move(*store);
    fs.Options = std::make_unique<mj::JorvOptions>();
    fs.Options->ContainerUploaderCount = 4;
    fs.LockMgr = mj::NewLockMgr();
    fs.targetPool.targetPoolID = 7;
  }
  ~Env() {
    // The container pool holds plain pointers to fs and the store, so it must end before either of
    // them.
    fs.CntrPool.reset();
    store.reset();
  }

  // Called twice an iteration: first to write containers with no session pool set, then to upload
  // them. Assigning fs.CntrPool hands over ownership; callers reset the previous pool first, so
  // two never work on the same directory and rows.
  void StartPool() {
    mj::ContainerPoolTuning t;
    t.monitorPeriod = 10ms;
    auto p = mj::NewContainerPool(&fs, store.get(), 90, 128 * kMiB, 8388736, 4096, 4096, dir, t);
    if (!p.ok()) Die(p.error().Message());
    fs.CntrPool = std::move(*p);
  }

  bench::BenchDatabase db{"cntrpool_bench", "jb_cntrpool"};
  bench::BenchStandin standin = bench::StartBenchStandin("cntrpool_bench", 7, 16);
  std::unique_ptr<mdb::DbHandle> store;
  mj::Filesystem fs;
  bench::BenchTempDir tmp{"cntrpool_bench", "jorv-cntrpool-bench-"};
  const std::string& dir = tmp.path;
};

Env& E() { return bench::BenchEnv<Env>(); }

// Containers x MiB each, written while no server is reachable; then timed
// from the start of a pool that sees them all due to every row in state 2.
void BM_ContainerUpload(benchmark::State& state) {
  auto& e = E();
  const int count = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1)) * kMiB;
  const std::vector<uint8_t> images = Images(size);
  for (auto _ : state) {
    state.PauseTiming();
    // Must be cleared before the pool starts, or uploads could begin during the untimed writing.
    e.fs.SessPool = nullptr;
    e.StartPool();
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
      auto c = e.fs.CntrPool->AcquireContainer();
      if (!c.ok()) Die(c.error().Message());
      mj::ContainerRange* r = (*c)->AcquireRange(images.size());
      if (!r || r->Write(images)) Die("container write failed");
      // The count passed is the number of chunk images written, as each takes 1 MiB: 32 for a 32
      // MiB container.
      r->Release(static_cast<int64_t>(images.size() / kMiB));
      // The id is noted while the container is still held; the timed part finds its row by it.
      ids.push_back((*c)->CntrID);
      if (Error err = (*c)->Release(true)) Die(err.Message());
    }
    // The writing pool ends before the sessions are put in place, so that the whole upload falls
    // to the pool started under the clock.
    e.fs.CntrPool.reset();
    e.fs.SessPool = e.standin.pool.get();
    state.ResumeTiming();
    e.StartPool();
    // Waiting for the ids one after another ends when the slowest is done, whatever order they
    // finish in. A failed query counts as not done yet and is tried again after 1 ms.
    for (int64_t id : ids) {
      for (;;) {
        auto row = e.store->ContainerQuery(id);
        if (row.ok() && row->State == mdb::CntrStateDone) break;
        std::this_thread::sleep_for(1ms);
      }
    }
    state.PauseTiming();
    // The pool ends before its rows and files are removed, so that it no longer uses them and the
    // next iteration starts with none left to upload.
    e.fs.CntrPool.reset();
    for (int64_t id : ids) (void)e.store->ContainerDelete(id);
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(e.dir, ec)) std::filesystem::remove(f.path(), ec);
    // Balances the pause above: the next iteration begins by pausing, which needs a running timer.
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count * static_cast<int64_t>(images.size()));
}
// The runs move 8 x 32 = 256 MiB and 2 x 96 = 192 MiB an iteration. Wall time is used because the
// work is done in other threads, and the fixed count spares repeating the costly untimed writing.
BENCHMARK(BM_ContainerUpload)->Args({8, 32})->Args({2, 96})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Anchor: the same bytes over one TLS connection in pieces of the same size.
void BM_PlainTlsSendAnchor(benchmark::State& state) {
  auto& e = E();
  const size_t total = static_cast<size_t>(state.range(0)) * static_cast<size_t>(state.range(1)) * kMiB;
  const ss::TlsIdentity& id = e.standin.server->identity();
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(sctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(sctx, TLS1_2_VERSION);
  {
    BIO* b = BIO_new_mem_buf(id.chainPem.data(), static_cast<int>(id.chainPem.size()));
    X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(sctx, cert);
    while (X509* more = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) SSL_CTX_add_extra_chain_cert(sctx, more);
    // The context holds its own reference to the leaf, so this one is released; the extra chain
    // certificates were handed over to the context and go with it.
    X509_free(cert);
    BIO_free(b);
    // Reading past the last certificate leaves an error in OpenSSL's queue, which could otherwise
    // be taken for a failure of a later TLS call.
    ERR_clear_error();
    b = BIO_new_mem_buf(id.keyPem.data(), static_cast<int>(id.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(sctx, key);
    EVP_PKEY_free(key);
    BIO_free(b);
  }
  auto [lfd, port] = api::testing::ListenLoopback(1);
  // The sink serves one connection: for each iteration it reads total bytes, drops them and
  // answers with one byte.
  std::thread sink([lfd = lfd, sctx, total, iterations = state.max_iterations] {
    int c = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(1 << 20);
      for (;;) {
        size_t got = 0;
        while (got < total) {
          const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        // A short count means that the connection has ended, as it does after the last iteration,
        // and the thread finishes.
        if (got < total) break;
        const char ack = 1;
        if (SSL_write(ssl, &ack, 1) != 1) break;
      }
    }
    SSL_free(ssl);
    ::close(c);
    (void)iterations;
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("connect");
  SSL* ssl = SSL_new(e.standin.tls.get());
  SSL_set_fd(ssl, fd);
  sec::SetPeerHost(ssl, "127.0.0.1");
  if (SSL_connect(ssl) != 1) Die("handshake");
  std::vector<uint8_t> piece(api::ContainerDataPieceSize, 0x5A);
  for (auto _ : state) {
    size_t sent = 0;
    while (sent < total) {
      // The last piece is cut to what remains, so the sink's count comes out exactly at total.
      const size_t n = std::min(piece.size(), total - sent);
      if (SSL_write(ssl, piece.data(), static_cast<int>(n)) != static_cast<int>(n)) Die("write");
      sent += n;
    }
    // Without this wait the clock would stop while data still sat in socket buffers, unread by the
    // sink.
    char ack = 0;
    if (SSL_read(ssl, &ack, 1) != 1) Die("ack");
  }
  // The close notice ends the sink's pending read; it has to come before the join, which would
  // otherwise wait forever.
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  // The thread uses the listening socket and the server context, so both are released only after
  // it has ended.
  sink.join();
  ::close(lfd);
  SSL_CTX_free(sctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(total));
}
// The sizes match those of the upload, so the rates can be read side by side; connecting and the
// handshake come before the loop and are not timed.
BENCHMARK(BM_PlainTlsSendAnchor)->Args({8, 32})->Args({2, 96})->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// Env is made by the first benchmark that asks for it and deleted here after the last, which also
// drops its database.
int main(int argc, char** argv) { return bench::RunBenchmarks<Env>(argc, argv); }
