// The name operations called on the file system itself, over kuvo-standin
// and MariaDB: refusals, taken names, the order of server and journal
// deletes, and what removal leaves of a directory's list.
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

#include "api/verb.h"
#include "common/logs/logtest.h"
#include "fuse/errno.h"
#include "mount-agent/db/errors.h"
#include "mount-agent/jorv/filesystem.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

namespace fo = fuse::fuseops;
using testing::NamespaceTest;
namespace ss = testing::ss;

int ErrnoOf(const Error& e) {
  if (!e) return 0;
  const auto* n = e.As<fuse::ErrnoError>();
  return n ? n->Errno() : -1;
}

class FsNames : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (HasFatalFailure()) return;
    vol_ = MakeFS("/vol");
    volInode_ = Volume(vol_);
  }

  Error Create(uint64_t parent, const std::string& name, uint32_t mode = 0644) {
    fo::CreateFileOp op;
    op.Parent = parent;
    op.Name = name;
    op.Mode = mode;
    Error e = fs_->CreateFile(bg_, op);
    if (!e) fs_->handleTable.closeHandle(bg_, fs_->handleTable.findHandleFromID(bg_, op.Handle));
    return e;
  }
  Error MkDir(uint64_t parent, const std::string& name) {
    fo::MkDirOp op;
    op.Parent = parent;
    op.Name = name;
    op.Mode = fo::ModeDir | 0755;
    return fs_->MkDir(bg_, op);
  }
  Error MkNode(uint64_t parent, const std::string& name, uint32_t mode) {
    fo::MkNodeOp op;
    op.Parent = parent;
    op.Name = name;
    op.Mode = mode;
    return fs_->MkNode(bg_, op);
  }
  Error Unlink(uint64_t parent, const std::string& name) {
    fo::UnlinkOp op;
    op.Parent = parent;
    op.Name = name;
    return fs_->Unlink(bg_, op);
  }
  Error Rename(uint64_t oldParent, const std::string& oldName, uint64_t newParent, const std::string& newName) {
    fo::RenameOp op;
    op.OldParent = oldParent;
    op.OldName = oldName;
    op.NewParent = newParent;
    op.NewName = newName;
    return fs_->Rename(bg_, op);
  }
  Error RmDir(uint64_t parent, const std::string& name) {
    fo::RmDirOp op;
    op.Parent = parent;
    op.Name = name;
    return fs_->RmDir(bg_, op);
  }
  uint64_t Child(uint64_t dir, const std::string& name) {
    auto info = Load(dir);
    if (info)
      for (const Dirent& d : info->Children)
        if (d.Name == name) return d.Inode;
    return 0;
  }
  bool OnServer(uint64_t objID) {
    return server_->state().Read([&](const ss::State& s) { return s.objects.FindObject(objID) != nullptr; });
  }

  api::Filespace vol_;
  uint64_t volInode_ = 0;
};

TEST_F(FsNames, RefusedCreatesSendNothing) {
  const uint64_t file = Put(vol_.ID, {.ll = "taken"});
  (void)file;
  Load(volInode_, true);
  // Cache sets land asynchronously: the cases below count on the parent
  // being answered from the cache, as it is once the set is in.
  fs_->ns.inodeCache->Wait();
  struct Case {
    std::string what;
    std::function<Error()> call;
    int err;
  };
  const std::string longName(257, 'v');
  const std::vector<Case> cases = {
      {"file at the root", [&] { return Create(RootInodeID, "f"); }, EPERM},
      {"file under the clones root", [&] { return Create(SnapshotsRootInodeID, "f"); }, EPERM},
      {"directory under the clones root", [&] { return MkDir(SnapshotsRootInodeID, "d"); }, EPERM},
      {"node at the root", [&] { return MkNode(RootInodeID, "n", 0644); }, EPERM},
      {"fifo", [&] { return MkNode(volInode_, "p", fo::ModeNamedPipe | 0644); }, EPERM},
      {"character device", [&] { return MkNode(volInode_, "c", fo::ModeDevice | fo::ModeCharDevice | 0644); }, EPERM},
      {"socket", [&] { return MkNode(volInode_, "s", fo::ModeSocket | 0644); }, EPERM},
      {"volume named .", [&] { return MkDir(RootInodeID, "."); }, EINVAL},
      {"volume named ..", [&] { return MkDir(RootInodeID, ".."); }, EINVAL},
      {"volume with an empty name", [&] { return MkDir(RootInodeID, ""); }, EINVAL},
      // Past the 255 bytes of an entry name, whatever a volume name may hold.
      {"volume name of 257 bytes", [&] { return MkDir(RootInodeID, longName); }, ENAMETOOLONG},
      {"volume name of 256 bytes", [&] { return MkDir(RootInodeID, longName.substr(1)); }, ENAMETOOLONG},
      {"volume name with a space", [&] { return MkDir(RootInodeID, "a b"); }, EINVAL},
      {"volume name with a non-ASCII letter", [&] { return MkDir(RootInodeID, "vol\xc3\xa9"); }, EINVAL},
      {"volume already shown", [&] { return MkDir(RootInodeID, "vol"); }, EEXIST},
      {"file of a taken name", [&] { return Create(volInode_, "taken"); }, EEXIST},
      {"directory of a taken name", [&] { return MkDir(volInode_, "taken"); }, EEXIST},
      {"node of a taken name", [&] { return MkNode(volInode_, "taken", 0644); }, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = VerbCount();
    EXPECT_EQ(ErrnoOf(c.call()), c.err);
    EXPECT_EQ(VerbCount(), before);
  }

  // A pool that takes no writes refuses every create.
  {
    std::unique_lock<std::shared_mutex> l(fs_->targetPool.targetPoolStateMutex);
    fs_->targetPool.targetPoolAccess = 1;
  }
  const size_t before = VerbCount();
  EXPECT_EQ(ErrnoOf(Create(volInode_, "f")), EACCES);
  EXPECT_EQ(ErrnoOf(MkDir(volInode_, "d")), EACCES);
  EXPECT_EQ(ErrnoOf(MkNode(volInode_, "n", 0644)), EACCES);
  EXPECT_EQ(ErrnoOf(MkDir(RootInodeID, "v2")), EACCES);
  EXPECT_EQ(VerbCount(), before);
}

// A create refused for a taken name leaves an error-level line naming it
// (a copy that loses files must leave a trace in the log).
TEST_F(FsNames, ATakenNameIsLoggedAtErrorLevel) {
  logs::testing::TempDir dir;
  const std::string log = logs::testing::SetupFileLogger(dir.path());
  ASSERT_FALSE(Create(volInode_, "taken-once"));
  EXPECT_EQ(ErrnoOf(Create(volInode_, "taken-once")), EEXIST);
  logs::PackageLogger().Sync();
  int n = 0;
  for (const std::string& l : logs::testing::Lines(logs::testing::ReadFile(log)))
    n += l.find("\tERROR\t") != std::string::npos && l.find("name exists") != std::string::npos &&
         l.find("taken-once") != std::string::npos;
  EXPECT_EQ(n, 1);
}

TEST_F(FsNames, ANewVolumeIsAFileSpaceOfItsName) {
  ASSERT_FALSE(MkDir(RootInodeID, "new-vol_1.x"));
  auto fs = api::GetFilespace(*s_, bg_, "/new-vol_1.x");
  ASSERT_TRUE(fs.ok()) << fs.error().Message();
  EXPECT_NE(Child(RootInodeID, "new-vol_1.x"), 0u);
  // One the server has but the agent does not show yet is taken as it is.
  api::Filespace known = MakeFS("/known");
  ASSERT_FALSE(MkDir(RootInodeID, "known"));
  const uint64_t ino = Child(RootInodeID, "known");
  ASSERT_NE(ino, 0u);
  auto info = Load(ino);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Filespace.ID, known.ID);
}

TEST_F(FsNames, ServerDeleteComesBeforeTheJournalRows) {
  const uint64_t obj = Put(vol_.ID, {.ll = "f", .size = 10});
  Load(volInode_, true);
  const uint64_t ino = Child(volInode_, "f");
  ASSERT_NE(ino, 0u);
  QueueUpload(vol_.ID, ino, 0);
  const std::string rows = fmt::format("inodeid = {}", ino);

  ss::Fault abortCommit;
  abortCommit.verb = api::VB_EndTxnEnhanced;
  abortCommit.abortReason = api::AbortNoStorageSpace;
  abortCommit.count = 1;
  Arm(abortCommit);
  EXPECT_EQ(ErrnoOf(Unlink(volInode_, "f")), EIO);
  // Nothing was lost: the object, its queued megablock and its name stay.
  EXPECT_TRUE(OnServer(obj));
  EXPECT_EQ(Count("uploadcache", rows), 1);
  EXPECT_EQ(Child(volInode_, "f"), ino);

  EXPECT_FALSE(Unlink(volInode_, "f"));
  EXPECT_FALSE(OnServer(obj));
  EXPECT_EQ(Count("uploadcache", rows), 0);
  EXPECT_EQ(Child(volInode_, "f"), 0u);
  EXPECT_EQ(ErrnoOf(Unlink(volInode_, "f")), ENOENT);
}

TEST_F(FsNames, RemovalKeepsTheOrderAndTheOffsetsOfTheRest) {
  const uint64_t dir = Put(vol_.ID, {.ll = "d", .dir = true});
  for (const char* n : {"a", "b", "c"}) Put(vol_.ID, {.hl = "/d/", .ll = n, .parent = dir});
  Load(volInode_, true);
  const uint64_t d = Child(volInode_, "d");
  ASSERT_NE(d, 0u);
  auto before = Load(d);
  ASSERT_EQ(Names(before), (std::vector<std::string>{".", "..", "a", "b", "c"}));
  std::map<std::string, uint64_t> offsets;
  for (const Dirent& e : before->Children) offsets[e.Name] = e.Offset;

  ASSERT_FALSE(Unlink(d, "b"));
  auto after = Load(d);
  EXPECT_EQ(Names(after), (std::vector<std::string>{".", "..", "a", "c"}));
  for (const Dirent& e : after->Children) EXPECT_EQ(e.Offset, offsets[e.Name]) << e.Name;
  ASSERT_FALSE(Unlink(d, "a"));
  EXPECT_EQ(Names(Load(d)), (std::vector<std::string>{".", "..", "c"}));
}

TEST_F(FsNames, DeletesRefusedWhereNothingMayGo) {
  const uint64_t dir = Put(vol_.ID, {.ll = "full", .dir = true});
  const uint64_t inner = Put(vol_.ID, {.hl = "/full/", .ll = "x", .parent = dir});
  Load(volInode_, true);
  struct Case {
    std::string what;
    std::function<Error()> call;
    int err;
  };
  const std::vector<Case> cases = {
      {"rmdir of a volume", [&] { return RmDir(RootInodeID, "vol"); }, EROFS},
      {"unlink of a volume", [&] { return Unlink(RootInodeID, "vol"); }, EROFS},
      {"unlink under the clones root", [&] { return Unlink(SnapshotsRootInodeID, "c"); }, EROFS},
      {"rmdir of a directory with an entry", [&] { return RmDir(volInode_, "full"); }, ENOTEMPTY},
      {"unlink of a directory with an entry", [&] { return Unlink(volInode_, "full"); }, ENOTEMPTY},
      {"missing name", [&] { return Unlink(volInode_, "none"); }, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrnoOf(c.call()), c.err);
  }
  EXPECT_TRUE(OnServer(dir));
  EXPECT_TRUE(OnServer(inner));
  EXPECT_NE(Child(volInode_, "full"), 0u);
}

TEST_F(FsNames, ARefusingVolumeStateComesFirstOnlyForRenameAndRmdir) {
  Put(vol_.ID, {.ll = "d", .dir = true});
  Load(volInode_, true);
  {
    std::unique_lock<std::shared_mutex> l(fs_->ns.volumeAccess.VolAccessMapMutex);
    fs_->ns.volumeAccess.VolAccessMap[vol_.ID].WriteState = VolumeReadOnly;
  }
  fs_->hbStatus.store(HBStatusRecoveryRequired);
  struct Case {
    std::string what;
    std::function<Error()> call;
    int err;
  };
  const std::vector<Case> cases = {
      {"rename", [&] { return Rename(volInode_, "d", volInode_, "e"); }, EROFS},
      {"rmdir", [&] { return RmDir(volInode_, "d"); }, EROFS},
      {"unlink", [&] { return Unlink(volInode_, "d"); }, EAGAIN},
      {"mkdir", [&] { return MkDir(volInode_, "n"); }, EAGAIN},
      {"mknod", [&] { return MkNode(volInode_, "n", 0644); }, EAGAIN},
      {"create", [&] { return Create(volInode_, "n"); }, EAGAIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ErrnoOf(c.call()), c.err);
  }
  fs_->hbStatus.store(HBStatusOK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + " while read-only");
    EXPECT_EQ(ErrnoOf(c.call()), EROFS);
  }
  EXPECT_NE(Child(volInode_, "d"), 0u);
}

TEST_F(FsNames, RenameCarriesTheMovedInodeAndForgetsTheReplacedOne) {
  const uint64_t d = Put(vol_.ID, {.ll = "d", .dir = true});
  const uint64_t targetObj = Put(vol_.ID, {.hl = "/d/", .ll = "t", .parent = d, .size = 5});
  Load(volInode_, true);
  const uint64_t di = Child(volInode_, "d");
  ASSERT_NE(di, 0u);
  const uint64_t ti = Child(di, "t");
  ASSERT_NE(ti, 0u);
  QueueUpload(vol_.ID, ti, 0);

  fo::CreateFileOp create;
  create.Parent = volInode_;
  create.Name = "m";
  create.Mode = 0600;
  ASSERT_FALSE(fs_->CreateFile(bg_, create));
  std::shared_ptr<Handle> h = fs_->handleTable.findHandleFromID(bg_, create.Handle);
  ASSERT_TRUE(h);
  const uint64_t mi = create.Entry.Child;

  ASSERT_FALSE(Rename(volInode_, "m", di, "t"));
  // The record the handle holds shows the new place, and so does the map.
  EXPECT_EQ(h->Inode->HL, "/d/");
  EXPECT_EQ(h->Inode->LL, "t");
  EXPECT_EQ(h->Inode->Parent, di);
  Result<InodeMapEntry> m = fs_->ns.GetObjIDForInodeID(mi);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->ParentInodeID, di);
  EXPECT_EQ(Sql(fmt::format("SELECT parentinodeid FROM inodemap WHERE inodeid = {}", mi)), std::to_string(di));
  EXPECT_EQ(Child(di, "t"), mi);
  // The replaced file is gone from the server, the caches and the journal.
  EXPECT_FALSE(OnServer(targetObj));
  EXPECT_EQ(Count("uploadcache", fmt::format("inodeid = {}", ti)), 0);
  EXPECT_EQ(Count("inodemap", fmt::format("inodeid = {}", ti)), 0);
  EXPECT_FALSE(fs_->ns.cachedInode(ti));
  fs_->handleTable.closeHandle(bg_, h);
}

// A create reads its directory's names while a rename rewrites them: each
// new object gets one of the directory's whole names, old or new.
TEST_F(FsNames, CreatesBesideRenamesOfTheirDirectoryGetOneWholeName) {
  ASSERT_FALSE(MkDir(volInode_, "d"));
  const uint64_t di = Child(volInode_, "d");
  ASSERT_NE(di, 0u);
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    for (int i = 0; i < 15; ++i) {
      EXPECT_FALSE(Rename(volInode_, "d", volInode_, "long-name-of-the-directory"));
      EXPECT_FALSE(Rename(volInode_, "long-name-of-the-directory", volInode_, "d"));
    }
    moving = false;
  });
  std::set<std::string> made;
  while (moving || made.size() < 5) {
    const std::string name = "f" + std::to_string(made.size());
    Error e = Create(di, name);
    EXPECT_FALSE(e) << name << ": " << e.Message();
    made.insert(name);
  }
  mover.join();
  std::set<std::string> seen;
  server_->state().Read([&](const ss::State& s) {
    for (const auto& [id, o] : s.objects.objects()) {
      if (o.fsId != vol_.ID || o.megablock || !made.contains(o.ll)) continue;
      seen.insert(o.ll);
      EXPECT_TRUE(o.hl == "/d/" || o.hl == "/long-name-of-the-directory/") << o.ll << " under " << o.hl;
    }
  });
  EXPECT_EQ(seen, made);
}

TEST_F(FsNames, InAWritableCloneOnlyTheRowsChange) {
  const uint64_t a = Put(vol_.ID, {.ll = "a", .dir = true, .snap = 7});
  const uint64_t b = Put(vol_.ID, {.hl = "/a/", .ll = "b", .parent = a, .dir = true, .snap = 7});
  const uint64_t c = Put(vol_.ID, {.hl = "/a/b/", .ll = "c", .parent = b, .dir = true, .snap = 7});
  Put(vol_.ID, {.hl = "/a/b/c/", .ll = "e", .parent = c, .snap = 7});
  const uint64_t bc = Put(vol_.ID, {.hl = "/a/", .ll = "bc", .parent = a, .dir = true, .snap = 7});
  Put(vol_.ID, {.hl = "/a/bc/", .ll = "f", .parent = bc, .snap = 7});
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(vol_.ID, 7, false);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const uint64_t ai = Child(m->inodeID, "a");
  ASSERT_NE(ai, 0u);
  const uint64_t bi = Child(ai, "b"), bci = Child(ai, "bc");
  ASSERT_NE(bi, 0u);
  const uint64_t ci = Child(bi, "c"), fi = Child(bci, "f");
  ASSERT_NE(ci, 0u);
  ASSERT_NE(fi, 0u);
  const uint64_t ei = Child(ci, "e");
  ASSERT_NE(ei, 0u);

  ASSERT_FALSE(Rename(ai, "b", ai, "x"));
  auto row = [&](uint64_t id) {
    Result<db::DbSnapInode> r = fs_->Journal->dbHandle->SnapInodeGet(id);
    EXPECT_TRUE(r.ok()) << id;
    return r.ok() ? r->Hl + "|" + r->Ll : std::string();
  };
  EXPECT_EQ(row(bi), "/a/|x");
  EXPECT_EQ(row(ci), "/a/x/|c");
  EXPECT_EQ(row(ei), "/a/x/c/|e");
  EXPECT_EQ(row(fi), "/a/bc/|f");  // a sibling whose name begins alike stays
  std::vector<std::string> names = Names(Load(ai));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "bc", "x"}));

  // Into another volume or out of the clone: another file system.
  EXPECT_EQ(ErrnoOf(Rename(ai, "x", volInode_, "x")), EXDEV);

  // An open clone file keeps its row until its last close.
  fo::CreateFileOp create;
  create.Parent = ai;
  create.Name = "open";
  create.Mode = 0600;
  ASSERT_FALSE(fs_->CreateFile(bg_, create));
  const uint64_t oi = create.Entry.Child;
  ASSERT_FALSE(Unlink(ai, "open"));
  EXPECT_EQ(Child(ai, "open"), 0u);
  EXPECT_TRUE(fs_->Journal->dbHandle->SnapInodeGet(oi).ok());
  EXPECT_EQ(Names(Load(ai, true)).size(), 4u) << "listed again";
  fs_->handleTable.closeHandle(bg_, fs_->handleTable.findHandleFromID(bg_, create.Handle));
  EXPECT_TRUE(db::IsNotFound(fs_->Journal->dbHandle->SnapInodeGet(oi).error()));

  // Renamed over while open: the new parent lists the name once.
  create.Name = "busy";
  ASSERT_FALSE(fs_->CreateFile(bg_, create));
  const uint64_t busy = create.Entry.Child;
  ASSERT_FALSE(Create(ai, "src"));
  ASSERT_FALSE(Rename(ai, "src", ai, "busy"));
  names = Names(Load(ai, true));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "bc", "busy", "x"}));
  EXPECT_NE(Child(ai, "busy"), busy);
  EXPECT_TRUE(fs_->Journal->dbHandle->SnapInodeGet(busy).ok());
  fs_->handleTable.closeHandle(bg_, fs_->handleTable.findHandleFromID(bg_, create.Handle));
  EXPECT_TRUE(db::IsNotFound(fs_->Journal->dbHandle->SnapInodeGet(busy).error()));
  ASSERT_FALSE(Unlink(bci, "f"));
  EXPECT_TRUE(db::IsNotFound(fs_->Journal->dbHandle->SnapInodeGet(fi).error()));
  EXPECT_EQ(Received(api::VB_PaRename), 0u);
  EXPECT_EQ(Received(api::VB_PaObjDel), 0u);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
