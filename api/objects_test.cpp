/*
 * Holds the object-info blob to its exact bytes and checks how it is read back, then covers time
 * text, ObjectToObjectMetadata and the log and print forms. The encoder is compared with literal
 * blobs, so a change in member order, escaping or zone text fails here; the parser runs through a
 * table of accepted and refused blobs. The tests work on values alone and need no session.
 */
#include "api/objects.h"

#include <gtest/gtest.h>

#include "api/testing_util.h"

namespace jorv::api {
namespace {

using testing::Hex;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Shared by the cases whose times are unset. It has no comma at either end; the cases add their
// own.
const std::string kZeroTimes =
    R"("CreationTime":"0001-01-01T00:00:00Z","ModificationTime":"0001-01-01T00:00:00Z","Atime":"0001-01-01T00:00:00Z")";

// The blob the agents write, fixed byte for byte.
TEST(ObjInfoBlob, EncodesFixtures) {
  struct Case {
    std::string name;
    objInfoWrapper w;
    std::string want;
  };
  StrivelObjectInfo file;
  file.Size = 5000;
  // The clock is given in UTC and the offset moves it on output: 06:07:08.12 at +3600 is expected
  // as 07:07:08.12+01:00, and Atime's 06:07:10 at -19800, minus 5 h 30 min, as 00:37:10-05:30.
  file.CreationTime = {util::Time::Date(2026, 12, 15, 6, 7, 8, 120000000), 3600};
  file.ModificationTime = {util::Time::Date(2026, 12, 15, 6, 7, 9, 1), 0};
  file.Atime = {util::Time::Date(2026, 12, 15, 6, 7, 10), -19800};
  file.SnapID = -1;
  file.ExistingObjID = 77;
  file.ParentInodeID = 2;
  file.ExtAttrSize = 16;
  // Bit 31 for a directory plus 0755 (0x1ED = 493): 2147483648 + 493 = 2147484141, which the JSON
  // must show as an unsigned number.
  file.Mode = 0x800001ED;
  StrivelObjectInfo s3;
  s3.Size = 3;
  s3.ETag = "\"ab<&>\"";
  s3.IsMultipart = true;
  s3.IsCommitted = true;
  // A newline, a control byte, U+2028 in UTF-8 and a stray 0xFF that is not UTF-8. The first three
  // are expected as escapes, the last as the three bytes of U+FFFD.
  s3.StorageClass = "GLACIER\n\x01\xE2\x80\xA8\xFF";

  // In each header the size sits in bytes 8 to 15, counted from 0, high half first and big-endian:
  // 2^32 + 2 is 00 00 00 01 00 00 00 02, and 5000 ends in 13 88, as 0x1388 = 5000.
  Case cases[] = {
      {"zero info, size 2^32+2", objInfoWrapper::ForSize(0x100000002ULL, {}),
       Str(Hex("00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 00 00 00")) +
           R"({"Size":0,"ETag":"","IsMultipart":false,"IsCommitted":false,"StorageClass":"",)" + kZeroTimes +
           R"(,"SnapID":0,"ExistingObjID":0,"ParentObjectID":0,"ParentInodeID":0,"ExtAttrSize":0,"Mode":0})"},
      {"mount agent directory", objInfoWrapper::ForSize(5000, file),
       Str(Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 13 88 00 00 00 00 00 00")) +
           R"({"Size":5000,"ETag":"","IsMultipart":false,"IsCommitted":false,"StorageClass":"",)"
           R"("CreationTime":"2026-12-15T07:07:08.12+01:00","ModificationTime":"2026-12-15T06:07:09.000000001Z",)"
           R"("Atime":"2026-12-15T00:37:10-05:30","SnapID":-1,"ExistingObjID":77,"ParentObjectID":0,)"
           R"("ParentInodeID":2,"ExtAttrSize":16,"Mode":2147484141})"},
      {"s3 object with escapes", objInfoWrapper::ForSize(3, s3),
       Str(Hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00")) +
           R"({"Size":3,"ETag":"\"ab\u003c\u0026\u003e\"","IsMultipart":true,"IsCommitted":true,)"
           "\"StorageClass\":\"GLACIER\\n\\u0001\\u2028\xEF\xBF\xBD\"," +
           kZeroTimes +
           R"(,"SnapID":0,"ExistingObjID":0,"ParentObjectID":0,"ParentInodeID":0,"ExtAttrSize":0,"Mode":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.encode(), c.want);
  }

  // What is written reads back as the same record, zones included.
  objInfoWrapper back;
  ASSERT_FALSE(back.parse(objInfoWrapper::ForSize(5000, file).encode()));
  EXPECT_EQ(back.StrivelObjectInfo, file);
}

TEST(ObjInfoBlob, Parses) {
  // Filler that is not zero: if parse took the header over, FileSizeLo would come out as
  // 0xA7A7A7A7 and not as the 9 set below.
  const std::string anyHeader(objInfoHeaderSize, '\xA7');
  struct Case {
    std::string name;
    std::string blob;
    bool ok;
    uint64_t size;
    std::string error = "";  // the message, where the case pins it
  } cases[] = {
      {"only Size, header ignored", anyHeader + R"({"Size":5})", true, 5},
      {"unknown members ignored", anyHeader + R"({"Other":[1,2],"Size":6,"x":{"y":null}})", true, 6},
      {"member names match without case", anyHeader + R"({"size":7})", true, 7},
      {"null leaves zero", anyHeader + R"({"Size":null,"ETag":null})", true, 0},
      {"empty JSON", anyHeader, false, 0, "object info is not valid JSON"},
      {"broken JSON", anyHeader + R"({"Size":5)", false, 0, "object info is not valid JSON"},
      {"trailing bytes", anyHeader + R"({"Size":5}x)", false, 0, "object info is not valid JSON"},
      {"not an object", anyHeader + R"([5])", false, 0, "object info must be a JSON object, not array"},
      {"wrong type", anyHeader + R"({"Size":"5"})", false, 0,
       R"(object info: Size must be an unsigned 64-bit number, not "5")"},
      {"negative size", anyHeader + R"({"Size":-5})", false, 0,
       "object info: Size must be an unsigned 64-bit number, not -5"},
      {"Mode beyond 32 bits", anyHeader + R"({"Mode":4294967296})", false, 0,
       "object info: Mode must be an unsigned 32-bit number, not 4294967296"},
      {"text not a text", anyHeader + R"({"ETag":1})", false, 0, "object info: ETag must be a text, not 1"},
      {"flag not a flag", anyHeader + R"({"IsMultipart":"yes"})", false, 0,
       R"(object info: IsMultipart must be true or false, not "yes")"},
      {"time not a text", anyHeader + R"({"Atime":5})", false, 0, "object info: Atime must be a time as text, not 5"},
      {"bad time", anyHeader + R"({"Atime":"yesterday"})", false, 0},
      {"shorter than the header", std::string(21, '\0'), false, 0},
      {"no blob at all", "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The wrapper starts out with a size and a stale ETag, so both outcomes can be told apart:
    // after a success Header still holds the 9, after a failure FileSizeLo and the whole info must
    // be back to their defaults.
    objInfoWrapper w = objInfoWrapper::ForSize(9, {});
    w.StrivelObjectInfo.ETag = "stale";
    Error e = w.parse(c.blob);
    EXPECT_EQ(!e, c.ok) << (e ? e.Message() : "");
    if (!c.error.empty() && e) {
      EXPECT_EQ(e.Message(), c.error);
    }
    EXPECT_EQ(w.StrivelObjectInfo.Size, c.size);
    if (c.ok) {
      // The header of the wrapper parse was called on stays as it was.
      EXPECT_EQ(w.Header.FileSizeLo, 9u);
    } else {
      EXPECT_EQ(w.Header.FileSizeLo, 0u);
      EXPECT_EQ(w.StrivelObjectInfo, StrivelObjectInfo{});
    }
  }
}

TEST(ObjInfoBlob, TimesKeepNanosecondsAndZones) {
  // The last case crosses the epoch: its instant is 28799 s after it (07:59:59.5 UTC), while its
  // wall clock is 28799 - 28800 = -1 s, so a negative second count with a fraction has to print
  // correctly.
  struct Case {
    std::string text;
    int32_t offset;
  } cases[] = {{"0001-01-01T00:00:00Z", 0},
               {"2026-12-15T07:07:08.123456789+01:00", 3600},
               {"1969-12-31T23:59:59.5-08:00", -28800}};
  for (const auto& c : cases) {
    auto t = ObjTime::Parse(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(t->offsetSeconds, c.offset);
    EXPECT_EQ(t->RFC3339Nano(), c.text);
  }
  EXPECT_TRUE(ObjTime{}.IsZero());
  EXPECT_EQ(ObjTime{}.RFC3339Nano(), "0001-01-01T00:00:00Z");
}

TEST(Objects, ObjectToObjectMetadata) {
  Object o;
  o.ObjectName = {"/jorv", "12"};
  o.ObjectType = ObjTypeDirectory;
  // Positional, so it follows the order of the members in Filespace: Node, Name, ID, PaType,
  // SnapID, FsInodeID, SnapMount.
  o.Filespace = {"N1", "/vol", 3, 1, 0, 1, nullptr};
  o.Size = 10;
  o.ObjectID = 44;
  // Not zero, like ExtAttrSize below, so that the zeros expected in the info show that neither is
  // carried over.
  o.ParentObjectID = 40;
  o.GroupID = 7;
  o.CreationTime = {util::Time::FromUnix(1000, 5), 0};
  o.ModificationTime = {util::Time::FromUnix(2000), 3600};
  o.SnapID = 2;
  o.ParentInodeId = 9;
  o.ExtAttrSize = 4;
  o.Mode = 0x800001ED;
  ObjectMetadata m = ObjectToObjectMetadata(o);
  EXPECT_EQ(m.ObjectName, o.ObjectName);
  EXPECT_EQ(m.Filespace.ID, 3u);
  EXPECT_TRUE(m.IsDir);
  EXPECT_TRUE(m.InGroup);
  EXPECT_EQ(m.ObjectState, ObjStateActive);
  EXPECT_FALSE(m.OnTape);
  EXPECT_EQ(m.ObjectID, 44u);
  EXPECT_EQ(m.GroupID, 7u);
  EXPECT_EQ(m.InsDate, o.CreationTime);
  const auto& i = m.StrivelObjectInfo;
  EXPECT_EQ(i.Size, 10u);
  EXPECT_EQ(i.ExistingObjID, 44u);
  EXPECT_EQ(i.ParentObjectID, 0u);  // not taken from the object
  EXPECT_EQ(i.ParentInodeID, 9u);
  EXPECT_EQ(i.ExtAttrSize, 0u);
  EXPECT_EQ(i.Mode, 0x800001EDu);
  EXPECT_EQ(i.ModificationTime, o.ModificationTime);

  // A leader is in a group by its flag alone, with GroupID still 0.
  Object leader;
  leader.GroupLeader = true;
  EXPECT_TRUE(ObjectToObjectMetadata(leader).InGroup);
  EXPECT_FALSE(ObjectToObjectMetadata(Object{}).InGroup);
  EXPECT_FALSE(ObjectToObjectMetadata(Object{}).IsDir);
}

// Covers the value types of the fields compared below; any other, such as int64_t, gives "?".
std::string FieldText(const logs::Field& f) {
  if (auto* s = std::get_if<std::string>(&f.value)) return *s;
  if (auto* j = std::get_if<logs::RawJSON>(&f.value)) return j->text;
  if (auto* u = std::get_if<uint64_t>(&f.value)) return std::to_string(*u);
  if (auto* b = std::get_if<bool>(&f.value)) return *b ? "true" : "false";
  return "?";
}

TEST(Objects, LogForms) {
  Object o;
  o.ObjectName = {"/a", "b"};
  o.Range = {0, 10};
  o.Size = 10;
  o.S3StorageClass = "STANDARD";
  logs::Fields f = LogFields(o);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].key, "object");
  EXPECT_EQ(FieldText(f[0]), "/a -- b");
  EXPECT_EQ(f[1].key, "storageclass");
  EXPECT_EQ(f[2].key, "range");
  EXPECT_EQ(FieldText(f[2]), "0 for 10 bytes");
  EXPECT_EQ(f[3].key, "size: ");
  EXPECT_EQ(FieldText(f[3]), "10 bytes");

  ObjectMetadata m;
  m.ObjectName = {"/a", "b"};
  m.Filespace = {"N1", "/vol", 3, 0, 0, 0, nullptr};
  // Set, yet no key for it is expected in the list below.
  m.GroupID = 99;
  logs::Fields mf = LogFields(&m);
  std::vector<std::string> keys;
  for (const auto& x : mf) keys.push_back(x.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"ObjectName", "FileSpace", "StrivelObjectInfo", "InsDate", "ObjectID",
                                            "IsDir", "InGroup", "ObjectState", "OnTape"}));
  EXPECT_EQ(FieldText(mf[0]), R"({"HL":"/a","LL":"b"})");
  EXPECT_EQ(FieldText(mf[1]), R"({"node":"N1","fsName":"/vol","fsID":3})");
  EXPECT_EQ(FieldText(mf[7]), R"({"objectState":0})");
  // A bare nullptr would fit several pointer overloads, so the cast picks the one meant.
  EXPECT_TRUE(LogFields(static_cast<const ObjectMetadata*>(nullptr)).empty());
  EXPECT_TRUE(LogFields(static_cast<const StrivelObjectInfo*>(nullptr)).empty());

  EXPECT_EQ(Print(static_cast<const Object*>(nullptr)), "Object: nil\n");
  EXPECT_EQ(Print(static_cast<const StrivelObjectInfo*>(nullptr)), "StrivelObjectInfo: nil\n");
  // rfind with position 0 tests for a prefix, so the values after it are not pinned. In the Object
  // line, 1 is ObjTypeFile and 0 BackupStrategy.
  EXPECT_EQ(Print(&m.StrivelObjectInfo).rfind("StrivelObjectInfo: {0 ", 0), 0u);
  EXPECT_EQ(Print(&o).rfind("Object: {{/a b} 1 0 ", 0), 0u);
  EXPECT_EQ(m.Filespace.JSON(), R"({"Node":"N1","Name":"/vol","ID":3,"PaType":0,"SnapID":0,"FsInodeID":0})");
}

}  // namespace
}  // namespace jorv::api
