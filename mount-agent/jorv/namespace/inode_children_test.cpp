// Directory children listed from the server, in volumes and in clones.
#include <openssl/sha.h>

#include "api/batch_ingest.h"
#include "api/ingest.h"
#include "api/verbs.h"
#include "mount-agent/jorv/base/errors.h"
#include "mount-agent/jorv/namespace/inode_internal.h"
#include "mount-agent/jorv/ns_test_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::NamespaceTest;
namespace ss = testing::ss;
using namespace std::chrono_literals;

class ChildrenTest : public NamespaceTest {
 protected:
  // Stores attrs JSON as megablock -1 of object objID through the protocol
  // client, its chunk known to the stand-in's chunk store.
  void StoreXattrs(const api::Filespace& fs, int64_t snap, uint64_t objID, const std::string& json) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(json.data()), json.size(), d);
    // The digest is 20 raw bytes and may contain a zero, so the string is built with an explicit
    // length.
    const std::string sha(reinterpret_cast<char*>(d), sizeof d);
    // The chunk is stored first because the stream below is given just its size and digest, not
    // the JSON.
    server_->state().Write([&](ss::State& s) { s.chunks.Put(sha, json, 0); });
    api::Object mb;
    mb.Filespace = fs;
    mb.Size = json.size();
    Result<uint64_t> id = api::SendObjBegin(*s_, bg_, mb, true, {}, XattrMbSeqNum);
    // A failed ASSERT returns from this helper and not from the test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(id.ok()) << id.error().Message();
    api::ReconOrderEntry e;
    e.Size = static_cast<uint32_t>(json.size());
    std::copy(sha.begin(), sha.end(), e.Digest.begin());
    ASSERT_FALSE(api::SendMbDataStream(*s_, bg_, *id, {&e, 1}));
    ASSERT_FALSE(api::UpdateMbForObj(*s_, bg_, fs.ID, snap, objID, objID, XattrMbSeqNum, *id));
    ASSERT_FALSE(api::SendObjEnd(*s_, bg_, mb, {}));
  }
  // A missing row fails the test but yields a default row, so that the remaining checks still run.
  db::DbSnapInode Row(uint64_t inodeID) {
    Result<db::DbSnapInode> r = fs_->Journal->dbHandle->SnapInodeGet(inodeID);
    EXPECT_TRUE(r.ok()) << inodeID;
    return r.ok() ? *r : db::DbSnapInode{};
  }
  uint64_t Child(const std::shared_ptr<inodeInfo>& dir, const std::string& name) {
    for (const auto& d : dir->Children)
      if (d.Name == name) return d.Inode;
    ADD_FAILURE() << "no " << name;
    return 0;
  }
};

// Lists a volume whose objects try the filters and conversions: paths that are not quite the top,
// an empty name, modes that disagree with the kind, and then a second listing that must change
// nothing.
TEST_F(ChildrenTest, VolumeListings) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  const uint64_t dirObj = Put(fs.ID, {.ll = "d", .dir = true});
  const uint64_t empty = Put(fs.ID, {.ll = "e", .dir = true});
  Put(fs.ID, {.hl = "//", .ll = "top2", .size = 1});
  Put(fs.ID, {.hl = "/x", .ll = "notTop"});  // a parent of 0 but not at the top
  Put(fs.ID, {.hl = "/", .ll = ""});
  Put(fs.ID, {.hl = "/d", .ll = "/g", .parent = dirObj, .size = 4, .rawMode = 0x80000000u | 0644});  // a file with a directory bit
  Put(fs.ID, {.hl = "/d", .ll = "h", .parent = dirObj, .dir = true, .rawMode = 01640u});  // no directory bit
  auto top = Load(vol);
  // "//" strips to nothing, so top2 counts as a top entry; notTop under /x and the object with an
  // empty name are left out.
  EXPECT_EQ(Names(top), (std::vector<std::string>{".", "..", "d", "e", "top2"}));
  EXPECT_EQ(top->Children[0].Inode, vol);
  EXPECT_EQ(top->Children[1].Inode, RootInodeID);
  EXPECT_EQ(top->Children[2].Type, fuse::fuseutil::DT_Directory);
  EXPECT_EQ(top->Children[4].Type, fuse::fuseutil::DT_File);
  auto top2 = Load(top->Children[4].Inode);
  EXPECT_EQ(top2->HL, "/");

  // An empty directory: "." and ".." with its own number and its parent's.
  auto e = Load(Child(top, "e"));
  ASSERT_EQ(Names(e), (std::vector<std::string>{".", ".."}));
  EXPECT_EQ(e->Children[0].Inode, e->ID);
  EXPECT_EQ(e->Children[1].Inode, vol);
  EXPECT_EQ(e->ObjID, empty);

  // Listing twice issues no new numbers and writes the same rows again.
  auto d = Load(Child(top, "d"));
  EXPECT_EQ(Names(d), (std::vector<std::string>{".", "..", "g", "h"}));
  const auto rows = Count("inodemap");
  // getNewInodeID uses up a number, so it serves as a probe: if this returns n, the call after the
  // second listing must return n + 1, which shows that the listing took none.
  const uint64_t next = fs_->ns.getNewInodeID();
  auto [again, err] = fs_->ns.getDirectoryChildren(bg_, *d);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(again.size(), d->Children.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].Inode, d->Children[i].Inode);
  EXPECT_EQ(Count("inodemap"), rows);
  EXPECT_EQ(fs_->ns.getNewInodeID(), next + 1);

  // Kinds follow IsDir; only permission bits come from the server.
  EXPECT_EQ(Load(Child(d, "g"))->Attributes.Mode, 0644u);
  // The extra bit in 01640 is dropped, leaving 0640, and ModeDir is added because IsDir is set.
  EXPECT_EQ(Load(Child(d, "h"))->Attributes.Mode, fuse::fuseops::ModeDir | 0640u);

  EXPECT_TRUE(fs_->ns.getDirectoryChildren(bg_, *top2).second.Is<NotADirectoryError>());
}

TEST_F(ChildrenTest, NamesThatCannotBeEntriesAreSkipped) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t vol = Volume(fs);
  // "a\0b" is given its length of 3, or the string would end at the zero, and "/../" becomes ".."
  // once its slashes are stripped. The 256-byte name is one past the longest accepted, which is
  // tried below with 255.
  for (const std::string& bad : {std::string("."), std::string(".."), std::string("/"), std::string("a\0b", 3),
                                 std::string(256, 'n'), std::string("/../")})
    Put(fs.ID, {.ll = bad, .size = 1});
  Put(fs.ID, {.ll = std::string(255, 'k'), .size = 1});
  Put(fs.ID, {.ll = "/ok/", .size = 1});
  auto top = Load(vol);
  EXPECT_EQ(Names(top), (std::vector<std::string>{".", "..", std::string(255, 'k'), "ok"}));
  EXPECT_EQ(Count("inodemap", fmt::format("fsinodeid = {}", vol)), 2) << "only the nameable ones are numbered";
}

// Lists snapshot 7 through a read-only and a writable mount. The object x lies in d rather than at
// the top, so its attributes are fetched when d is loaded and not while mounting, which lets the
// counters below isolate that one fetch.
TEST_F(ChildrenTest, CloneListings) {
  api::Filespace fs = MakeFS("/vol1");
  const uint64_t dirObj = Put(fs.ID, {.ll = "d", .dir = true, .snap = 7});
  Put(fs.ID, {.ll = "f", .size = 9, .mode = 0644, .snap = 7});
  Put(fs.ID, {.ll = "live", .size = 9});  // of the file space, not of the snapshot
  // The extAttrSize of 17 is the length in bytes of the JSON stored on the next line.
  const uint64_t withX = Put(fs.ID, {.hl = "/d", .ll = "x", .parent = dirObj, .size = 1, .snap = 7, .extAttrSize = 17});
  StoreXattrs(fs, 7, withX, R"({"user.a":"AQI="})");

  for (bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    Result<Namespace::cloneMount> m = fs_->ns.MountClone(fs.ID, 7, readOnly);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    auto top = Load(m->inodeID);
    EXPECT_EQ(Names(top), (std::vector<std::string>{".", "..", "d", "f"}));
    EXPECT_EQ(top->Children[1].Inode, SnapshotsRootInodeID);
    const db::DbSnapInode f = Row(Child(top, "f"));
    // 0644 without the write bits 0222 is 0444.
    EXPECT_EQ(f.Mode, readOnly ? 0444u : 0644u);
    EXPECT_EQ(f.SnapMountInodeID, m->inodeID);
    EXPECT_EQ(f.ParentInodeID, m->inodeID);
    EXPECT_EQ(f.ObjSize, 9u);
    EXPECT_EQ(f.ObjType, 8u);
    EXPECT_FALSE(f.ChildrenQueried);

    // Clone objects enter no cache: they load from their rows.
    const size_t queries = Received(api::VB_MBQueryIdent), reads = Received(api::VB_ObjRtrv);
    auto d = Load(Child(top, "d"));
    ASSERT_TRUE(d);
    EXPECT_EQ(Names(d), (std::vector<std::string>{".", "..", "x"}));
    // Loading d listed its children, so its row, first written with ChildrenQueried false, now
    // says true.
    EXPECT_TRUE(Row(d->ID).ChildrenQueried);
    EXPECT_EQ(Received(api::VB_MBQueryIdent), queries + 1) << "the attributes' megablock list";
    EXPECT_EQ(Received(api::VB_ObjRtrv), reads + 1) << "the attributes read from megablock -1";
    EXPECT_EQ(Row(Child(d, "x")).ExtAttrSize, 17u);
  }

  // A directory made in the clone (object id 0) has nothing on the server.
  auto m = fs_->ns.MountClone(fs.ID, 7, false);
  ASSERT_TRUE(m.ok());
  // Built by hand with its object id left at 0. It needs the clone's Filespace, from which the
  // listing finds the mount; taken for a volume's directory, it would be looked up on the server.
  inodeInfo local;
  local.ID = 5000;
  local.Parent = m->inodeID;
  local.IsDir = true;
  local.Filespace = Load(m->inodeID)->Filespace;
  // Counted after the Load above, so that requests made by loading are not mixed with those of the
  // listing.
  const size_t verbs = VerbCount();
  auto [ents, err] = fs_->ns.getDirectoryChildren(bg_, local);
  ASSERT_FALSE(err);
  EXPECT_EQ(ents.size(), 2u);
  EXPECT_EQ(VerbCount(), verbs);
}

// The object x declares 10 bytes of attributes, but no megablock is stored for it. It lies at the
// top, whose listing is part of mounting, so the mount itself fails.
TEST_F(ChildrenTest, CloneAttributesWithoutTheirMegablock) {
  api::Filespace fs = MakeFS("/vol1");
  Put(fs.ID, {.ll = "x", .size = 1, .snap = 3, .extAttrSize = 10});
  Result<Namespace::cloneMount> m = fs_->ns.MountClone(fs.ID, 3, true);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().Message().find("megablock missing for Xattr inodeID"), std::string::npos)
      << m.error().Message();
}

}  // namespace
}  // namespace jorv::mountagent::jorv
