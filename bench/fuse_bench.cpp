// FUSE layer speed: GETATTR/s at 1 and 8 threads, and 1 MiB buffered and
// O_DIRECT reads, each through three file systems: a null file system served
// by the pooled server ("pool"), the same one served by the test-only inline
// server that answers every request on the reading thread ("inline", the
// floor the pool's cost per request is measured against), and tmpfs. Every
// line carries the 1-minute load average read when it finished: figures taken
// on a busy machine say so. Needs root (mounts on /dev/fuse and a tmpfs).
// Wall-clock rates: a FUSE request's cost is mostly waiting on other threads.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuse/errno.h"
#include "fuse/fuseutil/file_system.h"
#include "fuse/fuseutil/file_system_server.h"
#include "fuse/fuseutil/file_system_server_internal.h"
#include "fuse/mount.h"

namespace {

using namespace jorv;
using namespace jorv::fuse;
namespace fo = fuse::fuseops;

constexpr int kMaxThreads = 8;
constexpr size_t kReadSize = 1 << 20;
constexpr uint64_t kBigSize = 1ull << 40;        // never wrapped: every read reaches the layer
constexpr uint64_t kTmpfsBigSize = 256ull << 20;  // tmpfs holds its file in memory
constexpr uint64_t kDropEvery = 256ull << 20;     // buffered reads drop what they read
constexpr fo::InodeID kBig = 2, kFirstAttr = 3;

// "attr0".."attr7", one per thread, and "big". Nothing is cached by the
// kernel: every fstat is a GETATTR, every O_DIRECT read a READ, and buffered
// reads reach the layer as read-ahead.
class NullFS : public fuseutil::NotImplementedFileSystem {
 public:
  Error LookUpInode(const Context&, fo::LookUpInodeOp& op) override {
    if (op.Parent != fo::RootInodeID) return Errno(ENOENT);
    fo::InodeID id = 0;
    if (op.Name == "big") id = kBig;
    for (int i = 0; i < kMaxThreads; ++i)
      if (op.Name == "attr" + std::to_string(i)) id = kFirstAttr + i;
    if (!id) return Errno(ENOENT);
    op.Entry.Child = id;
    op.Entry.Attributes = attrs(id);
    op.Entry.EntryExpiration = std::chrono::system_clock::now() + std::chrono::hours(1);
    return {};
  }
  Error GetInodeAttributes(const Context&, fo::GetInodeAttributesOp& op) override {
    op.Attributes = attrs(op.Inode);
    return {};
  }
  Error OpenFile(const Context&, fo::OpenFileOp&) override { return {}; }
  Error ReadFile(const Context&, fo::ReadFileOp& op) override {
    uint64_t off = static_cast<uint64_t>(op.Offset);
    op.BytesRead = off >= kBigSize ? 0 : static_cast<int>(std::min<uint64_t>(op.Dst.size(), kBigSize - off));
    return {};
  }
  Error ForgetInode(const Context&, fo::ForgetInodeOp&) override { return {}; }
  Error ReleaseFileHandle(const Context&, fo::ReleaseFileHandleOp&) override { return {}; }
  Error FlushFile(const Context&, fo::FlushFileOp&) override { return {}; }

 private:
  static fo::InodeAttributes attrs(fo::InodeID id) {
    fo::InodeAttributes a;
    a.Nlink = 1;
    a.Mode = 0444;
    if (id == fo::RootInodeID) {
      a.Mode = fo::ModeDir | 0755;
      a.Nlink = 2;
    } else if (id == kBig) {
      a.Size = kBigSize;
    } else {
      a.Size = 4096;
    }
    return a;
  }
};

// One file system under test: its per-thread GETATTR files and its big file,
// opened buffered and with O_DIRECT.
struct Target {
  std::string dir;
  uint64_t bigSize = 0;
  int attrFds[kMaxThreads];
  int bufferedFd = -1, directFd = -1;
  std::unique_ptr<Server> server;
  std::unique_ptr<MountedFileSystem> mfs;

  Target() { std::fill(std::begin(attrFds), std::end(attrFds), -1); }
  bool Open(std::string& err) {
    for (int i = 0; i < kMaxThreads; ++i) {
      attrFds[i] = open((dir + "/attr" + std::to_string(i)).c_str(), O_RDONLY);
      if (attrFds[i] < 0) return Fail(err, "open attr file");
    }
    bufferedFd = open((dir + "/big").c_str(), O_RDONLY);
    if (bufferedFd < 0) return Fail(err, "open big file");
    directFd = open((dir + "/big").c_str(), O_RDONLY | O_DIRECT);
    if (directFd < 0) return Fail(err, "open big file with O_DIRECT");
    return true;
  }
  void Close() {
    for (int& fd : attrFds)
      if (fd >= 0) close(std::exchange(fd, -1));
    if (bufferedFd >= 0) close(std::exchange(bufferedFd, -1));
    if (directFd >= 0) close(std::exchange(directFd, -1));
    if (mfs) {
      umount2(dir.c_str(), MNT_DETACH);
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
      (void)mfs->Join(ctx);
      mfs.reset();
    }
  }
  static bool Fail(std::string& err, const std::string& what) {
    err = what + ": " + std::strerror(errno);
    return false;
  }
};

enum Which { kPool, kInline, kTmpfs };

struct Setup {
  std::string root;
  NullFS fs;
  Target t[3];
  std::string error;

  bool Start() {
    char tmpl[] = "/tmp/jorv-fuse-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return Target::Fail(error, "mkdtemp");
    root = tmpl;
    const char* names[] = {"pool", "inline", "tmpfs"};
    for (int i = 0; i < 3; ++i) {
      t[i].dir = root + "/" + names[i];
      mkdir(t[i].dir.c_str(), 0755);
    }
    Target& tmp = t[kTmpfs];
    if (mount("tmpfs", tmp.dir.c_str(), "tmpfs", 0, "size=300m") != 0)
      return Target::Fail(error, "mount tmpfs");
    tmp.bigSize = kTmpfsBigSize;
    std::vector<char> block(kReadSize, 'x');
    for (int i = 0; i < kMaxThreads; ++i) {
      int fd = open((tmp.dir + "/attr" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0444);
      if (fd < 0) return Target::Fail(error, "create tmpfs file");
      close(fd);
    }
    int big = open((tmp.dir + "/big").c_str(), O_CREAT | O_WRONLY, 0444);
    for (uint64_t n = 0; n < kTmpfsBigSize; n += kReadSize)
      if (write(big, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        return Target::Fail(error, "fill tmpfs");
    close(big);

    t[kPool].server = fuseutil::NewFileSystemServer(fs);
    t[kInline].server = fuseutil::NewInlineFileSystemServer(fs);
    for (Which w : {kPool, kInline}) {
      MountConfig cfg;
      cfg.FSName = "jorvbench";
      cfg.DisableWritebackCaching = true;
      auto m = Mount(t[w].dir, *t[w].server, cfg);
      if (!m.ok()) {
        error = m.error().Message();
        return false;
      }
      t[w].mfs = std::move(*m);
      t[w].bigSize = kBigSize;
    }
    for (auto& x : t)
      if (!x.Open(error)) return false;
    return true;
  }
  void Stop() {
    for (auto& x : t) x.Close();
    umount2(t[kTmpfs].dir.c_str(), MNT_DETACH);
    for (auto& x : t) rmdir(x.dir.c_str());
    rmdir(root.c_str());
  }
};

Setup* gSetup = nullptr;

double LoadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = -1;
  f >> l;
  return l;
}

void Finish(benchmark::State& state) {
  if (state.thread_index() == 0) state.counters["load1"] = LoadAverage();
}

void Getattr(benchmark::State& state, Which w) {
  int fd = gSetup->t[w].attrFds[state.thread_index() % kMaxThreads];
  struct stat st;
  for (auto _ : state) {
    if (fstat(fd, &st) != 0) {
      state.SkipWithError("fstat failed");
      break;
    }
    benchmark::DoNotOptimize(st.st_size);
  }
  state.SetItemsProcessed(state.iterations());
  Finish(state);
}

// Sequential 1 MiB reads; buffered ones on our mounts drop the pages behind
// them so that every read goes to the layer and the page cache stays small.
void Read(benchmark::State& state, Which w, bool direct) {
  const Target& t = gSetup->t[w];
  int fd = direct ? t.directFd : t.bufferedFd;
  void* raw = std::aligned_alloc(4096, kReadSize);
  std::unique_ptr<void, decltype(&std::free)> buf(raw, &std::free);
  uint64_t off = 0;
  for (auto _ : state) {
    if (off + kReadSize > t.bigSize) off = 0;
    if (pread(fd, buf.get(), kReadSize, static_cast<off_t>(off)) != static_cast<ssize_t>(kReadSize)) {
      state.SkipWithError("short read");
      break;
    }
    off += kReadSize;
    if (!direct && w != kTmpfs && off % kDropEvery == 0) {
      state.PauseTiming();
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      state.ResumeTiming();
    }
  }
  if (!direct && w != kTmpfs) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kReadSize));
  Finish(state);
}

void BM_Getattr_Pool(benchmark::State& s) { Getattr(s, kPool); }
void BM_Getattr_Inline(benchmark::State& s) { Getattr(s, kInline); }
void BM_Getattr_Tmpfs(benchmark::State& s) { Getattr(s, kTmpfs); }
void BM_Read1MiB_Buffered_Pool(benchmark::State& s) { Read(s, kPool, false); }
void BM_Read1MiB_Buffered_Inline(benchmark::State& s) { Read(s, kInline, false); }
void BM_Read1MiB_Buffered_Tmpfs(benchmark::State& s) { Read(s, kTmpfs, false); }
void BM_Read1MiB_Direct_Pool(benchmark::State& s) { Read(s, kPool, true); }
void BM_Read1MiB_Direct_Inline(benchmark::State& s) { Read(s, kInline, true); }
void BM_Read1MiB_Direct_Tmpfs(benchmark::State& s) { Read(s, kTmpfs, true); }

BENCHMARK(BM_Getattr_Pool)->UseRealTime()->Threads(1)->Threads(kMaxThreads);
BENCHMARK(BM_Getattr_Inline)->UseRealTime()->Threads(1)->Threads(kMaxThreads);
BENCHMARK(BM_Getattr_Tmpfs)->UseRealTime()->Threads(1)->Threads(kMaxThreads);
BENCHMARK(BM_Read1MiB_Buffered_Pool)->UseRealTime();
BENCHMARK(BM_Read1MiB_Buffered_Inline)->UseRealTime();
BENCHMARK(BM_Read1MiB_Buffered_Tmpfs)->UseRealTime();
BENCHMARK(BM_Read1MiB_Direct_Pool)->UseRealTime();
BENCHMARK(BM_Read1MiB_Direct_Inline)->UseRealTime();
BENCHMARK(BM_Read1MiB_Direct_Tmpfs)->UseRealTime();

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
