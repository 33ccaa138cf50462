// A seeded run of small writes, size changes, reopens and renames over a
// few files and names in two directories of a real mount, checked against a
// model after every step: each open descriptor's fstat and each name's stat
// give the model's size and file, a name moved away is gone, and reads give
// the model's bytes, before and after a remount. A rename may replace a
// file that still has open descriptors. On a failure the seed and the whole
// operation log are printed; JORV_MODEL_SEEDS ("1,2,3") runs other seeds.
// Needs root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mount-agent/jorv/ops/write_model_test_util.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;

constexpr uint64_t kKiB = 1024;

class RenameModel : public testing::WriteMountTest {
 protected:
  struct File {
    SparseFile model;
    std::vector<Fd> fds;
    std::optional<std::string> path;  // none once replaced or moved away
    uint64_t ino = 0;
  };

  // The files of every seed's run, read again after a remount.
  void RunSeeds(std::vector<uint64_t> seeds, int ops) {
    std::vector<std::pair<uint64_t, std::vector<File>>> runs;
    for (uint64_t seed : testing::ModelSeeds(std::move(seeds))) {
      Run(seed, ops);
      if (::testing::Test::HasFailure()) return;
      runs.emplace_back(seed, std::move(files_));
    }
    // Mounted again over the same tables: what the journal still holds
    // counts as much as what the server has.
    Unmount();
    BuildWhole(false);
    if (HasFatalFailure()) return;
    EXPECT_NE(Volume(vol_), 0u);
    Mount();
    for (auto& [seed, files] : runs)
      for (const File& f : files)
        if (f.path && !Matches(*f.path, f.model)) ADD_FAILURE() << *f.path << " after the remount, seed " << seed;
  }

  void Run(uint64_t seed, int ops) {
    g_.seed(seed);
    seed_ = seed;
    log_.clear();
    files_.clear();
    prefix_ = fmt::format("s{}", seed);
    ASSERT_EQ(mkdir(Path(prefix_).c_str(), 0755), 0) << strerror(errno);
    ASSERT_EQ(mkdir(Path(prefix_ + "/sub").c_str(), 0755), 0) << strerror(errno);
    names_.clear();
    for (const char* n : {"a", "b", "c", "sub/a", "sub/d"}) names_.push_back(prefix_ + "/" + n);
    for (int i = 0; i < 3; ++i) Create(names_[i]);
    for (int i = 0; i < ops && !::testing::Test::HasFailure(); ++i) {
      Step(i);
      if (!::testing::Test::HasFailure()) CheckAll(fmt::format("after op {}", i));
    }
    for (File& f : files_)
      for (Fd& fd : f.fds)
        if (fd.ok() && fd.Close() != 0) Fail(fmt::format("close at the end: {}", strerror(errno)));
    for (File& f : files_) f.fds.clear();
    if (!::testing::Test::HasFailure()) VerifyNames("after the run");
  }

  // Every named file reads back as the model, under its name.
  void VerifyNames(const std::string& when) {
    for (const File& f : files_)
      if (f.path && !Matches(*f.path, f.model)) Fail(*f.path + " " + when);
  }

  std::string Log() const {
    std::string out = fmt::format("seed {}, operations:", seed_);
    for (const std::string& l : log_) out += "\n  " + l;
    return out;
  }
  void Fail(const std::string& what) {
    if (failed_) {
      ADD_FAILURE() << what;
      return;
    }
    failed_ = true;
    ADD_FAILURE() << what << "\n" << Log();
  }

 private:
  uint64_t Pick(uint64_t n) { return n ? g_() % n : 0; }

  File* At(const std::string& name) {
    for (File& f : files_)
      if (f.path == name) return &f;
    return nullptr;
  }
  static std::vector<int> OpenFds(const File& f) {
    std::vector<int> out;
    for (const Fd& fd : f.fds)
      if (fd.ok()) out.push_back(fd.get());
    return out;
  }

  void Create(const std::string& name) {
    File f;
    f.path = name;
    f.fds.emplace_back(::open(Path(name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644));
    if (!f.fds.back().ok()) return Fail(fmt::format("create {}: {}", name, strerror(errno)));
    f.fds.emplace_back(::open(Path(name).c_str(), O_RDWR));
    struct stat st {};
    if (fstat(f.fds[0].get(), &st) != 0) return Fail("fstat of a new file");
    f.ino = st.st_ino;
    log_.push_back(fmt::format("create {} (fds {} {})", name, f.fds[0].get(), f.fds[1].get()));
    files_.push_back(std::move(f));
  }

  // Small files: writes and cuts around page and 256 KiB boundaries, up to
  // about 1 MiB.
  uint64_t NextOffset(const SparseFile& m) {
    switch (Pick(4)) {
      case 0: return Pick(m.size() + 1);
      case 1: return m.size();
      case 2: return (1 + Pick(4)) * 256 * kKiB - Pick(4096);
      default: return Pick(1024 * kKiB);
    }
  }

  void Step(int i) {
    // A name with its file, or a file kept only by its descriptors.
    std::vector<File*> live;
    for (File& f : files_)
      if (f.path || !OpenFds(f).empty()) live.push_back(&f);
    if (live.size() < 2) {
      std::vector<std::string> free;
      for (const std::string& n : names_)
        if (!At(n)) free.push_back(n);
      if (!free.empty()) return Create(free[Pick(free.size())]);
    }
    File& f = *live[Pick(live.size())];
    std::vector<int> fds = OpenFds(f);
    const std::string who = f.path ? *f.path : fmt::format("(unlinked ino {})", f.ino);
    const uint64_t r = Pick(100);
    if (fds.empty() || (r < 12 && f.path)) {
      // Reopen: one descriptor closed, one opened (at times truncating).
      if (fds.size() >= 2) {
        const int fd = fds[Pick(fds.size())];
        for (Fd& d : f.fds)
          if (d.get() == fd && d.Close() != 0)
            return Fail(fmt::format("close fd {} of {}: {}", fd, who, strerror(errno)));
        log_.push_back(fmt::format("{} close fd {} of {}", i, fd, who));
      }
      if (!f.path) return;
      const bool trunc = Pick(8) == 0;
      Fd fd(::open(Path(*f.path).c_str(), O_RDWR | (trunc ? O_TRUNC : 0)));
      if (!fd.ok()) return Fail(fmt::format("open {}: {}", *f.path, strerror(errno)));
      log_.push_back(fmt::format("{} open {}{} as fd {}", i, *f.path, trunc ? " O_TRUNC" : "", fd.get()));
      if (trunc) f.model.Resize(0);
      f.fds.push_back(std::move(fd));
      return;
    }
    const int fd = fds[Pick(fds.size())];
    if (r < 50) {
      const uint64_t off = NextOffset(f.model), len = 1 + Pick(Pick(4) == 0 ? 200 * kKiB : 8 * kKiB);
      log_.push_back(fmt::format("{} write fd {} of {} at {} length {}", i, fd, who, off, len));
      const std::string d = RandomBytes(len, g_());
      if (!WriteAt(fd, off, d)) return Fail("write");
      f.model.Write(off, d);
    } else if (r < 65) {
      const uint64_t n = Pick(2) ? Pick(f.model.size() + 1) : NextOffset(f.model);
      log_.push_back(fmt::format("{} ftruncate fd {} of {} to {}", i, fd, who, n));
      if (ftruncate(fd, static_cast<off_t>(n)) != 0) return Fail(fmt::format("ftruncate: {}", strerror(errno)));
      f.model.Resize(n);
    } else if (r < 70 && f.path) {
      const uint64_t n = Pick(f.model.size() + 64 * kKiB);
      log_.push_back(fmt::format("{} truncate {} to {}", i, who, n));
      if (truncate(Path(*f.path).c_str(), static_cast<off_t>(n)) != 0)
        return Fail(fmt::format("truncate: {}", strerror(errno)));
      f.model.Resize(n);
    } else if (r < 75) {
      log_.push_back(fmt::format("{} fsync fd {} of {}", i, fd, who));
      if (fsync(fd) != 0) return Fail(fmt::format("fsync: {}", strerror(errno)));
    } else if (r < 90 && f.path) {
      std::string to = *f.path;
      while (to == *f.path) to = names_[Pick(names_.size())];
      File* replaced = At(to);
      log_.push_back(fmt::format("{} rename {} to {}{}", i, *f.path, to, replaced ? " (replacing)" : ""));
      if (rename(Path(*f.path).c_str(), Path(to).c_str()) != 0)
        return Fail(fmt::format("rename {} to {}: {}", *f.path, to, strerror(errno)));
      struct stat st {};
      if (stat(Path(*f.path).c_str(), &st) == 0 || errno != ENOENT)
        Fail(fmt::format("{} still found after its rename to {}", *f.path, to));
      if (replaced) replaced->path.reset();
      f.path = to;
    } else {
      const uint64_t off = Pick(f.model.size() + 1), len = 1 + Pick(300 * kKiB);
      log_.push_back(fmt::format("{} read fd {} of {} at {} length {}", i, fd, who, off, len));
      if (!Same(ReadAt(fd, off, len), f.model.Read(off, len), off)) Fail(fmt::format("read of {}", who));
    }
  }

  // Every descriptor's fstat and every name's stat against the model.
  void CheckAll(const std::string& when) {
    for (File& f : files_) {
      for (int fd : OpenFds(f)) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return Fail(fmt::format("fstat fd {} {}: {}", fd, when, strerror(errno)));
        if (static_cast<uint64_t>(st.st_size) != f.model.size() || st.st_ino != f.ino)
          return Fail(fmt::format("fstat fd {} of ino {} {}: size {} ino {}, the model's size {}", fd, f.ino, when,
                                  st.st_size, st.st_ino, f.model.size()));
      }
    }
    for (const std::string& name : names_) {
      struct stat st {};
      const File* f = At(name);
      const int r = ::stat(Path(name).c_str(), &st);
      if (!f) {
        if (r == 0 || errno != ENOENT) return Fail(fmt::format("{} {}: found, no file has the name", name, when));
        continue;
      }
      if (r != 0) return Fail(fmt::format("stat {} {}: {}", name, when, strerror(errno)));
      if (static_cast<uint64_t>(st.st_size) != f->model.size() || st.st_ino != f->ino)
        return Fail(fmt::format("stat {} {}: size {} ino {}, the model's size {} ino {}", name, when, st.st_size,
                                st.st_ino, f->model.size(), f->ino));
    }
  }

  std::mt19937_64 g_;
  uint64_t seed_ = 0;
  bool failed_ = false;
  std::string prefix_;
  std::vector<std::string> names_;
  std::vector<File> files_;
  std::vector<std::string> log_;

};

class RenameModelWritebackCache : public RenameModel {
 protected:
  RenameModelWritebackCache() { writebackCache_ = true; }
};

TEST_F(RenameModel, SeededWritesSizeChangesReopensAndRenamesMatchTheModel) { RunSeeds({12, 2}, 150); }
TEST_F(RenameModelWritebackCache, SeededWritesSizeChangesReopensAndRenamesMatchTheModel) { RunSeeds({12, 2}, 150); }

}  // namespace
}  // namespace jorv::mountagent::jorv
