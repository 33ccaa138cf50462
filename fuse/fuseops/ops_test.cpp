/*
 * Pins the text forms of modes, attributes, times and records. The JSON tests compare exact
 * strings as well as round trips, so a renamed or reordered key fails here even when reading and
 * writing still agree with each other.
 */
#include "fuse/fuseops/ops.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fuse/fuseops/ops_json.h"

namespace jorv::fuse::fuseops {
namespace {

using namespace std::chrono;

TEST(FileMode, ListingForm) {
  EXPECT_EQ(FileModeString(ModeDir | 0755), "drwxr-xr-x");
  EXPECT_EQ(FileModeString(0644), "-rw-r--r--");
  // Two kind bits set together print two letters, so this form is one character longer than the
  // others.
  EXPECT_EQ(FileModeString(ModeDevice | ModeCharDevice | 0600), "Dcrw-------");
  InodeAttributes a{.Size = 3, .Nlink = 1, .Mode = 0640, .Uid = 5, .Gid = 6};
  EXPECT_EQ(a.DebugString(), "3 1 -rw-r----- 5 6");
}

TEST(Json, TimeForms) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time{seconds{1700000000}}, "2023-11-14T22:13:20Z"},
      {Time{seconds{1700000000} + milliseconds{500}}, "2023-11-14T22:13:20.5Z"},
      {Time{seconds{1700000000} + nanoseconds{1}}, "2023-11-14T22:13:20.000000001Z"},
  };
  // Each row is checked in both directions, covering the unset time, whole seconds, a trimmed
  // fraction and a single nanosecond.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatTime(c.t), c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  auto off = ParseTime("2023-11-14T23:13:20+01:00");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Time{seconds{1700000000}});
  // In order: empty, no time of day, no zone, a dot without digits, and text after the zone.
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

TEST(Json, KeysInFieldOrderAndRoundTrip) {
  SetInodeAttributesOp op;
  op.Inode = 9;
  op.Size = 100;
  op.Mtime = Time{seconds{1}};
  op.OpContext.Pid = 42;
  Json j = op;
  // Fields left unset still appear, as null or the unset time. The order holds because Json is
  // ordered_json; nlohmann's default type sorts keys.
  EXPECT_EQ(j.dump(),
            R"({"inodeID":9,"handleID":null,"size":100,"mode":null,"atime":null,)"
            R"("mtime":"1970-01-01T00:00:01Z","attributes":{"Size":0,"Nlink":0,"Mode":0,)"
            R"("Atime":"0001-01-01T00:00:00Z","Mtime":"0001-01-01T00:00:00Z",)"
            R"("Ctime":"0001-01-01T00:00:00Z","Crtime":"0001-01-01T00:00:00Z","Uid":0,"Gid":0},)"
            R"("attributesExpiration":"0001-01-01T00:00:00Z","opContext":{"pid":42}})");
  auto back = j.get<SetInodeAttributesOp>();
  EXPECT_EQ(back.Inode, 9u);
  EXPECT_FALSE(back.Handle);
  EXPECT_EQ(back.Size, 100u);
  EXPECT_EQ(back.Mtime, Time{seconds{1}});
  EXPECT_EQ(back.OpContext.Pid, 42u);

  // Guards the capitalised keys that set this record apart.
  EXPECT_EQ(Json(ReleaseDirHandleOp{.Handle = 3, .OpContext = {7}}).dump(),
            R"({"Handle":3,"OpContext":{"pid":7}})");
  EXPECT_EQ(Json(RenameOp{1, "a", 2, "b", {3}}).dump(),
            R"({"oldParentID":1,"oldName":"a","newParentID":2,"newName":"b","opContext":{"pid":3}})");

  // Goes through three levels, operation, entry and attributes, to check that nested conversion
  // keeps the innermost time.
  CreateFileOp c;
  c.Parent = 1;
  c.Name = "f";
  c.Mode = 0644;
  c.Entry.Child = 5;
  c.Entry.Attributes.Mtime = Time{seconds{2}};
  c.Handle = 8;
  auto cb = Json(c).get<CreateFileOp>();
  EXPECT_EQ(cb.Entry.Child, 5u);
  EXPECT_EQ(cb.Entry.Attributes.Mtime, Time{seconds{2}});
  EXPECT_EQ(cb.Handle, 8u);
  EXPECT_EQ(Json(c).begin().key(), "parentID");
}

}  // namespace
}  // namespace jorv::fuse::fuseops
