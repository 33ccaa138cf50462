// Objects, file spaces and the object-info blob.
//
// `Object` is what an agent stores, reads, queries, renames or deletes;
// `ObjectMetadata` is an object as the server reports it; `Filespace` holds
// objects (one volume of the mount agent). The object-info blob
// (`objInfoWrapper`) is the agent's own description of an object: a 22-byte
// big-endian header followed by `StrivelObjectInfo` as one JSON object
// without white space, members in field order, times as RFC 3339 with
// nanoseconds. It travels in the ingest and update verbs and comes back in
// query replies.
//
// Thread safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/wire.h"
#include "common/errors/errors.h"
#include "common/logs/logs.h"
#include "common/util/time.h"

namespace jorv::api {

// A point in time with nanoseconds and the zone offset it was taken in. The
// zero value is 0001-01-01T00:00:00Z.
struct ObjTime {
  util::Time utc;
  int32_t offsetSeconds = 0;  // east of UTC; 0 prints as "Z"

  static ObjTime FromSys(std::chrono::system_clock::time_point tp, int32_t offsetSeconds = 0);
  // The instant in the local zone of this host (its offset at that instant).
  static ObjTime Local(util::Time t);
  bool IsZero() const { return utc.IsZero(); }
  // "2006-01-02T15:04:05.999999999+07:00": fraction without trailing zeros.
  std::string RFC3339Nano() const;
  static Result<ObjTime> Parse(std::string_view text);
  bool operator==(const ObjTime&) const = default;
};

struct ObjectName {
  std::string HL;  // high-level name (the path part)
  std::string LL;  // low-level name (the last part)
  bool operator==(const ObjectName&) const = default;
};

enum ObjectType : uint8_t {
  ObjTypeFile = 1,
  ObjTypeDirectory = 2,
  ObjTypeGroupLeader = 11,
  ObjTypeGroupMember = 12,
  ObjTypeWildcard = 254,
  ObjTypeFilesAndDirs = 255,
};

enum ObjectState : uint8_t {
  ObjStateUnknown = 0,
  ObjStateActive = 1,
  ObjStateInactive = 2,
  ObjStateExtretn = 3,
  ObjStateAnyMatch = 255,  // a query filter: any state
};

enum Strategy : uint8_t { BackupStrategy = 0, ArchiveStrategy = 1 };

// The byte range of a partial retrieval; zero for the whole object.
struct Range {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool operator==(const Range&) const = default;
};

// The type text given to a file space when it is created.
using FSType = std::string;

// A snapshot mount of the mount agent, shared by the records of the file
// spaces inside it (which may outlive its unmount). Opaque here and never
// serialised; the mount agent derives its mount from it.
struct SnapMountRecord {
  virtual ~SnapMountRecord() = default;
};
class Session;

struct Filespace {
  std::string Node;
  std::string Name;
  uint32_t ID = 0;
  uint16_t PaType = 0;
  int64_t SnapID = 0;
  uint64_t FsInodeID = 0;
  std::shared_ptr<SnapMountRecord> SnapMount = nullptr;  // left out of every JSON form

  // The JSON object with the field names as keys (SnapMount left out).
  std::string JSON() const;
};

struct Object {
  api::ObjectName ObjectName;
  api::ObjectType ObjectType = ObjTypeFile;
  api::Strategy Strategy = BackupStrategy;
  api::Filespace Filespace;
  api::Range Range;
  std::string User;
  uint64_t Size = 0;
  uint64_t ObjectID = 0;
  uint64_t ParentObjectID = 0;
  bool GroupLeader = false;
  uint64_t GroupID = 0;
  std::string S3StorageClass;
  ObjTime CreationTime;
  ObjTime ModificationTime;
  ObjTime Atime;
  int64_t SnapID = 0;
  uint64_t InodeID = 0;
  uint64_t ParentInodeId = 0;
  uint32_t ExtAttrSize = 0;
  uint32_t Mode = 0;  // permission bits 0-8, bit 31 for a directory
};

struct StrivelObjectInfo {
  uint64_t Size = 0;
  std::string ETag;
  bool IsMultipart = false;
  bool IsCommitted = false;
  std::string StorageClass;
  ObjTime CreationTime;
  ObjTime ModificationTime;
  ObjTime Atime;
  int64_t SnapID = 0;
  uint64_t ExistingObjID = 0;
  uint64_t ParentObjectID = 0;
  uint64_t ParentInodeID = 0;
  uint32_t ExtAttrSize = 0;
  uint32_t Mode = 0;
  bool operator==(const StrivelObjectInfo&) const = default;

  // The blob's JSON part: members in field order, no white space.
  std::string JSON() const;
  // Members matched to fields by name; unknown members ignored, absent ones
  // zero. A member of the wrong type is an error.
  static Result<StrivelObjectInfo> FromJSON(std::string_view json);
};

struct ObjectMetadata {
  api::ObjectName ObjectName;
  api::Filespace Filespace;
  api::StrivelObjectInfo StrivelObjectInfo;
  ObjTime InsDate;
  uint64_t ObjectID = 0;
  bool IsDir = false;
  bool InGroup = false;
  api::ObjectState ObjectState = ObjStateUnknown;
  bool OnTape = false;
  uint64_t GroupID = 0;
};

inline constexpr size_t objInfoHeaderSize = 22;

struct objInfoHeader {
  uint8_t VerNumMajor = 0;
  uint8_t VerNumMinor = 0;
  uint8_t AttribIndSize = 0;
  uint16_t AttribDepSize = 0;
  uint8_t OSType = 0;
  uint8_t FSType = 0;
  uint8_t CLIType = 0;
  uint32_t FileSizeHi = 0;
  uint32_t FileSizeLo = 0;
  uint16_t Type = 0;
  std::array<uint8_t, 2> AttribMap{};
  uint8_t Build = 0;
  uint8_t Mod = 0;
  static constexpr auto Fields() {
    using T = objInfoHeader;
    return FieldList(Field("VerNumMajor", &T::VerNumMajor), Field("VerNumMinor", &T::VerNumMinor),
                     Field("AttribIndSize", &T::AttribIndSize), Field("AttribDepSize", &T::AttribDepSize),
                     Field("OSType", &T::OSType),           Field("FSType", &T::FSType),
                     Field("CLIType", &T::CLIType),         Field("FileSizeHi", &T::FileSizeHi),
                     Field("FileSizeLo", &T::FileSizeLo),   Field("Type", &T::Type),
                     Field("AttribMap", &T::AttribMap),     Field("Build", &T::Build),
                     Field("Mod", &T::Mod));
  }
};
static_assert(WireSize<objInfoHeader> == objInfoHeaderSize);

struct objInfoWrapper {
  objInfoHeader Header;
  api::StrivelObjectInfo StrivelObjectInfo;

  // A wrapper for an object of `size` bytes: the header's size fields set.
  static objInfoWrapper ForSize(uint64_t size, api::StrivelObjectInfo info);
  // The 22 header bytes followed by the JSON text.
  std::string encode() const;
  // Replaces StrivelObjectInfo with the blob's JSON part; the header bytes
  // are skipped, not read. A blob shorter than the header, or broken JSON,
  // gives an error and leaves *this all zero.
  Error parse(std::string_view blob);
};

// The metadata of an object the agent has just stored or still holds.
ObjectMetadata ObjectToObjectMetadata(const Object& object);

// Structured log forms: the named fields of each record.
logs::Fields LogFields(const Session* s);  // none for nullptr
logs::Fields LogFields(const Filespace& fs);
logs::Fields LogFields(const ObjectName& n);
logs::Fields LogFields(ObjectState s);
logs::Fields LogFields(const StrivelObjectInfo* info);  // none for nullptr
logs::Fields LogFields(const ObjectMetadata* meta);     // none for nullptr
logs::Fields LogFields(const Object& object);

// Print forms: "StrivelObjectInfo: %v\n" / "...: nil\n", "Object: %v\n" / "Object: nil\n".
std::string Print(const StrivelObjectInfo* info);
std::string Print(const ObjectMetadata* meta);
std::string Print(const Object* object);

}  // namespace jorv::api
