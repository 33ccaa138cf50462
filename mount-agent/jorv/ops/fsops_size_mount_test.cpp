// Size changes through a real mount: truncate, ftruncate and open with
// O_TRUNC, shrinking and growing, with and without open handles, checked
// against a model of each file through fresh descriptors (the kernel's page
// cache dropped), and again after an unmount, a rebuild on reset tables and
// a mount. Needs root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <functional>

extern char** environ;

#include "mount-agent/jorv/ops/write_mount_test_fixture.h"
#include "mount-agent/jorv/pages/page_cache.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::Fd;
using testing::RandomBytes;
using testing::SparseFile;
namespace ss = ::jorv::platform::storageserver;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, kMb = 128 * MiB;

// One step of a case, applied to the file and to its model.
struct Step {
  enum Kind {
    Write,      // a = offset, b = length, through the case's descriptor
    FTruncate,  // a = size, through the case's descriptor
    Truncate,   // a = size, by path (no handle)
    OpenTrunc,  // the case's descriptor is opened anew with O_TRUNC
    Close,      // the case's descriptor is closed
    // a = 0 the case's file, 1 its open sibling: renamed away and back,
    // b = 0 within the directory, 1 through the sub-directory "sub"
    RenameBack,
  } kind;
  uint64_t a = 0, b = 0;
};

struct Case {
  const char* name;
  uint64_t initial;  // bytes written and closed before the steps
  std::vector<Step> steps;
};

class SizeMount : public testing::WriteMountTest {
 protected:
  // Runs the case's steps on its file, checking its size and bytes after
  // each through a fresh stat and descriptor and, while it is open, through
  // its own descriptor. m is the file's model.
  void RunCase(const Case& c, SparseFile& m, uint64_t& seed) {
    Fd fd = Open(c.name, O_RDWR | O_CREAT);
    ASSERT_TRUE(fd.ok());
    if (c.initial) {
      const std::string d = RandomBytes(c.initial, seed++);
      ASSERT_TRUE(WriteAt(fd.get(), 0, d));
      m.Write(0, d);
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
      EXPECT_TRUE(Reads(c.name, m)) << "as written";
      fd = Open(c.name, O_RDWR);
      ASSERT_TRUE(fd.ok());
    }
    const std::string sibling = std::string(c.name) + "-sibling";
    Fd sib;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Write: {
          const std::string d = RandomBytes(s.b, seed++);
          ASSERT_TRUE(WriteAt(fd.get(), s.a, d));
          m.Write(s.a, d);
          break;
        }
        case Step::FTruncate:
          ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(s.a)), 0) << strerror(errno);
          m.Resize(s.a);
          break;
        case Step::Truncate:
          ASSERT_EQ(truncate(Path(c.name).c_str(), static_cast<off_t>(s.a)), 0) << strerror(errno);
          m.Resize(s.a);
          break;
        case Step::OpenTrunc:
          ASSERT_EQ(fd.Close(), 0) << strerror(errno);
          fd = Open(c.name, O_RDWR | O_TRUNC);
          ASSERT_TRUE(fd.ok());
          m.Resize(0);
          break;
        case Step::Close:
          ASSERT_EQ(fd.Close(), 0) << strerror(errno);
          break;
        case Step::RenameBack: {
          if (s.a == 1 && !sib.ok()) {
            sib = Open(sibling, O_RDWR | O_CREAT);
            ASSERT_TRUE(sib.ok());
            ASSERT_TRUE(WriteAt(sib.get(), 0, "sibling"));
          }
          const std::string from = s.a == 0 ? c.name : sibling;
          const std::string away = s.b == 0 ? from + ".away" : "sub/" + from;
          ASSERT_EQ(rename(Path(from).c_str(), Path(away).c_str()), 0) << from << ": " << strerror(errno);
          ASSERT_EQ(rename(Path(away).c_str(), Path(from).c_str()), 0) << away << ": " << strerror(errno);
          break;
        }
      }
      EXPECT_EQ(StatSize(c.name), m.size());
      EXPECT_TRUE(Reads(c.name, m));
      if (fd.ok()) {
        struct stat st{};
        ASSERT_EQ(fstat(fd.get(), &st), 0) << strerror(errno);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), m.size()) << "through the open descriptor";
        EXPECT_TRUE(Same(ReadAt(fd.get(), 0, m.size() + 4096), m.Read(0, m.size() + 4096)))
            << "through the open descriptor";
      }
    }
    if (fd.ok()) {
      ASSERT_EQ(fd.Close(), 0) << strerror(errno);
    }
    if (sib.ok()) {
      ASSERT_EQ(sib.Close(), 0) << strerror(errno);
      EXPECT_EQ(ReadFresh(sibling, 0, 100), "sibling");
    }
    EXPECT_TRUE(Reads(c.name, m));
  }
  // Runs the cases, then checks every file on the server and after a
  // remount over fresh tables.
  void RunCases(const std::vector<Case>& cases) {
    std::map<std::string, SparseFile> model;
    uint64_t seed = 1;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      RunCase(c, model[c.name], seed);
      if (HasFatalFailure()) return;
    }
    DrainUploads();
    for (const auto& [name, m] : model) EXPECT_EQ(ServerSize(name), m.size()) << name;
    RemountRebuilt();
    for (const auto& [name, m] : model) {
      SCOPED_TRACE(name + " after a rebuild");
      EXPECT_EQ(StatSize(name), m.size());
      EXPECT_TRUE(Reads(name, m));
    }
  }
  // The volume's files name -> bytes written and uploaded, their objects
  // copied into snapshot 7, which is mounted as a writable clone; the path
  // of the clone's directory relative to the volume, with a slash.
  std::string MountClone(const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) {
      Fd fd = Open(name, O_RDWR | O_CREAT);
      EXPECT_TRUE(fd.ok() && WriteAt(fd.get(), 0, data));
      EXPECT_EQ(fd.Close(), 0) << strerror(errno);
    }
    DrainUploads();
    server_->state().Write([&](ss::State& st) {
      std::vector<ss::StoredObject> copies;
      for (const auto& [id, o] : st.objects.objects())
        if (!o.megablock && o.fsId == vol_.ID && files.contains(o.ll)) copies.push_back(o);
      for (ss::StoredObject& o : copies) {
        o.id = st.objects.NextObjectID();
        o.snapId = 7;
        st.objects.PutObject(o);
      }
    });
    Result<Namespace::cloneMount> clone = fs_->ns.MountClone(vol_.ID, 7, false);
    EXPECT_TRUE(clone.ok()) << clone.error().Message();
    return clone.ok() ? ".." + clone->path + "/" : "";
  }
  // The whole file through a fresh descriptor equals the model.
  bool Reads(const std::string& name, const SparseFile& m) {
    return Same(ReadFresh(name, 0, m.size() + 4096), m.Read(0, m.size() + 4096));
  }
  void TheAnswerCarriesTheWritersSize();
  // The file's size as a fresh stat sees it.
  uint64_t StatSize(const std::string& name) {
    struct stat st{};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << name << ": " << strerror(errno);
    return static_cast<uint64_t>(st.st_size);
  }
};

TEST_F(SizeMount, ShrinkAndGrowReadTheModel) {
  const std::vector<Case> cases = {
      {"to zero", 3 * MiB, {{Step::FTruncate, 0}, {Step::Close}}},
      {"mid page", 3 * 4096 + 17, {{Step::Truncate, 5000}}},
      {"mid megablock", 3 * MiB, {{Step::FTruncate, 3 * MiB / 2}, {Step::Close}}},
      {"grow with a hole", 10000, {{Step::FTruncate, 3 * MiB}, {Step::Write, 2 * MiB, 5000}, {Step::Close}}},
      {"shrink then grow", 2 * MiB, {{Step::Truncate, 5000}, {Step::Truncate, 2 * MiB}}},
      {"shrink then grow through one descriptor",
       2 * MiB,
       {{Step::FTruncate, 100}, {Step::Write, 8000, 300}, {Step::FTruncate, 3 * MiB}, {Step::Close}}},
      {"shrink below an open writer",
       0,
       {{Step::Write, 0, 2 * MiB}, {Step::Truncate, 100000}, {Step::Write, MiB, 4096}, {Step::Close}}},
      {"open with O_TRUNC", 2 * MiB, {{Step::OpenTrunc}, {Step::Write, 0, 1000}, {Step::Close}}},
      {"not open", 3 * MiB, {{Step::Truncate, 7000}}},
      // Exactly at the end of the first megablock: the second one goes, the
      // first stays whole; then the second comes back as zeros but for a
      // write across the boundary.
      {"at a megablock boundary",
       kMb + 2 * MiB,
       {{Step::FTruncate, kMb}, {Step::FTruncate, kMb + 3 * MiB}, {Step::Write, kMb - 10, 20}, {Step::Close}}},
      {"grown to a megablock boundary, not open", 5000, {{Step::Truncate, kMb}, {Step::Truncate, kMb - 1}}},
  };
  RunCases(cases);
}

// A rename in a directory, of an open file or of its sibling, leaves what
// the open files hold: their sizes changed and not yet stored, and the
// bytes a shrink cut off.
TEST_F(SizeMount, RenamesKeepTheSizesOpenFilesHold) {
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0755), 0) << strerror(errno);
  const std::vector<Case> cases = {
      {"grown, sibling moved through a sub-directory",
       0,
       {{Step::FTruncate, 234579}, {Step::RenameBack, 1, 1}, {Step::Write, 1000, 10}, {Step::Close}}},
      {"grown, sibling renamed in the directory", 0, {{Step::FTruncate, 234579}, {Step::RenameBack, 1, 0}, {Step::Close}}},
      {"shrunk after a sibling's rename", 262144, {{Step::RenameBack, 1, 0}, {Step::FTruncate, 143359}, {Step::Close}}},
      {"shrunk after its own rename, then written past the old end",
       0x2e07e,
       {{Step::RenameBack, 0, 0}, {Step::FTruncate, 0x6b4b}, {Step::Write, 0x2e9e5, 0x1001}, {Step::Close}}},
      {"written, moved through a sub-directory and shrunk",
       0,
       {{Step::Write, 0, 300000}, {Step::RenameBack, 0, 1}, {Step::FTruncate, 70000}, {Step::RenameBack, 1, 1},
        {Step::Write, 200000, 5000}, {Step::Close}}},
  };
  RunCases(cases);
}

class SizeMountWritebackCache : public SizeMount {
 protected:
  SizeMountWritebackCache() { writebackCache_ = true; }
};

// A size change through a descriptor that wrote past the stored size,
// nothing opened or closed in between: the kernel takes the answer's size
// as the file's (with the write-back cache it keeps it), so the answer
// carries the size the writers hold, whether or not the request changes it.
void SizeMount::TheAnswerCarriesTheWritersSize() {
  Fd fd = Open("answer", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  SparseFile m;
  uint64_t seed = 1;
  auto write = [&](uint64_t off, size_t len) {
    const std::string d = RandomBytes(len, seed++);
    ASSERT_TRUE(WriteAt(fd.get(), off, d));
    m.Write(off, d);
    // With the write-back cache the kernel sends the pages now; nothing is
    // stored.
    ASSERT_EQ(sync_file_range(fd.get(), 0, 0,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER),
              0)
        << strerror(errno);
  };
  write(0, 100000);
  ASSERT_EQ(fsync(fd.get()), 0) << strerror(errno);
  const struct {
    const char* what;
    std::function<void()> writes;
    uint64_t size;
  } steps[] = {
      {"cut to where the writes end", [&] { write(100000, 43359); }, 143359},
      {"grown past the writes", [&] { write(143359, 1000); }, 300000},
      {"shrunk, still past the stored size", [&] { write(299000, 5000); }, 270000},
      {"no change", [] {}, 270000},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.writes();
    if (HasFatalFailure()) return;
    ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(s.size)), 0) << strerror(errno);
    m.Resize(s.size);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0) << strerror(errno);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), s.size) << "through the descriptor";
    EXPECT_TRUE(Same(ReadAt(fd.get(), 0, s.size + 4096), m.Read(0, s.size + 4096))) << "through the descriptor";
  }
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_EQ(StatSize("answer"), m.size());
  EXPECT_TRUE(Reads("answer", m));
}

TEST_F(SizeMount, TheAnswerToASizeChangeCarriesTheWritersSize) { TheAnswerCarriesTheWritersSize(); }
TEST_F(SizeMountWritebackCache, TheAnswerToASizeChangeCarriesTheWritersSize) { TheAnswerCarriesTheWritersSize(); }

// A read-ahead run that was reading a page when the file shrank under it
// publishes none of its pages: they hold bytes the file no longer has, and
// a growth after the shrink would read them back in place of zeros.
TEST_F(SizeMount, AReadAheadRunUnderWayWhenTheFileShrinksPublishesNothing) {
  Fd fd = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  SparseFile m;
  const std::string d = RandomBytes(2 * MiB, 21);
  ASSERT_TRUE(WriteAt(fd.get(), 0, d));
  m.Write(0, d);
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  fd = Open("f", O_RDWR);
  ASSERT_TRUE(fd.ok());
  struct stat st{};
  ASSERT_EQ(fstat(fd.get(), &st), 0) << strerror(errno);
  auto [info, err] = fs_->getInodeFromWorkerPool(bg_, st.st_ino, false);
  ASSERT_TRUE(!err && info);
  // The run took page 1 on before the shrink and publishes it after.
  const std::string key = getInodePageKey(st.st_ino, 1, 0);
  fs_->pages.RegisterReadAheadPageKey(*info, key);
  const uint64_t gen = info->WriteGen.load();
  ASSERT_EQ(ftruncate(fd.get(), 100), 0) << strerror(errno);
  EXPECT_NE(info->WriteGen.load(), gen) << "a run that checks after reading keeps its pages";
  bool published = false;
  fs_->pages.CheckAndAddtoReadAheadCache(*info, key, [&] { published = true; });
  EXPECT_FALSE(published) << "a page of the old bytes reached the read-ahead cache";
  ASSERT_EQ(ftruncate(fd.get(), 3 * MiB), 0) << strerror(errno);
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  m.Resize(100);
  m.Resize(3 * MiB);
  EXPECT_TRUE(Reads("f", m));
}

// A file stored short and then grown by a write into a later megablock:
// the stored megablock's end is no longer the file's, and what lies between
// reads as zeros, through the writing descriptor, a fresh one and after a
// rebuild.
TEST_F(SizeMount, AGrowthByAWriteIntoALaterMegablockReadsZerosBetween) {
  SparseFile m;
  Fd fd = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  const std::string d = RandomBytes(MiB, 31);
  ASSERT_TRUE(WriteAt(fd.get(), 0, d));
  m.Write(0, d);
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  fd = Open("f", O_RDWR);
  ASSERT_TRUE(fd.ok());
  ASSERT_TRUE(WriteAt(fd.get(), kMb + 5 * MiB, "abc"));
  m.Write(kMb + 5 * MiB, "abc");
  EXPECT_TRUE(Same(ReadAt(fd.get(), 5 * MiB, MiB), m.Read(5 * MiB, MiB), 5 * MiB)) << "through the writer";
  EXPECT_TRUE(Same(ReadFresh("f", 5 * MiB, MiB), m.Read(5 * MiB, MiB), 5 * MiB)) << "through a fresh descriptor";
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  DrainUploads();
  RemountRebuilt();
  EXPECT_EQ(StatSize("f"), m.size());
  EXPECT_TRUE(Same(ReadFresh("f", 5 * MiB, MiB), m.Read(5 * MiB, MiB), 5 * MiB)) << "after a rebuild";
  EXPECT_TRUE(Same(ReadFresh("f", kMb - MiB, 2 * MiB), m.Read(kMb - MiB, 2 * MiB), kMb - MiB));
}

// A file shrunk inside a megablock that is stored on the server longer than
// the file is now: until it is stored again its reads reach the server's
// version, and the read of the file's last bytes gets those bytes only,
// through the shrinking descriptor and a fresh one.
TEST_F(SizeMount, AShrinkBelowAStoredMegablockReadsTheNewEnd) {
  SparseFile m;
  Fd fd = Open("f", O_RDWR | O_CREAT);
  ASSERT_TRUE(fd.ok());
  const std::string d = RandomBytes(3 * MiB, 41);
  ASSERT_TRUE(WriteAt(fd.get(), 0, d));
  m.Write(0, d);
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  DrainUploads();
  fd = Open("f", O_RDWR);
  ASSERT_TRUE(fd.ok());
  const uint64_t size = 3 * MiB / 2 + 7;
  ASSERT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0) << strerror(errno);
  m.Resize(size);
  EXPECT_TRUE(Same(ReadAt(fd.get(), size - 4096, 8192), m.Read(size - 4096, 8192), size - 4096))
      << "through the shrinking descriptor";
  EXPECT_TRUE(Reads("f", m)) << "through a fresh descriptor";
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_TRUE(Reads("f", m)) << "closed";
  RemountRebuilt();
  EXPECT_EQ(StatSize("f"), m.size());
  EXPECT_TRUE(Reads("f", m)) << "after a rebuild";
}

// A file of a writable clone changes size (its mode and times go to the
// clone's own rows) but stores no extended attribute (nothing writes
// attribute pages).
TEST_F(SizeMount, ACloneTakesSizeModeAndTimeChangesButRefusesStoredAttributes) {
  Put(vol_.ID, {.ll = "cf", .size = 3, .snap = 7});
  Result<Namespace::cloneMount> clone = fs_->ns.MountClone(vol_.ID, 7, false);
  ASSERT_TRUE(clone.ok()) << clone.error().Message();
  const std::string f = dir_ + clone->path + "/cf";
  Fd fd(::open(f.c_str(), O_RDWR));
  ASSERT_TRUE(fd.ok()) << strerror(errno);
  const timespec times[2] = {{1300000000, 0}, {1300000001, 0}};
  struct Case {
    const char* what;
    std::function<int()> call;
    int err;  // 0: done
  } cases[] = {
      {"truncate", [&] { return truncate(f.c_str(), 1); }, 0},
      {"ftruncate", [&] { return ftruncate(fd.get(), 100); }, 0},
      {"setxattr", [&] { return setxattr(f.c_str(), "user.a", "v", 1, 0); }, EOPNOTSUPP},
      {"removexattr", [&] { return removexattr(f.c_str(), "user.a"); }, EOPNOTSUPP},
      {"chmod", [&] { return chmod(f.c_str(), 0600); }, 0},
      {"utimes", [&] { return utimensat(AT_FDCWD, f.c_str(), times, 0); }, 0},
  };
  for (const Case& c : cases) {
    errno = 0;
    const int r = c.call();
    EXPECT_EQ(r == 0 ? 0 : errno, c.err) << c.what << ": " << strerror(errno);
  }
  struct stat after {};
  ASSERT_EQ(stat(f.c_str(), &after), 0) << strerror(errno);
  EXPECT_EQ(after.st_size, 100);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_mtim.tv_sec, 1300000001);
  ASSERT_EQ(fd.Close(), 0) << strerror(errno);
  EXPECT_EQ(Sql(fmt::format("SELECT objsize FROM snapinode WHERE inodeid = {}", after.st_ino)), "100")
      << "the size is stored once the descriptor is closed";
}

// A snapshot of the volume's files name -> bytes (written, uploaded, their
// objects copied into snapshot 7) mounted as a writable clone; the path of
// the clone's directory relative to the volume.
// Clone files of a snapshot whose bytes the server holds, shrunk and grown
// by truncate, ftruncate, O_TRUNC and a write past the end: neither the
// snapshot's bytes nor the clone's pages past a cut ever read back, the
// kept prefix stays, and the clone's rows hold the sizes.
TEST_F(SizeMount, CloneFilesShrinkAndGrowWithoutStaleBytes) {
  constexpr uint64_t kBase = 10000;  // two clone pages and a part
  const std::vector<Case> cases = {
      {"c-shrink-grow", 0, {{Step::Truncate, 5000}, {Step::Truncate, 12000}, {Step::Write, 11000, 100}, {Step::Close}}},
      {"c-written-shrink-grow",
       0,
       {{Step::Write, 4000, 2000}, {Step::FTruncate, 4500}, {Step::FTruncate, 9000}, {Step::Close}}},
      {"c-shrink-write-past", 0, {{Step::Truncate, 3000}, {Step::Write, 9000, 10}, {Step::Close}}},
      {"c-grow-in-page", 0, {{Step::FTruncate, 10500}, {Step::Write, 10200, 10}, {Step::Close}}},
      {"c-to-zero", 0, {{Step::FTruncate, 0}, {Step::Truncate, 20000}, {Step::Close}}},
      {"c-o-trunc", 0, {{Step::OpenTrunc}, {Step::Write, 0, 5000}, {Step::Close}}},
  };
  std::map<std::string, std::string> base;
  uint64_t seed = 1;
  for (const Case& c : cases) base[c.name] = RandomBytes(kBase, seed++);
  const std::string in = MountClone(base);
  if (HasFatalFailure()) return;
  std::map<std::string, SparseFile> model;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseFile& m = model[in + c.name];
    m.Write(0, base[c.name]);
    ASSERT_TRUE(Reads(in + c.name, m)) << "the snapshot's bytes";
    Case at = c;
    const std::string path = in + c.name;
    at.name = path.c_str();
    RunCase(at, m, seed);
    if (HasFatalFailure()) return;
  }
  // Clone pages live as long as the agent: no remount here; the rows hold
  // the sizes each close stored.
  for (const auto& [name, m] : model) {
    SCOPED_TRACE(name + " after every case");
    EXPECT_EQ(StatSize(name), m.size());
    EXPECT_TRUE(Reads(name, m));
    struct stat st {};
    ASSERT_EQ(stat(Path(name).c_str(), &st), 0) << strerror(errno);
    EXPECT_EQ(Sql(fmt::format("SELECT objsize FROM snapinode WHERE inodeid = {}", st.st_ino)),
              std::to_string(m.size()));
  }
  for (const auto& [name, data] : base) EXPECT_EQ(ReadFresh(name, 0, kBase + 1), data) << "the volume's " << name;
}

// cp over a file of a clone: its O_TRUNC open cuts the snapshot's bytes,
// and the file holds the copy alone.
TEST_F(SizeMount, CpOverACloneFile) {
  const std::string in = MountClone({{"c-cp", RandomBytes(10000, 3)}});
  if (HasFatalFailure()) return;
  const std::string src = tmp_.path() + "/cp-src", dst = Path(in + "c-cp");
  const std::string data = RandomBytes(7000, 4);
  {
    Fd out(::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(out.ok()) << strerror(errno);
    ASSERT_TRUE(WriteAt(out.get(), 0, data));
  }
  const char* argv[] = {"cp", src.c_str(), dst.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  SparseFile m;
  m.Write(0, data);
  EXPECT_EQ(StatSize(in + "c-cp"), 7000u);
  EXPECT_TRUE(Reads(in + "c-cp", m));
  EXPECT_EQ(ReadFresh(in + "c-cp", 0, 10001), data) << "read through a new descriptor";
}

}  // namespace
}  // namespace jorv::mountagent::jorv
