// The verbs of file spaces (create, delete, list, agent-protocol type, inode
// high-water mark, storage-pool statistics) and of agent-protocol object
// metadata (megablock lists, object-info blobs, reference counts, in-place
// update preparation, deletion, rename), and VB_BackDel.
//
// Constructors with texts give an error instead of a verb whose items or
// length would not fit their 16-bit fields; the others cannot fail.
//
// Thread safety: pure functions and value types.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/verb.h"

namespace jorv::api {

// Request to create a file space, filled by NewFSAddVerb. It carries no id, which is why
// NewFilespace looks the name up again after the commit.
struct FSAddVerb {
  // An NfVchar refers to a text in the verb's variable part and does not hold the characters; it
  // comes from VarPart::Add when sending and is resolved against the payload when reading.
  NfVchar FSName;
  NfVchar FSType;
  NfVchar FSInfo;
  uint8_t DirDelimiter = 0;
  uint16_t CodePage = 0;
  uint32_t OccupancyHi = 0;
  uint32_t OccupancyLo = 0;
  uint32_t CapacityHi = 0;
  uint32_t CapacityLo = 0;
  // Names each member and its pointer, in declaration order. Code that walks a record through this
  // list sees only what is listed, so a new member has to be added here as well.
  static constexpr auto Fields() {
    using T = FSAddVerb;
    return FieldList(Field("FSName", &T::FSName),           Field("FSType", &T::FSType),
                     Field("FSInfo", &T::FSInfo),           Field("DirDelimiter", &T::DirDelimiter),
                     Field("CodePage", &T::CodePage),       Field("OccupancyHi", &T::OccupancyHi),
                     Field("OccupancyLo", &T::OccupancyLo), Field("CapacityHi", &T::CapacityHi),
                     Field("CapacityLo", &T::CapacityLo));
  }
};

// Names the file space by id alone, so DeleteFilespace has to resolve a name first. Both members
// start at 0 and the sender must set them.
struct FSDelVerb {
  uint32_t FSID = 0;
  uint8_t Repository = 0;  // always 2
  static constexpr auto Fields() {
    return FieldList(Field("FSID", &FSDelVerb::FSID), Field("Repository", &FSDelVerb::Repository));
  }
};

// Asks for the file spaces of one node whose names match FSName, which may be a pattern.
// NewFSQryEnhancedVerb sets the version, node and name and leaves the rest zero.
struct FSQryEnhancedVerb {
  uint8_t Version = 0;
  NfVchar Node;
  NfVchar FSName;
  uint32_t TOCSetToken = 0;
  // The empty braces matter: a record declared as a plain local would otherwise hold indeterminate
  // bytes in its arrays.
  std::array<uint8_t, 4> Reserved0{};
  std::array<uint8_t, 4> Reserved1{};
  std::array<uint8_t, 4> Reserved2{};
  std::array<uint8_t, 4> Reserved3{};
  static constexpr auto Fields() {
    using T = FSQryEnhancedVerb;
    return FieldList(Field("Version", &T::Version),     Field("Node", &T::Node),
                     Field("FSName", &T::FSName),       Field("TOCSetToken", &T::TOCSetToken),
                     Field("Reserved0", &T::Reserved0), Field("Reserved1", &T::Reserved1),
                     Field("Reserved2", &T::Reserved2), Field("Reserved3", &T::Reserved3));
  }
};

// One file space of a listing.
struct FSQryRespEnhanced2Verb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  // Together with FSID this is all that queryFilespaces takes from the record. The text lives in
  // the verb's payload, so it must be copied out before the verb goes away.
  NfVchar FSName;
  uint32_t FSID = 0;
  NfVchar FSType;
  NfVchar FSInfo;
  uint8_t DirDelimiter = 0;
  uint16_t CodePage = 0;
  NfDate BackStartDate;
  NfDate BackCompleteDate;
  uint32_t OccupancyHi = 0;
  uint32_t OccupancyLo = 0;
  uint32_t CapacityHi = 0;
  uint32_t CapacityLo = 0;
  NfDate IncrImageDate;
  uint8_t FSRenameState = 0;
  NfDate DeletionDate;
  uint32_t MaxPathLength = 0;
  uint32_t ObjectCount = 0;
  NfDate LastReplStartDate;
  NfDate LastReplCompleteDate;
  NfDate LastBackOpDate;
  NfDate LastArchOpDate;
  NfDate LastSpMgOpDate;
  uint32_t FailOverWriteDelay = 0;
  NfVchar EntityName;
  NfVchar EntityType;
  NfVchar ParentName;
  uint32_t EntityInfoBitMap = 0;
  uint64_t StrivelSize = 0;
  uint8_t IsDecommissioned = 0;
  NfDate DecommDate;
  NfVchar MacAddress;
  // The list repeats the declaration order of a long record. Keep the two in step when a member is
  // added or moved, since the compiler does not compare them.
  static constexpr auto Fields() {
    using T = FSQryRespEnhanced2Verb;
    return FieldList(Field("Version", &T::Version),
                     Field("DataOffset", &T::DataOffset),
                     Field("FSName", &T::FSName),
                     Field("FSID", &T::FSID),
                     Field("FSType", &T::FSType),
                     Field("FSInfo", &T::FSInfo),
                     Field("DirDelimiter", &T::DirDelimiter),
                     Field("CodePage", &T::CodePage),
                     Field("BackStartDate", &T::BackStartDate),
                     Field("BackCompleteDate", &T::BackCompleteDate),
                     Field("OccupancyHi", &T::OccupancyHi),
                     Field("OccupancyLo", &T::OccupancyLo),
                     Field("CapacityHi", &T::CapacityHi),
                     Field("CapacityLo", &T::CapacityLo),
                     Field("IncrImageDate", &T::IncrImageDate),
                     Field("FSRenameState", &T::FSRenameState),
                     Field("DeletionDate", &T::DeletionDate),
                     Field("MaxPathLength", &T::MaxPathLength),
                     Field("ObjectCount", &T::ObjectCount),
                     Field("LastReplStartDate", &T::LastReplStartDate),
                     Field("LastReplCompleteDate", &T::LastReplCompleteDate),
                     Field("LastBackOpDate", &T::LastBackOpDate),
                     Field("LastArchOpDate", &T::LastArchOpDate),
                     Field("LastSpMgOpDate", &T::LastSpMgOpDate),
                     Field("FailOverWriteDelay", &T::FailOverWriteDelay),
                     Field("EntityName", &T::EntityName),
                     Field("EntityType", &T::EntityType),
                     Field("ParentName", &T::ParentName),
                     Field("EntityInfoBitMap", &T::EntityInfoBitMap),
                     Field("StrivelSize", &T::StrivelSize),
                     Field("IsDecommissioned", &T::IsDecommissioned),
                     Field("DecommDate", &T::DecommDate),
                     Field("MacAddress", &T::MacAddress));
  }
};

// Request behind GetFSInfo. An id the server does not know is answered with an abort rather than
// an empty record.
struct PaFsQryVerb {
  uint32_t FsId = 0;
  static constexpr auto Fields() { return FieldList(Field("FsId", &PaFsQryVerb::FsId)); }
};

// GetFSInfo keeps only PaType, whose 16 bits match its return type, and ignores InodeID.
struct PaFsQryRespVerb {
  uint64_t InodeID = 0;
  uint16_t PaType = 0;
  static constexpr auto Fields() {
    return FieldList(Field("InodeID", &PaFsQryRespVerb::InodeID), Field("PaType", &PaFsQryRespVerb::PaType));
  }
};

// Request behind SetFSInfo, which must commit it. The fields take 4 + 8 + 2 = 14 bytes, but on
// common 64-bit platforms the struct occupies 24 because of padding, so its raw memory is not the
// same as its fields in sequence.
struct PaFsUpdVerb {
  uint32_t FsId = 0;
  uint64_t InodeId = 0;  // always 0
  uint16_t PaType = 0;
  static constexpr auto Fields() {
    using T = PaFsUpdVerb;
    return FieldList(Field("FsId", &T::FsId), Field("InodeId", &T::InodeId), Field("PaType", &T::PaType));
  }
};

// The reply carries only the mark; nothing in it names the node it belongs to. The value needs all
// 64 bits, as a mark like 123456789012 is above the 32-bit range.
struct QryINodeRespVerb {
  uint64_t InodeID = 0;
  static constexpr auto Fields() { return FieldList(Field("InodeID", &QryINodeRespVerb::InodeID)); }
};

// GetStgpoolStats sets Version to 1; a record built elsewhere starts with 0 in both members.
// PoolId is signed, like the argument it comes from.
struct PaQryStgpoolStatsVerb {
  uint8_t Version = 0;
  int32_t PoolId = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Version", &PaQryStgpoolStatsVerb::Version),
                     Field("PoolId", &PaQryStgpoolStatsVerb::PoolId));
  }
};

// GetStgpoolStats copies everything but Version into StgpoolStats, whose members have the same
// order and widths, so nothing is narrowed on the way.
struct PaQryStgpoolStatsRespVerb {
  uint8_t Version = 0;
  uint64_t NumFiles = 0;
  uint64_t Capacity = 0;
  uint64_t Occupancy = 0;
  uint64_t Free = 0;
  uint8_t Access = 0;
  uint8_t Compress = 0;
  static constexpr auto Fields() {
    using T = PaQryStgpoolStatsRespVerb;
    return FieldList(Field("Version", &T::Version),     Field("NumFiles", &T::NumFiles),
                     Field("Capacity", &T::Capacity),   Field("Occupancy", &T::Occupancy),
                     Field("Free", &T::Free),           Field("Access", &T::Access),
                     Field("Compress", &T::Compress));
  }
};

// The object is addressed by four ids together: file space, snapshot, inode and object. Only the
// snapshot id is signed.
struct ObjMbQueryVerb {
  uint32_t FsId = 0;
  int64_t SnapId = 0;
  uint64_t InodeId = 0;
  uint64_t ObjId = 0;
  static constexpr auto Fields() {
    using T = ObjMbQueryVerb;
    return FieldList(Field("FsId", &T::FsId), Field("SnapId", &T::SnapId), Field("InodeId", &T::InodeId),
                     Field("ObjId", &T::ObjId));
  }
};

// Holds a single pair of sequence number and megablock id, so a list of several entries takes
// several records.
struct ObjMbQueryRespVerb {
  int32_t Seq = 0;
  uint64_t MbId = 0;
  static constexpr auto Fields() {
    return FieldList(Field("Seq", &ObjMbQueryRespVerb::Seq), Field("MbId", &ObjMbQueryRespVerb::MbId));
  }
};

// Combines the four ids of ObjMbQueryVerb with the Seq and MbId pair of ObjMbQueryRespVerb, so one
// record sets one entry of one object's list.
struct ObjMbUpdateVerb {
  uint32_t FsId = 0;
  int64_t SnapId = 0;
  uint64_t InodeId = 0;
  uint64_t ObjId = 0;
  int32_t Seq = 0;
  uint64_t MbId = 0;
  static constexpr auto Fields() {
    using T = ObjMbUpdateVerb;
    return FieldList(Field("FsId", &T::FsId),   Field("SnapId", &T::SnapId), Field("InodeId", &T::InodeId),
                     Field("ObjId", &T::ObjId), Field("Seq", &T::Seq),       Field("MbId", &T::MbId));
  }
};

// Built by NewBackUpdObjByIdVerb, which sets the version and works out DataOffset. The object is
// found by file space and object id, with no snapshot id.
struct BackUpdObjById {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint32_t FsId = 0;
  uint64_t ObjId = 0;
  uint64_t ObjSize = 0;
  int32_t MaxMbSeq = 0;
  // The blob is added like any other text, so one too long for the 16-bit item fields gives an
  // error instead of a verb.
  NfVchar Objinfo;
  static constexpr auto Fields() {
    using T = BackUpdObjById;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("FsId", &T::FsId),       Field("ObjId", &T::ObjId),
                     Field("ObjSize", &T::ObjSize), Field("MaxMbSeq", &T::MaxMbSeq),
                     Field("Objinfo", &T::Objinfo));
  }
};

// No constructor is declared for this record, so whoever fills it sets Version too; otherwise it
// stays 0. It addresses the object by inode and has no object id.
struct PaObjDelVerb {
  uint8_t Version = 0;
  uint32_t FsId = 0;
  int64_t SnapId = 0;
  uint64_t InodeId = 0;
  static constexpr auto Fields() {
    using T = PaObjDelVerb;
    return FieldList(Field("Version", &T::Version), Field("FsId", &T::FsId), Field("SnapId", &T::SnapId),
                     Field("InodeId", &T::InodeId));
  }
};

struct PaObjUpdPrepareVerb {
  uint8_t Version = 0;
  uint32_t FsId = 0;
  int64_t SnapId = 0;
  uint64_t InodeId = 0;
  uint64_t ObjId = 0;
  // The two flags are single bytes instead of bool, which fixes their width in the record.
  uint8_t IsDir = 0;
  uint8_t IsMbUpd = 0;
  static constexpr auto Fields() {
    using T = PaObjUpdPrepareVerb;
    return FieldList(Field("Version", &T::Version), Field("FsId", &T::FsId),   Field("SnapId", &T::SnapId),
                     Field("InodeId", &T::InodeId), Field("ObjId", &T::ObjId), Field("IsDir", &T::IsDir),
                     Field("IsMbUpd", &T::IsMbUpd));
  }
};

// Needs only the file space and the object id; snapshot and inode are not part of this request.
struct PaGetObjRefCount {
  uint8_t Version = 0;
  uint32_t FsId = 0;
  uint64_t ObjId = 0;
  static constexpr auto Fields() {
    using T = PaGetObjRefCount;
    return FieldList(Field("Version", &T::Version), Field("FsId", &T::FsId), Field("ObjId", &T::ObjId));
  }
};

struct PaObjRefCountRespVerb {
  // The default 0 looks the same as a count of zero, so a reader must know separately whether a
  // reply arrived.
  int32_t RefCount = 0;
  static constexpr auto Fields() { return FieldList(Field("RefCount", &PaObjRefCountRespVerb::RefCount)); }
};

// Identifies the object by id and carries only the new name and parent, not the old name.
// NewPaRenameVerb fills everything except the reserved members.
struct PaRenameVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint32_t FsId = 0;
  int64_t SnapID = 0;
  uint8_t ObjType = 0;
  uint64_t ObjID = 0;
  NfVchar NewHL;
  NfVchar NewLL;
  uint64_t ParentObjID = 0;
  // This reserved item is two bytes wide while the others are four, so they are not
  // interchangeable. All start zeroed.
  std::array<uint8_t, 2> Reserved1b{};
  std::array<uint8_t, 4> Reserved2{};
  std::array<uint8_t, 4> Reserved3{};
  std::array<uint8_t, 4> Reserved4{};
  static constexpr auto Fields() {
    using T = PaRenameVerb;
    return FieldList(Field("Version", &T::Version),       Field("DataOffset", &T::DataOffset),
                     Field("FsId", &T::FsId),             Field("SnapID", &T::SnapID),
                     Field("ObjType", &T::ObjType),       Field("ObjID", &T::ObjID),
                     Field("NewHL", &T::NewHL),           Field("NewLL", &T::NewLL),
                     Field("ParentObjID", &T::ParentObjID), Field("Reserved1b", &T::Reserved1b),
                     Field("Reserved2", &T::Reserved2),   Field("Reserved3", &T::Reserved3),
                     Field("Reserved4", &T::Reserved4));
  }
};

// Addresses the object by its two name texts instead of an object id, so both depend on the verb's
// variable part.
struct backDelVerb {
  uint32_t fsID = 0;
  uint8_t objType = 0;
  NfVchar hl;
  NfVchar ll;
  uint32_t copyGroup = 0;
  static constexpr auto Fields() {
    using T = backDelVerb;
    return FieldList(Field("fsID", &T::fsID), Field("objType", &T::objType), Field("hl", &T::hl),
                     Field("ll", &T::ll), Field("copyGroup", &T::copyGroup));
  }
};

// Check the result before using the verb: a text that does not fit gives an error. dirDelim is a
// single byte; NewFilespace passes '/'.
Result<VerbWrapper> NewFSAddVerb(std::string_view fsname, std::string_view fstype, std::string_view fsinfo,
                                 uint8_t dirDelim);
// fsName is not checked for wildcards here. Both arguments are string views, so exchanging node
// and name would compile without a warning.
Result<VerbWrapper> NewFSQryEnhancedVerb(std::string_view node, std::string_view fsName);
// newHl and newLl are both needed in this order; they become separate items of the variable part.
Result<VerbWrapper> NewPaRenameVerb(uint32_t fsId, int64_t snapId, uint8_t objType, uint64_t objID,
                                    std::string_view newHl, std::string_view newLl, uint64_t newParentObjectId);
// objId and objSize are neighbours of the same type, so the compiler does not notice if they are
// exchanged.
Result<VerbWrapper> NewBackUpdObjByIdVerb(uint32_t fsId, uint64_t objId, uint64_t objSize, int32_t maxMbSeq,
                                          std::string_view objInfo);
// The argument order differs from the record, where copyGroup comes last.
Result<VerbWrapper> newBackDelVerb(uint32_t fsID, uint32_t copyGroup, uint8_t objType, std::string_view hl,
                                   std::string_view ll);

}  // namespace jorv::api
