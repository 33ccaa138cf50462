// The seeded model of file operations through a real mount (the write
// fixture's), shared by the plain and the fault-injecting runs. Needs root.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/jorv/ops/write_mount_test_fixture.h"

namespace jorv::mountagent::jorv::testing {

// The seeds a model test runs: JORV_MODEL_SEEDS ("1,2,3") when set, else
// the test's own.
inline std::vector<uint64_t> ModelSeeds(std::vector<uint64_t> own) {
  const char* env = std::getenv("JORV_MODEL_SEEDS");
  if (!env || !*env) return own;
  std::vector<uint64_t> seeds;
  std::istringstream in(env);
  for (std::string s; std::getline(in, s, ',');) seeds.push_back(std::stoull(s));
  return seeds;
}

namespace model_internal {
inline constexpr uint64_t kMiB = 1 << 20;
inline constexpr uint64_t kMbBytes = WriteMountTest::kMb;
}  // namespace model_internal

// Seeded random writes, reads, size changes, renames, fsyncs, closes and
// opens over several descriptors per file, sizes from 0 to past 256 MiB with
// holes; every read and, after a remount, every file equals the model.
// Renames move a file between its name, another name in the directory and
// the sub-directory "sub", its descriptors open.
//
// Under injected faults (WithFaults) a write, read, sync, close, size
// change, rename or open may answer EIO, and a refused change leaves the
// model as it was; nothing may read back other bytes than the model's, or
// fail otherwise. Every remountEvery operations the hooks lift the faults
// that keep written bytes from the local containers, every descriptor is
// closed (which must succeed), and the file system is mounted again over
// the same tables; at the end of the run every fault is lifted and every
// descriptor must sync and close.
class ModelRun {
  static constexpr uint64_t kMiB = model_internal::kMiB;
  static constexpr uint64_t kMbBytes = model_internal::kMbBytes;

 public:
  struct FaultHooks {
    std::function<void(std::mt19937_64&)> beforeOp;  // arms and lifts faults
    std::function<void()> quiesce;  // lifts what keeps bytes from the containers
    std::function<void()> liftAll;
    std::function<void()> remount;  // unmount, mount over the same tables
    int remountEvery = 0;
  };

  ModelRun(WriteMountTest& t, uint64_t seed, std::vector<std::string> names, bool sizeChanges)
      : t_(t), g_(seed), seed_(seed), sizeChanges_(sizeChanges) {
    for (auto& n : names) files_[n].path = n;
  }
  void WithFaults(FaultHooks h) { hooks_ = std::move(h); }
  // Operations a fault refused, for a test to see that faults were met.
  int refused() const { return refused_; }

  enum class Op { Write, ReadOpen, ReadFresh, Fsync, Close, Open, SizeChange, Rename };

  void Run(int ops) {
    if (sizeChanges_ && mkdir(t_.Path("sub").c_str(), 0755) != 0) {
      ASSERT_EQ(errno, EEXIST) << strerror(errno);
    }
    for (auto& [name, f] : files_) {
      f.fds.push_back(t_.Open(name, O_RDWR | O_CREAT));
      f.fds.push_back(t_.Open(name, O_RDWR));
      ASSERT_TRUE(f.fds[0].ok() && f.fds[1].ok());
    }
    for (int i = 0; i < ops; ++i) {
      if (faulty() && hooks_.remountEvery && i > 0 && i % hooks_.remountEvery == 0) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed_ << " remount before op " << i);
        Remount();
        if (::testing::Test::HasFailure()) return;
      }
      if (faulty()) hooks_.beforeOp(g_);
      auto it = files_.begin();
      std::advance(it, Pick(files_.size()));
      const Op op = NextOp();
      SCOPED_TRACE(::testing::Message() << "seed " << seed_ << " op " << i << " kind " << static_cast<int>(op)
                                        << " file " << it->second.path);
      Step(it->first, it->second, op);
      if (::testing::Test::HasFailure()) return;
    }
    if (faulty()) {
      hooks_.liftAll();
      // Once the server answers, whatever a refused sync left behind is stored.
      for (auto& [name, f] : files_)
        for (Fd& fd : f.fds)
          if (fd.ok()) {
            EXPECT_EQ(fsync(fd.get()), 0) << f.path << " after the faults: " << strerror(errno);
          }
    }
    for (auto& [name, f] : files_)
      for (Fd& fd : f.fds)
        if (fd.ok()) {
          EXPECT_EQ(fd.Close(), 0) << name << ": " << strerror(errno);
        }
  }

  void Verify(const char* when) {
    for (auto& [name, f] : files_)
      EXPECT_TRUE(t_.Matches(f.path, f.model)) << f.path << " " << when << Around(f, 0, ~0ull >> 1);
  }

 private:
  struct File {
    std::string path;  // where the file is now, under the volume
    SparseFile model;
    std::vector<Fd> fds;
    std::vector<std::string> history;  // what the run did to the file
  };

  // The steps of the run that touched [off, off + len), or changed no
  // bytes, for a failure's message.
  static std::string Around(const File& f, uint64_t off, uint64_t len) {
    std::string out;
    for (const std::string& h : f.history) {
      uint64_t at = 0, n = 0;
      if (std::sscanf(h.c_str(), "%*d write fd %*d at %lu length %lu", &at, &n) == 2 && (at + n <= off || at >= off + len))
        continue;
      out += "\n  " + h;
    }
    return out;
  }

  uint64_t Pick(uint64_t n) { return n ? g_() % n : 0; }
  bool faulty() const { return static_cast<bool>(hooks_.beforeOp); }

  // A call that answered r (and errno): under faults an EIO is a refusal,
  // counted; anything else than success fails the test.
  bool Refused(int r, const std::string& what) {
    if (r == 0) return false;
    const int e = errno;
    if (faulty() && e == EIO) {
      ++refused_;
      return true;
    }
    ADD_FAILURE() << what << ": " << strerror(e);
    return true;
  }

  // What fd reads at [off, off + len) equals the model, or under faults the
  // read is refused with EIO.
  void CheckRead(int fd, const File& f, uint64_t off, uint64_t len, const std::string& what) {
    if (!faulty()) {
      EXPECT_TRUE(t_.Same(t_.ReadAt(fd, off, len), f.model.Read(off, len), off))
          << f.path << " " << what << " at " << off << " length " << len << Around(f, off, len);
      return;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    std::string got(len, '\0');
    uint64_t n = 0;
    while (n < len) {
      const ssize_t r = pread(fd, got.data() + n, len - n, static_cast<off_t>(off + n));
      if (r < 0) {
        Refused(-1, f.path + " " + what);
        return;
      }
      if (r == 0) break;
      n += static_cast<uint64_t>(r);
    }
    got.resize(n);
    EXPECT_TRUE(t_.Same(got, f.model.Read(off, len), off))
        << f.path << " " << what << " at " << off << " length " << len << Around(f, off, len);
  }

  // Every descriptor closed once the faults that keep bytes from the
  // containers are lifted, the file system mounted again over its tables,
  // two descriptors a file opened again.
  void Remount() {
    hooks_.quiesce();
    for (auto& [name, f] : files_) {
      for (Fd& fd : f.fds)
        if (fd.ok()) {
          EXPECT_EQ(fd.Close(), 0) << f.path << " closed for the remount: " << strerror(errno);
        }
      f.fds.clear();
      f.history.push_back(fmt::format("{} remount", f.history.size()));
    }
    hooks_.remount();
    if (::testing::Test::HasFatalFailure()) return;
    for (auto& [name, f] : files_)
      for (int i = 0; i < 2; ++i) f.fds.push_back(t_.Open(f.path, O_RDWR));
  }

  Op NextOp() {
    const uint64_t r = Pick(100);
    if (r < 45) return Op::Write;
    if (r < 57) return Op::ReadOpen;
    if (r < 70) return Op::ReadFresh;
    if (r < 78) return Op::Fsync;
    if (r < 86) return Op::Close;
    if (r < 90 || !sizeChanges_) return Op::Open;
    if (r < 94) return Op::Rename;
    return Op::SizeChange;
  }

  // Where and how much to write: rewrites of what is there, appends,
  // writes around megablock and page boundaries, scattered writes up to
  // 300 MiB and now and then a long one.
  std::pair<uint64_t, size_t> NextWrite(const SparseFile& m) {
    const uint64_t r = Pick(100);
    const auto& segs = m.segments();
    if (r < 25 && !segs.empty()) {
      auto it = segs.begin();
      std::advance(it, Pick(segs.size()));
      const uint64_t off = it->first + Pick(it->second.size());
      return {off, 1 + Pick(64 << 10)};
    }
    if (r < 45) return {m.size(), 1 + Pick(256 << 10)};
    if (r < 60) {
      const uint64_t b = (1 + Pick(2)) * kMbBytes;
      return {b - Pick(64 << 10), 1 + Pick(128 << 10)};
    }
    if (r < 75) {
      const uint64_t p = (1 + Pick(300)) * kMiB;
      return {p - 1 - Pick(4096), 1 + Pick(8192)};
    }
    if (r < 95) return {Pick(300 * kMiB), 1 + Pick(64 << 10)};
    return {Pick(300 * kMiB), kMiB + Pick(4 * kMiB)};
  }

  // A read range: around a written extent, past the end, or anywhere.
  std::pair<uint64_t, uint64_t> NextRead(const SparseFile& m) {
    const auto& segs = m.segments();
    const uint64_t r = Pick(10);
    if (r < 6 && !segs.empty()) {
      auto it = segs.begin();
      std::advance(it, Pick(segs.size()));
      const uint64_t from = it->first > 4096 ? it->first - Pick(4096) : 0;
      return {from, std::min<uint64_t>(it->second.size() + 8192, 2 * kMiB)};
    }
    if (r < 7) return {m.size() - std::min<uint64_t>(m.size(), Pick(100)), 4096};
    return {Pick(std::max<uint64_t>(m.size(), 1)), 1 + Pick(kMiB)};
  }

  int OpenFd(File& f) {
    std::vector<int> open;
    for (auto& fd : f.fds)
      if (fd.ok()) open.push_back(fd.get());
    return open.empty() ? -1 : open[Pick(open.size())];
  }

  void Step(const std::string& base, File& f, Op op) {
    const std::string& name = f.path;
    int fd = OpenFd(f);
    if (fd < 0 && op == Op::Rename) op = Op::Open;
    if (fd < 0 && op != Op::Open) op = Op::Open;
    const size_t step = f.history.size();
    // Each step goes into the agent's log as well: a failure's log shows
    // what the agent did beside it.
    struct logStep {
      const File& f;
      size_t step;
      ~logStep() {
        if (f.history.size() > step)
          logs::LogInfo("model step", {logs::String("file", f.path), logs::String("step", f.history.back())});
      }
    } logged{f, step};
    auto note = [&](const std::string& what) { f.history.push_back(fmt::format("{} {} fd {}", step, what, fd)); };
    switch (op) {
      case Op::Write: {
        auto [off, len] = NextWrite(f.model);
        f.history.push_back(fmt::format("{} write fd {} at {} length {}", step, fd, off, len));
        const std::string d = RandomBytes(len, g_());
        if (faulty()) {
          // The kernel writes in pieces: a refused piece ends the write
          // short, with the pieces before it written.
          const ssize_t n = pwrite(fd, d.data(), d.size(), static_cast<off_t>(off));
          if (n < 0 && Refused(-1, name + " write")) {
            f.history.back() += " refused";
            break;
          }
          if (static_cast<size_t>(n) < d.size()) {
            ++refused_;
            f.history.back() += fmt::format(" short by {}", d.size() - static_cast<size_t>(n));
            f.model.Write(off, d.substr(0, static_cast<size_t>(n)));
            break;
          }
        } else {
          ASSERT_TRUE(t_.WriteAt(fd, off, d)) << name << " at " << off << " length " << len;
        }
        f.model.Write(off, d);
        break;
      }
      case Op::ReadOpen: {
        auto [off, len] = NextRead(f.model);
        CheckRead(fd, f, off, len, fmt::format("read through descriptor {}", fd));
        break;
      }
      case Op::ReadFresh: {
        auto [off, len] = NextRead(f.model);
        Fd fresh(::open(t_.Path(name).c_str(), O_RDONLY));
        if (!fresh.ok() && Refused(-1, name + " opened to read")) break;
        CheckRead(fresh.get(), f, off, len, "read through a fresh descriptor");
        break;
      }
      case Op::Fsync:
        note("fsync");
        if (Refused(fsync(fd), name + " fsync")) break;
        // Whichever descriptor wrote them, the file's bytes are stored.
        EXPECT_EQ(t_.ServerSize(Leaf(name)), f.model.size()) << name << " on the server after the sync";
        break;
      case Op::Close:
        note("close");
        for (auto& d : f.fds)
          if (d.get() == fd) Refused(d.Close(), name + " close");
        // The kernel sent this descriptor's pages through any handle.
        if (t_.writebackCache()) {
          EXPECT_EQ(t_.ServerSize(Leaf(name)), f.model.size()) << name << " on the server after the close";
        }
        break;
      case Op::Open: {
        size_t open = 0;
        for (auto& d : f.fds) open += d.ok();
        if (open >= 3) break;
        Fd opened(::open(t_.Path(name).c_str(), O_RDWR));
        if (!opened.ok() && Refused(-1, name + " open")) break;
        f.fds.push_back(std::move(opened));
        fd = f.fds.back().get();
        note("open");
        break;
      }
      case Op::SizeChange: {
        const uint64_t n = Pick(2) ? Pick(f.model.size() + 1) : f.model.size() + Pick(3 * kMiB);
        note(fmt::format("size change to {}", n));
        if (Refused(ftruncate(fd, static_cast<off_t>(n)), fmt::format("{} size change to {}", name, n))) break;
        f.model.Resize(n);
        break;
      }
      case Op::Rename: {
        const std::string places[] = {base, base + ".moved", "sub/" + base};
        std::string to = name;
        while (to == name) to = places[Pick(3)];
        note("rename to " + to);
        if (Refused(rename(t_.Path(name).c_str(), t_.Path(to).c_str()), name + " rename to " + to)) break;
        f.path = to;
        // What the open descriptor reads is the file's, under any name.
        const auto [off, len] = NextRead(f.model);
        CheckRead(fd, f, off, len, "read after the rename");
        struct stat st {};
        EXPECT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), f.model.size()) << to << " after the rename";
        break;
      }
    }
  }

  static std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  WriteMountTest& t_;
  std::mt19937_64 g_;
  uint64_t seed_;
  bool sizeChanges_;
  std::map<std::string, File> files_;
  FaultHooks hooks_;
  int refused_ = 0;
};

}  // namespace jorv::mountagent::jorv::testing
