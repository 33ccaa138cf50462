// Creating, removing and moving names on the mount, checked against what
// kuvo-standin holds (its control interface). Needs root.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuse/errno.h"
#include "mount-agent/jorv/ops/mount_test_fixture.h"

extern char** environ;

namespace jorv::mountagent::jorv {
namespace {

namespace http = boost::beast::http;
using nlohmann::json;
using testing::MountTest;
namespace ss = testing::ss;

// Holds the seeded volume and the helpers that look at server and mount. The helpers keep nothing
// between calls, so each look at the server is a new request and sees its state at that moment.
class FsNamesMount : public MountTest {
 protected:
  // The mask is cleared first so that the modes the tests pass reach the mount unmasked: with 022
  // left in place, a create with 0666 would ask for 0644.
  void SetUp() override {
    oldMask_ = umask(0);
    MountTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // seeding would go on against a mount that never came up.
    if (HasFatalFailure()) return;
    vol_ = SeedVolume("vol");
  }
  // The umask belongs to the whole process, so it is put back for whatever runs next, after the
  // mount has been taken down.
  void TearDown() override {
    MountTest::TearDown();
    umask(oldMask_);
  }

  // The objects the stand-in holds in a file space, as its control
  // interface shows them.
  json Objects(uint32_t fsId) {
    // Fetches all file spaces and picks one by id. An unknown id gives an empty array, the same
    // answer as a file space with no objects.
    auto r = ss::testing::ControlRequest(ctl_->port(), http::verb::get, "/filespaces");
    EXPECT_EQ(r.status, 200u);
    for (const json& fs : r.body)
      if (fs["id"] == fsId) return fs["objects"];
    return json::array();
  }
  // The one main object of that name, or null.
  json Object(uint32_t fsId, const std::string& hl, const std::string& ll) {
    // A JSON null stands for "not found", which callers test with is_null(). The scan goes on
    // after a match so that a second object of the same name is reported.
    json found = nullptr;
    for (const json& o : Objects(fsId))
      if (!o["megablock"].get<bool>() && o["hl"] == hl && o["ll"] == ll) {
        EXPECT_TRUE(found.is_null()) << "two objects named " << hl << ll;
        found = o;
      }
    return found;
  }
  // Adds 1 for an object whose megablock flag is false and 0 for the others. Directories count,
  // and so do unlinked files still waiting under "/.jorv-unlinked/".
  size_t MainObjects(uint32_t fsId) {
    size_t n = 0;
    for (const json& o : Objects(fsId)) n += !o["megablock"].get<bool>();
    return n;
  }
  // File spaces are named with a leading slash: the volume made as "vol2" is looked for as
  // "/vol2".
  bool HasFilespace(const std::string& name) {
    auto r = ss::testing::ControlRequest(ctl_->port(), http::verb::get, "/filespaces");
    for (const json& fs : r.body)
      if (fs["name"] == name) return true;
    return false;
  }

  // For calls that return 0 on success; a descriptor from open would be taken for a failure. In
  // Errno(mkdir(Path(...).c_str(), ...)) the temporary strings live until the whole expression
  // ends, so nothing frees them between the call and the reading of errno.
  static int Errno(int rc) { return rc == 0 ? 0 : errno; }
  // pread at offset 0 leaves the descriptor's position alone, so repeated calls on one descriptor
  // read the same bytes. At most 4096 bytes come back, and a failed read gives an empty string,
  // like an empty file.
  static std::string ReadFd(int fd) {
    std::string out(4096, '\0');
    ssize_t n = pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
  // Gives names with their d_type, sorted because readdir promises no order, so that results
  // compare directly with literal lists. A directory that can't be opened gives an empty list too.
  static std::vector<std::pair<std::string, unsigned char>> List(const std::string& path) {
    std::vector<std::pair<std::string, unsigned char>> out;
    DIR* d = opendir(path.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.emplace_back(e->d_name, e->d_type);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // What umask returned in SetUp, needed because the old mask can only be learnt by setting a new
  // one.
  mode_t oldMask_ = 0;
  api::Filespace vol_;
};

// The table runs from top to bottom: "vol/d/f" needs the directory that the first case makes.
// Refusals are then checked by their absence on the mount and on the server.
TEST_F(FsNamesMount, CreatesKeepTheKindAndTheRequestedModes) {
  struct Case {
    std::string what;
    std::function<int()> call;
    int err;          // errno expected, 0: success
    mode_t type = 0;  // kind of what is made
    mode_t perm = 0;
  };
  const std::vector<Case> cases = {
      {"mkdir 0700", [&] { return Errno(mkdir(Path("vol/d").c_str(), 0700)); }, 0, S_IFDIR, 0700},
      {"create 0640",
       [&] {
         // O_EXCL makes the case fail if the name exists already, so success means that this call
         // made the file.
         int fd = open(Path("vol/d/f").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0640);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       0, S_IFREG, 0640},
      {"mknod regular 0600", [&] { return Errno(mknod(Path("vol/r").c_str(), S_IFREG | 0600, 0)); }, 0, S_IFREG, 0600},
      {"mknod fifo", [&] { return Errno(mknod(Path("vol/p").c_str(), S_IFIFO | 0644, 0)); }, EPERM},
      {"mknod socket", [&] { return Errno(mknod(Path("vol/s").c_str(), S_IFSOCK | 0644, 0)); }, EPERM},
      {"file at the root",
       [&] {
         int fd = open(Path("f").c_str(), O_CREAT | O_WRONLY, 0644);
         if (fd < 0) return errno;
         close(fd);
         return 0;
       },
       EPERM},
      {"volume name with a space", [&] { return Errno(mkdir(Path("a b").c_str(), 0755)); }, EINVAL},
      {"volume name with a slash-like byte", [&] { return Errno(mkdir(Path("a\\b").c_str(), 0755)); }, EINVAL},
      {"volume named ..x", [&] { return Errno(mkdir(Path("..x").c_str(), 0755)); }, 0, S_IFDIR},
      {"new volume", [&] { return Errno(mkdir(Path("vol2").c_str(), 0755)); }, 0, S_IFDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.err) << strerror(c.err);
  }
  struct stat st;
  ASSERT_EQ(stat(Path("vol/d").c_str(), &st), 0);
  // Comparing the whole st_mode checks the kind and the permissions at once, and that no set-id or
  // sticky bit has crept in.
  EXPECT_EQ(st.st_mode, S_IFDIR | 0700u);
  ASSERT_EQ(stat(Path("vol/d/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  ASSERT_EQ(stat(Path("vol/r").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0600u);
  EXPECT_NE(stat(Path("vol/p").c_str(), &st), 0);

  // What the server holds: kinds, modes, names and parents.
  json d = Object(vol_.ID, "/", "d"), f = Object(vol_.ID, "/d/", "f");
  // These stop the test before the fields are read: get<uint32_t>() on a missing mode would throw
  // instead of reporting a failed check.
  ASSERT_FALSE(d.is_null());
  ASSERT_FALSE(f.is_null());
  EXPECT_EQ(d["objType"], api::ObjTypeDirectory);
  EXPECT_EQ(d["mode"].get<uint32_t>() & 0777, 0700u);
  EXPECT_EQ(f["objType"], api::ObjTypeFile);
  EXPECT_EQ(f["mode"].get<uint32_t>() & 0777, 0640u);
  EXPECT_EQ(f["parentObjId"], d["id"]);
  // The refused fifo and socket must have left no object behind. The new volumes are file spaces
  // of their own and don't count here.
  EXPECT_EQ(MainObjects(vol_.ID), 3u);  // d, d/f, r
  EXPECT_TRUE(HasFilespace("/vol2"));
  EXPECT_TRUE(HasFilespace("/..x"));
  EXPECT_FALSE(HasFilespace("/a b"));
  ASSERT_EQ(stat(Path("vol2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Each expected mode is the requested one without the bits of the mask: 0666 under 027 gives 0640,
// and 0644 under 077 gives 0600. 0775 under 002 stays 0775, since it has no write bit for others
// to lose.
TEST_F(FsNamesMount, TheUmaskShapesWhatIsMadeAndEveryNameHasOneLink) {
  struct Case {
    const char* name;
    mode_t mask;
    bool dir;
    mode_t requested, want;
  } cases[] = {
      {"d022", 022, true, 0777, 0755},   {"d077", 077, true, 0777, 0700},  {"d000", 0, true, 0751, 0751},
      {"f022", 022, false, 0666, 0644},  {"f027", 027, false, 0666, 0640}, {"f077", 077, false, 0644, 0600},
      {"f000", 0, false, 0604, 0604},    {"d002", 002, true, 0775, 0775},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    umask(c.mask);
    const std::string p = Path(std::string("vol/") + c.name);
    if (c.dir) {
      ASSERT_EQ(mkdir(p.c_str(), c.requested), 0) << strerror(errno);
    } else {
      const int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, c.requested);
      ASSERT_GE(fd, 0) << strerror(errno);
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      close(fd);
    }
  }
  // The second pass looks at every name after the masks are gone, which shows that the modes were
  // fixed at creation and don't follow the current umask.
  umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    ASSERT_EQ(stat(Path(std::string("vol/") + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, (c.dir ? S_IFDIR : S_IFREG) | c.want);
    EXPECT_EQ(st.st_nlink, 1u) << "one link, however many entries a directory holds";
    json o = Object(vol_.ID, "/", c.name);
    ASSERT_FALSE(o.is_null());
    // The wider mask 07777 takes in the set-id and sticky bits, which must be clear on the server
    // as well.
    EXPECT_EQ(o["mode"].get<uint32_t>() & 07777, c.want);
  }
  // A directory with entries, a volume and the root keep one link too.
  ASSERT_EQ(mkdir(Path("vol/d022/sub").c_str(), 0755), 0);
  for (const std::string& p : {Path("vol/d022"), Path("vol"), dir_}) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_nlink, 1u) << p;
  }
}

TEST_F(FsNamesMount, OneOfSixteenCreatesOfOneNameWins) {
  struct stat st;
  ASSERT_EQ(stat(Path("vol").c_str(), &st), 0);
  // Direct calls name the parent by inode number rather than by path, and st_ino of the volume's
  // directory supplies it.
  const uint64_t top = st.st_ino;
  // Straight to the file system: the kernel would serialise them itself.
  std::atomic<int> won{0}, exists{0}, other{0};
  // Sized before the threads start, and each thread writes its own slot alone, so no lock is
  // needed. Losers leave their slot at 0.
  std::vector<uint64_t> handles(16);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all sixteen creates
    // before the counters and handles are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&, i] {
        fuse::fuseops::CreateFileOp op;
        op.Parent = top;
        op.Name = "same";
        op.Mode = 0644;
        Error e = fs_->CreateFile(bg_, op);
        // Null when the error is not an errno error. Such a failure is counted in "other", so that
        // it can't pass for the expected EEXIST.
        const auto* n = e.As<fuse::ErrnoError>();
        if (!e) {
          ++won;
          handles[i] = op.Handle;
        } else if (n && n->Errno() == EEXIST) {
          ++exists;
        } else {
          ++other;
        }
      });
  }
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(exists.load(), 15);
  EXPECT_EQ(other.load(), 0);
  // The kernel knows nothing of a create called directly and will send no release for it, so the
  // test closes the winner's handle itself.
  for (uint64_t h : handles)
    if (h) fs_->handleTable.closeHandle(bg_, fs_->handleTable.findHandleFromID(bg_, h));
  EXPECT_FALSE(Object(vol_.ID, "/", "same").is_null());

  // Through the kernel with O_EXCL: one descriptor.
  std::atomic<int> fds{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i)
      threads.emplace_back([&] {
        // Without O_EXCL the losers would simply open the file the winner made, and all sixteen
        // would get a descriptor.
        int fd = open(Path("vol/other").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd >= 0) {
          ++fds;
          close(fd);
        }
      });
  }
  EXPECT_EQ(fds.load(), 1);
  EXPECT_FALSE(Object(vol_.ID, "/", "other").is_null());
  EXPECT_EQ(MainObjects(vol_.ID), 2u);
}

TEST_F(FsNamesMount, RenamesOntoMissingEmptyNonEmptyAndOpenTargets) {
  SeedFile(vol_, "a", "AAA");
  SeedFile(vol_, "f1", "one");
  SeedFile(vol_, "f2", "two");
  SeedFile(vol_, "g1", "new data");
  SeedFile(vol_, "g2", "old data");
  api::Filespace other = SeedVolume("other");
  ASSERT_EQ(mkdir(Path("vol/s").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("vol/t").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("vol/s2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("vol/t2").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("vol/t2/x").c_str(), 0755), 0);
  // The variable hides the function of the same name for the rest of the test, hence the "::"
  // here.
  const int open = ::open(Path("vol/g2").c_str(), O_RDONLY);
  ASSERT_GE(open, 0);
  struct stat openSt;
  // The inode number is taken while the file still has its name: once replaced, its object is
  // found under that number in decimal.
  ASSERT_EQ(fstat(open, &openSt), 0);

  struct Case {
    std::string from, to;
    int err;
  };
  // Order matters: the first case makes "vol/b", the refused move to the other volume must leave
  // it in place, and the last case moves it into "vol/t", which by then is the directory that was
  // "vol/s".
  const std::vector<Case> cases = {
      {"vol/a", "vol/b", 0},            // missing target
      {"vol/s", "vol/t", 0},            // empty directory
      {"vol/s2", "vol/t2", ENOTEMPTY},  // directory with an entry
      {"vol/f1", "vol/f2", 0},          // file
      {"vol/g1", "vol/g2", 0},          // file open elsewhere
      {"vol/b", "other/b", EXDEV},      // another volume
      {"vol/b", "vol/t/b", 0},          // into another directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(Errno(rename(Path(c.from).c_str(), Path(c.to).c_str())), c.err);
  }
  const std::map<std::string, std::string> content = {{"vol/t/b", "AAA"}, {"vol/f2", "one"}, {"vol/g2", "new data"}};
  for (const auto& [path, data] : content) EXPECT_EQ(ReadAll(Path(path)), data) << path;
  struct stat st;
  // "other/b" is in the list because a rename refused with EXDEV must not leave a copy behind in
  // the target volume.
  for (const char* gone : {"vol/a", "vol/b", "vol/s", "vol/f1", "vol/g1", "other/b"})
    EXPECT_NE(stat(Path(gone).c_str(), &st), 0) << gone;
  EXPECT_EQ(stat(Path("vol/s2").c_str(), &st), 0);
  EXPECT_EQ(stat(Path("vol/t2/x").c_str(), &st), 0);

  // The open target still reads its own data; it has no name any more.
  EXPECT_EQ(ReadFd(open), "old data");
  ASSERT_EQ(fstat(open, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  json t = Object(vol_.ID, "/", "t"), b = Object(vol_.ID, "/t/", "b");
  ASSERT_FALSE(t.is_null());
  ASSERT_FALSE(b.is_null());
  // The parent id must be that of the directory now called t, not that of the empty one it
  // replaced.
  EXPECT_EQ(b["parentObjId"], t["id"]);
  for (const char* gone : {"a", "b", "s", "f1", "g1"}) EXPECT_TRUE(Object(vol_.ID, "/", gone).is_null()) << gone;
  EXPECT_FALSE(Object(vol_.ID, "/.jorv-unlinked/", std::to_string(openSt.st_ino)).is_null());
  // t (one object: the replaced one went), b, s2, t2, t2/x, f2, g2, the aside g2
  EXPECT_EQ(MainObjects(vol_.ID), 8u);
  EXPECT_EQ(MainObjects(other.ID), 0u);

  // A directory moved under another keeps its place for what is made in it.
  ASSERT_EQ(rename(Path("vol/s2").c_str(), Path("vol/t/m").c_str()), 0);
  ASSERT_EQ(mkdir(Path("vol/t/m/n").c_str(), 0755), 0);
  // The server name of a new entry is built from its directory's present path. A path remembered
  // from before the move would have put n under "/s2/".
  EXPECT_FALSE(Object(vol_.ID, "/t/m/", "n").is_null());

  close(open);
  // close returns without waiting for the file system to handle the release, so the removal of the
  // aside object is polled for.
  EXPECT_TRUE(Eventually([&] { return Object(vol_.ID, "/.jorv-unlinked/", std::to_string(openSt.st_ino)).is_null(); }));
}

TEST_F(FsNamesMount, UnlinkedOpenFileLivesUntilItsLastClose) {
  SeedFile(vol_, "u", "kept while open");
  const int fd = open(Path("vol/u").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The second descriptor comes from its own open, so closing the first is not the last close.
  const int fd2 = open(Path("vol/u").c_str(), O_RDONLY);
  ASSERT_GE(fd2, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  const uint64_t ino = st.st_ino;
  ASSERT_EQ(unlink(Path("vol/u").c_str()), 0);

  EXPECT_NE(stat(Path("vol/u").c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  // "kept while open" is 15 bytes long: the unlink must not change the size.
  EXPECT_EQ(st.st_size, 15);
  EXPECT_EQ(ReadFd(fd), "kept while open");
  EXPECT_TRUE(Object(vol_.ID, "/", "u").is_null());
  EXPECT_FALSE(Object(vol_.ID, "/.jorv-unlinked/", std::to_string(ino)).is_null());
  // The aside object exists on the server at this point, yet the volume's listing must not show
  // it.
  EXPECT_TRUE(List(Path("vol")).empty());
  // An attach's clean-up of what an ended mount left keeps a file open now.
  fs_->names.removeLeftUnlinked(bg_, *s_, vol_);
  EXPECT_FALSE(Object(vol_.ID, "/.jorv-unlinked/", std::to_string(ino)).is_null());

  // A new file of the name is another file.
  const int nfd = open(Path("vol/u").c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
  ASSERT_GE(nfd, 0);
  ASSERT_EQ(fstat(nfd, &st), 0);
  // The old inode is still in use through fd and fd2, so its number must not be given to the new
  // file.
  EXPECT_NE(st.st_ino, ino);
  EXPECT_EQ(st.st_size, 0);
  close(nfd);
  EXPECT_EQ(ReadFd(fd), "kept while open");

  close(fd);
  EXPECT_EQ(ReadFd(fd2), "kept while open");  // one descriptor is left
  EXPECT_FALSE(Object(vol_.ID, "/.jorv-unlinked/", std::to_string(ino)).is_null());
  close(fd2);
  EXPECT_TRUE(Eventually([&] { return Object(vol_.ID, "/.jorv-unlinked/", std::to_string(ino)).is_null(); }));
  EXPECT_EQ(MainObjects(vol_.ID), 1u);  // the new u
}

TEST_F(FsNamesMount, NamesLongerThan255BytesAreRefusedBeforeAnythingIsSent) {
  SeedFile(vol_, "have", "data");
  ASSERT_EQ(mkdir(Path("vol/d").c_str(), 0755), 0);
  struct stat st;
  ASSERT_EQ(stat(Path("vol").c_str(), &st), 0);
  const uint64_t top = st.st_ino;
  ASSERT_EQ(stat(Path("vol/d").c_str(), &st), 0);
  const uint64_t d = st.st_ino;
  // The baseline for the checks after the loop: neither the refused names nor the 255-byte file,
  // once removed, may change it.
  const size_t objects = MainObjects(vol_.ID);
  // 256 is the first length past kMaxNameLen; the others show that the refusal doesn't depend on
  // being close to the limit.
  for (size_t len : {256, 1000, 4000}) {
    const std::string name(len, 'n');
    SCOPED_TRACE(len);
    // Through the kernel: its lookup of the name is refused first.
    const std::string p = Path("vol/" + name);
    const int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    if (fd >= 0) close(fd);
    EXPECT_EQ(Errno(mkdir(p.c_str(), 0755)), ENAMETOOLONG);
    EXPECT_EQ(Errno(mknod(p.c_str(), S_IFREG | 0644, 0)), ENAMETOOLONG);
    EXPECT_EQ(Errno(stat(p.c_str(), &st)), ENAMETOOLONG);
    EXPECT_EQ(Errno(rename(Path("vol/have").c_str(), p.c_str())), ENAMETOOLONG);
    EXPECT_EQ(Errno(rename(p.c_str(), Path("vol/have2").c_str())), ENAMETOOLONG);

    // Every operation that takes a name, called as the kernel would.
    const size_t verbs = VerbCount();
    struct Case {
      const char* what;
      std::function<Error()> call;
    };
    const std::vector<Case> cases = {
        {"LookUpInode",
         [&] {
           fuse::fuseops::LookUpInodeOp op;
           op.Parent = top;
           op.Name = name;
           return fs_->LookUpInode(bg_, op);
         }},
        {"CreateFile",
         [&] {
           fuse::fuseops::CreateFileOp op;
           op.Parent = d;
           op.Name = name;
           op.Mode = 0644;
           return fs_->CreateFile(bg_, op);
         }},
        {"MkNode",
         [&] {
           fuse::fuseops::MkNodeOp op;
           op.Parent = top;
           op.Name = name;
           op.Mode = 0644;
           return fs_->MkNode(bg_, op);
         }},
        {"MkDir",
         [&] {
           fuse::fuseops::MkDirOp op;
           op.Parent = top;
           op.Name = name;
           op.Mode = 0755;
           return fs_->MkDir(bg_, op);
         }},
        {"MkDir of a volume",
         [&] {
           // A name of 256 letters is within the 1 to 256 that validVolumeName describes, so at
           // that length the entry-name limit must be what refuses it. EINVAL here would mean the
           // wrong rule answered.
           fuse::fuseops::MkDirOp op;
           op.Parent = RootInodeID;
           op.Name = name;
           op.Mode = 0755;
           return fs_->MkDir(bg_, op);
         }},
        {"Rename to the name",
         [&] {
           fuse::fuseops::RenameOp op;
           // Both parents are the volume's top and "have" exists, which leaves the length of the
           // new name as the reason to refuse.
           op.OldParent = op.NewParent = top;
           op.OldName = "have";
           op.NewName = name;
           return fs_->Rename(bg_, op);
         }},
        {"Rename from the name",
         [&] {
           fuse::fuseops::RenameOp op;
           op.OldParent = op.NewParent = top;
           op.OldName = name;
           op.NewName = "have3";
           return fs_->Rename(bg_, op);
         }},
        {"Unlink",
         [&] {
           fuse::fuseops::UnlinkOp op;
           op.Parent = top;
           op.Name = name;
           return fs_->Unlink(bg_, op);
         }},
        {"RmDir",
         [&] {
           fuse::fuseops::RmDirOp op;
           op.Parent = top;
           op.Name = name;
           return fs_->RmDir(bg_, op);
         }},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Error e = c.call();
      const auto* n = e.As<fuse::ErrnoError>();
      // Fails on success, on an error of another type and on another errno alike; the null test
      // comes first because As gives null for the first two.
      EXPECT_TRUE(n && n->Errno() == ENAMETOOLONG) << e.Message();
    }
    EXPECT_EQ(VerbCount(), verbs) << "nothing reaches the server";
  }
  EXPECT_EQ(MainObjects(vol_.ID), objects);
  EXPECT_FALSE(HasFilespace("/" + std::string(256, 'n')));

  // 255 bytes are a name like any other.
  const std::string longest(255, 'x'), other(255, 'y');
  const int fd = open(Path("vol/" + longest).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  close(fd);
  // Source and target are both 255 bytes long, so the limit is tried on each side of a rename.
  ASSERT_EQ(rename(Path("vol/" + longest).c_str(), Path("vol/d/" + other).c_str()), 0) << strerror(errno);
  EXPECT_FALSE(Object(vol_.ID, "/d/", other).is_null());
  EXPECT_EQ(List(Path("vol/d")), (std::vector<std::pair<std::string, unsigned char>>{{other, DT_REG}}));
  EXPECT_EQ(unlink(Path("vol/d/" + other).c_str()), 0) << strerror(errno);
  // The kernel may send the close's release after the unlink: the file is
  // then still open there, and its object goes at the release.
  EXPECT_TRUE(Eventually([&] { return MainObjects(vol_.ID) == objects; })) << MainObjects(vol_.ID);
}

// A rename changes the two names in memory: the verbs it sends are the
// same in a directory of 3 entries and of 1,000, and none lists a
// directory.
TEST_F(FsNamesMount, ARenameSendsTheSameVerbsWhateverTheDirectoryHolds) {
  // Put returns the object's id, which the entries below need as their parent; a directory is
  // therefore seeded before its files.
  const uint64_t small = Put(vol_.ID, {.ll = "small", .dir = true});
  const uint64_t big = Put(vol_.ID, {.ll = "big", .dir = true});
  for (int i = 0; i < 3; ++i) Put(vol_.ID, {.hl = "/small/", .ll = fmt::format("f{}", i), .parent = small});
  for (int i = 0; i < 1000; ++i) Put(vol_.ID, {.hl = "/big/", .ll = fmt::format("f{}", i), .parent = big});
  struct stat st;
  ASSERT_EQ(stat(Path("vol").c_str(), &st), 0);
  Load(st.st_ino, true);  // the seeded objects are listed
  // Besides checking the seeds, this gets the listing of both directories done before any verbs
  // are recorded.
  ASSERT_EQ(List(Path("vol/big")).size(), 1000u);
  ASSERT_EQ(List(Path("vol/small")).size(), 3u);
  // The names the kernel will ask for are looked up first.
  auto verbsOf = [&](const std::string& from, const std::string& to) {
    struct stat s;
    EXPECT_EQ(stat(Path(from).c_str(), &s), 0) << from;
    EXPECT_NE(stat(Path(to).c_str(), &s), 0) << to;
    const uint64_t since = server_->verbLog().LastSeq();
    EXPECT_EQ(rename(Path(from).c_str(), Path(to).c_str()), 0) << from << ": " << strerror(errno);
    return WorkVerbsSince(since);
  };
  const std::vector<std::string> inSmall = verbsOf("vol/small/f1", "vol/small/g1");
  const std::vector<std::string> inBig = verbsOf("vol/big/f1", "vol/big/g1");
  EXPECT_FALSE(inSmall.empty());
  // The whole lists are compared, so an extra verb, a missing one or a different order fails the
  // test.
  EXPECT_EQ(inBig, inSmall);
  for (const std::string& n : inBig) EXPECT_EQ(n.find("Qry"), std::string::npos) << n;
  EXPECT_EQ(verbsOf("vol/big/f2", "vol/small/from-big"), inSmall) << "between directories";
  // The listings show the moves; the server holds them.
  auto names = List(Path("vol/big"));
  // f1 became g1 within the directory, which keeps the count, and f2 left it: 1000 - 1 = 999. The
  // small directory gains that one: 3 + 1 = 4.
  EXPECT_EQ(names.size(), 999u);
  EXPECT_TRUE(std::count(names.begin(), names.end(), std::pair<std::string, unsigned char>{"g1", DT_REG}));
  EXPECT_FALSE(std::count(names.begin(), names.end(), std::pair<std::string, unsigned char>{"f1", DT_REG}));
  EXPECT_EQ(List(Path("vol/small")).size(), 4u);
  EXPECT_FALSE(Object(vol_.ID, "/big/", "g1").is_null());
  EXPECT_FALSE(Object(vol_.ID, "/small/", "from-big").is_null());
  EXPECT_TRUE(Object(vol_.ID, "/big/", "f2").is_null());
}

TEST_F(FsNamesMount, RmdirAndRmRfOfTenThousandEntries) {
  // About a minute on two idle cores, four on loaded ones, where the
  // fixture's watchdog ended it while the removal went on: CTest's timeout
  // for it less a minute.
  watchdog_ = std::make_unique<fuse::fuseutil::testutil::Watchdog>(dir_, std::chrono::seconds(540));
  ASSERT_EQ(mkdir(Path("vol/e").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("vol/full").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("vol/full/x").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int err;
  };
  // "vol/e" comes twice on purpose: the first removal succeeds and the second must find nothing.
  // Removing a volume through rmdir is refused with EROFS.
  for (const Case& c : std::vector<Case>{{"vol/full", ENOTEMPTY}, {"vol/e", 0}, {"vol", EROFS}, {"vol/e", ENOENT}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Errno(rmdir(Path(c.path).c_str())), c.err);
  }
  EXPECT_TRUE(Object(vol_.ID, "/", "e").is_null());
  EXPECT_FALSE(Object(vol_.ID, "/", "full").is_null());

  // 100 directories of 99 files each, seeded on the server.
  const uint64_t big = Put(vol_.ID, {.ll = "big", .dir = true});
  EXPECT_NE(big, 0u);
  for (int d = 0; d < 100; ++d) {
    const std::string dn = fmt::format("d{}", d);
    const uint64_t dir = Put(vol_.ID, {.hl = "/big/", .ll = dn, .parent = big, .dir = true});
    for (int f = 0; f < 99; ++f) Put(vol_.ID, {.hl = "/big/" + dn + "/", .ll = fmt::format("f{}", f), .parent = dir});
  }
  struct stat st;
  ASSERT_EQ(stat(Path("vol").c_str(), &st), 0);
  Load(st.st_ino, true);  // the seeded objects are listed
  const size_t before = MainObjects(vol_.ID);
  // argv keeps a pointer into this string, so it must stay alive and unchanged until the process
  // has been spawned.
  std::string path = Path("vol/big");
  const char* argv[] = {"rm", "-rf", path.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself rather than setting errno, so 0 is the one good
  // result. The cast is needed because its signature takes non-const strings.
  ASSERT_EQ(posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // rm must have ended by itself with status 0: death by a signal or a single entry it couldn't
  // remove fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(stat(path.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
  // 1 + 100 + 100 * 99 = 10001 objects. An exact difference also catches a removal that took
  // something outside big.
  EXPECT_EQ(MainObjects(vol_.ID), before - 10001);  // big, its 100 directories, their 9,900 files
  EXPECT_EQ(List(Path("vol")), (std::vector<std::pair<std::string, unsigned char>>{{"full", DT_DIR}}));
}

// Builds a small tree with a rename and an unlink in it, remounts, and expects names, kinds, modes
// and times as they were. The moved and the deleted name show that the last state comes back, not
// the one at creation.
TEST_F(FsNamesMount, NamesAndKindsComeBackAfterARebuildOnAResetStore) {
  ASSERT_EQ(mkdir(Path("vol/dir").c_str(), 0750), 0);
  ASSERT_EQ(mkdir(Path("vol/dir/sub").c_str(), 0755), 0);
  for (const char* f : {"vol/top", "vol/dir/inner", "vol/dir/sub/deep"}) {
    int fd = open(Path(f).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0604);
    ASSERT_GE(fd, 0) << f;
    close(fd);
  }
  ASSERT_EQ(rename(Path("vol/top").c_str(), Path("vol/dir/moved").c_str()), 0);
  ASSERT_EQ(unlink(Path("vol/dir/inner").c_str()), 0);
  // Times set last, so no later change in the directories moves them.
  struct Times {
    const char* path;
    time_t atime, mtime;
  } times[] = {{"vol/dir/moved", 1100000000, 1300000000},
               {"vol/dir/sub/deep", 1400000000, 1500000000},
               {"vol/dir/sub", 1000000001, 1000000002}};
  for (const Times& t : times) {
    // The first entry is the access time and the second the modification time. The two differ in
    // each case, so a swap of them would show.
    const timespec ts[2] = {{t.atime, 0}, {t.mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path(t.path).c_str(), ts, 0), 0) << t.path << ": " << strerror(errno);
  }

  Remount(true);
  // A fatal failure inside Remount doesn't end this test by itself, and the checks below need a
  // working mount.
  ASSERT_FALSE(HasFatalFailure());
  Volume(vol_);  // as the REST service shows it again
  using L = std::vector<std::pair<std::string, unsigned char>>;
  EXPECT_EQ(List(Path("vol")), (L{{"dir", DT_DIR}}));
  EXPECT_EQ(List(Path("vol/dir")), (L{{"moved", DT_REG}, {"sub", DT_DIR}}));
  EXPECT_EQ(List(Path("vol/dir/sub")), (L{{"deep", DT_REG}}));
  struct stat st;
  ASSERT_EQ(stat(Path("vol/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0750u);
  ASSERT_EQ(stat(Path("vol/dir/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0604u);
  for (const Times& t : times) {
    SCOPED_TRACE(t.path);
    ASSERT_EQ(stat(Path(t.path).c_str(), &st), 0);
    // Whole seconds are compared, as the times were set with zero nanoseconds. "vol/dir/sub" is
    // among them, so listing a directory again after the remount must not renew its times.
    EXPECT_EQ(st.st_atim.tv_sec, t.atime);
    EXPECT_EQ(st.st_mtim.tv_sec, t.mtime);
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
