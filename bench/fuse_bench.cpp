// FUSE layer throughput: GETATTR operations per second and sequential 1 MiB
// reads through a null file system mounted on our layer, each beside the
// same operation on tmpfs. Needs root (mounts on /dev/fuse and a tmpfs).
// Wall-clock time: a FUSE request's cost is mostly waiting on our workers.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuse/errno.h"
#include "fuse/fuseutil/file_system.h"
#include "fuse/fuseutil/file_system_server.h"
#include "fuse/mount.h"

namespace {

using namespace jorv;
using namespace jorv::fuse;
namespace fo = fuse::fuseops;

constexpr uint64_t kFileSize = 1ull << 30;
constexpr size_t kReadSize = 1 << 20;
constexpr fo::InodeID kFile = 2;

// One 1 GiB file whose reads return the reply buffer as it is. Attributes
// are never cached, so every fstat is a GETATTR; reads use direct I/O, so
// every read is a READ.
class NullFS : public fuseutil::NotImplementedFileSystem {
 public:
  Error LookUpInode(const Context&, fo::LookUpInodeOp& op) override {
    if (op.Parent != fo::RootInodeID || op.Name != "file") return Errno(ENOENT);
    op.Entry.Child = kFile;
    op.Entry.Attributes = attrs(kFile);
    op.Entry.EntryExpiration = std::chrono::system_clock::now() + std::chrono::hours(1);
    return {};
  }
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp& op) override {
    op.Attributes = attrs(op.Inode);
    return {};
  }
  Error OpenFile(const Context&, fo::OpenFileOp& op) override {
    op.UseDirectIO = true;
    return {};
  }
  Error ReadFile(const Context&, fo::ReadFileOp& op) override {
    uint64_t off = static_cast<uint64_t>(op.Offset);
    op.BytesRead = off >= kFileSize ? 0 : static_cast<int>(std::min<uint64_t>(op.Dst.size(), kFileSize - off));
    return {};
  }
  Error ForgetInode(const Context&, fo::ForgetInodeOp&) override { return {}; }
  Error ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) override { return {}; }
  Error FlushFile(const Context&, fo::FlushFileOp&) override { return {}; }

 private:
  static fo::InodeAttributes attrs(fo::InodeID id) {
    fo::InodeAttributes a;
    a.Nlink = 1;
    if (id == fo::RootInodeID) {
      a.Mode = fo::ModeDir | 0755;
      a.Nlink = 2;
    } else {
      a.Mode = 0444;
      a.Size = kFileSize;
    }
    return a;
  }
};

struct Setup {
  std::string root, jorvDir, tmpfsDir;
  NullFS fs;
  std::unique_ptr<Server> server;
  std::unique_ptr<MountedFileSystem> mfs;
  int jorvFd = -1, tmpfsFd = -1;
  std::string error;

  bool Start() {
    char tmpl[] = "/tmp/jorv-fuse-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("mkdtemp");
    root = tmpl;
    jorvDir = root + "/jorv";
    tmpfsDir = root + "/tmpfs";
    mkdir(jorvDir.c_str(), 0755);
    mkdir(tmpfsDir.c_str(), 0755);
    if (mount("tmpfs", tmpfsDir.c_str(), "tmpfs", 0, "size=128m") != 0) return fail("mount tmpfs");
    std::string tf = tmpfsDir + "/file";
    tmpfsFd = open(tf.c_str(), O_CREAT | O_RDWR, 0644);
    std::vector<char> block(kReadSize, 'x');
    for (int i = 0; i < 64; ++i)
      if (write(tmpfsFd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        return fail("fill tmpfs");

    server = fuseutil::NewFileSystemServer(fs);
    MountConfig cfg;
    cfg.FSName = "jorvbench";
    cfg.DisableWritebackCaching = true;
    auto m = Mount(jorvDir, *server, cfg);
    if (!m.ok()) return fail(m.error().Message());
    mfs = std::move(*m);
    jorvFd = open((jorvDir + "/file").c_str(), O_RDONLY);
    if (jorvFd < 0) return fail("open on our mount");
    return true;
  }
  void Stop() {
    if (jorvFd >= 0) close(jorvFd);
    if (tmpfsFd >= 0) close(tmpfsFd);
    if (mfs) {
      umount2(jorvDir.c_str(), MNT_DETACH);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
      mfs->Join(ctx);
      mfs.reset();
    }
    umount2(tmpfsDir.c_str(), MNT_DETACH);
    rmdir(jorvDir.c_str());
    rmdir(tmpfsDir.c_str());
    rmdir(root.c_str());
  }
  bool fail(const std::string& what) {
    error = what + ": " + std::strerror(errno);
    return false;
  }
};

Setup* gSetup = nullptr;

void Getattr(benchmark::State& state, int fd) {
  struct stat st;
  for (auto _ : state) {
    if (fstat(fd, &st) != 0) {
      state.SkipWithError("fstat failed");
      break;
    }
    benchmark::DoNotOptimize(st.st_size);
  }
  state.SetItemsProcessed(state.iterations());
}

void SeqRead(benchmark::State& state, int fd, uint64_t size) {
  std::vector<char> buf(kReadSize);
  uint64_t off = 0;
  for (auto _ : state) {
    if (off + kReadSize > size) off = 0;
    if (pread(fd, buf.data(), kReadSize, static_cast<off_t>(off)) != static_cast<ssize_t>(kReadSize)) {
      state.SkipWithError("short read");
      break;
    }
    off += kReadSize;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReadSize));
}

void BM_Getattr_Jorv(benchmark::State& s) { Getattr(s, gSetup->jorvFd); }
void BM_Getattr_Tmpfs(benchmark::State& s) { Getattr(s, gSetup->tmpfsFd); }
void BM_SeqRead1MiB_Jorv(benchmark::State& s) { SeqRead(s, gSetup->jorvFd, kFileSize); }
void BM_SeqRead1MiB_Tmpfs(benchmark::State& s) { SeqRead(s, gSetup->tmpfsFd, 64 * kReadSize); }

BENCHMARK(BM_Getattr_Jorv)->UseRealTime();
BENCHMARK(BM_Getattr_Tmpfs)->UseRealTime();
BENCHMARK(BM_SeqRead1MiB_Jorv)->UseRealTime();
BENCHMARK(BM_SeqRead1MiB_Tmpfs)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Setup setup;
  if (!setup.Start()) {
    std::fprintf(stderr, "fuse_bench: set-up failed (needs root and /dev/fuse): %s\n", setup.error.c_str());
    setup.Stop();
    return 1;
  }
  gSetup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  setup.Stop();
  return 0;
}
