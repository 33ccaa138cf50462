// The verbs with which an agent stores objects: the object and megablock
// inserts, the server's new object id, the data-stream verbs, the attribute
// update and the object-group verb, with the digest types they carry.
//
// Constructors with texts give an error instead of a verb whose items or
// length would not fit their 16-bit fields; the others cannot fail.
//
// Thread safety: pure functions and value types.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "api/objects.h"
#include "api/verb.h"

namespace jorv::api {

// Digest types of MD5Type, DigestType and ChunkDigestType (also the chunk
// images of the mount agent).
enum DigestType : int32_t {
  // CryptoDigestInvalid keeps its value only in a signed field such as the 32-bit MD5Type. Stored
  // in the 16-bit DigestType or ChunkDigestType of DistNonDedupChunkVerb, -1 becomes 65535.
  CryptoDigestInvalid = -1,
  CryptoNoDigestType = 0,
  CryptoCRCDigestType = 1,
  CryptoServerMD5DigestType = 2,
  CryptoClientMD5DigestType = 3,
  CryptoSHA1DigestType = 4,  // 20-byte SHA-1
  CryptoInlineMD5DigestType = 5,
  CryptoDummyMD5DigestType = 6,
  InlineXxHashDigestType = 7,  // 8-byte xxHash64 (seed 0), big-endian
};

// One byte each, as wide as StreamMarkerVerb::MarkerType. Zero, the default of that field, is
// neither marker, so code that fills the struct itself must set it.
inline constexpr uint8_t MetadataStreamMarker = 1;
inline constexpr uint8_t FiledataStreamMarker = 2;

// A Version member in the verbs below starts at 0, not at the current version, so code that fills
// a struct itself must store the version it means to send.
inline constexpr uint8_t DistDedupChunkVersionCurrent = 2;
// Values of the one-byte Compressed field. NewDistDedupChunkVerb takes a bool in its place, so its
// callers say whether a chunk is compressed but not in which format.
inline constexpr uint8_t DistDedupChunkCompNone = 0;
inline constexpr uint8_t DistDedupChunkCompLZW = 1;
inline constexpr uint8_t DistDedupChunkCompLZ4 = 2;
// Values of the CipherType field, which both chunk verbs carry next to CryptKey and CryptHash.
inline constexpr uint8_t CipherTypeNone = 0;
inline constexpr uint8_t CipherTypeAES256 = 6;
inline constexpr uint8_t DistNonDedupChunkVersionCurrent = 3;
inline constexpr uint8_t EndDataStreamVersionCurrent = 2;
inline constexpr uint8_t PaMbInsVerbVersionCurrent = 1;

// ActionVector bits of VB_BackUpdAttr.
inline constexpr uint16_t backupdOwner = 1;
// The bits are distinct powers of two and are combined with |: backupdObjInfo | backupdAttrLen is
// 2 | 4 = 6. A new bit must be the next free power, 32, and still fit 16 bits.
inline constexpr uint16_t backupdObjInfo = 2;
inline constexpr uint16_t backupdAttrLen = 4;
inline constexpr uint16_t backupdExtObjID = 8;
inline constexpr uint16_t backupdExtToken = 16;

// The underlying type matches groupHandlerVerb::Action, so a value goes into that field without
// narrowing. A default-built verb holds 0 there, which is none of these actions.
enum groupHandlerAction : uint16_t {
  groupActionBegin = 1,
  groupActionOpen = 2,
  groupActionClose = 3,
  groupActionAdd = 4,
  groupActionAssignTo = 5,
  groupActionRemove = 6,
};

// As in the other verbs here, Fields() pairs a name with a member pointer for each member, in
// declaration order. Code that walks the list sees nothing else, so a new member also needs an
// entry there.
struct StreamMarkerVerb {
  uint8_t MarkerType = 0;
  static constexpr auto Fields() { return FieldList(Field("MarkerType", &StreamMarkerVerb::MarkerType)); }
};

// Both lengths are 32-bit, so a chunk described here ends at 4294967295 bytes;
// DistNonDedupChunkVerb has a 64-bit ChunkLength instead.
struct DistDedupChunkVerb {
  uint8_t Version = 0;
  // Not a parameter of NewDistDedupChunkVerb. Being 16-bit, it cannot state an offset beyond
  // 65535.
  uint16_t DataOffset = 0;
  uint32_t ChunkLength = 0;
  NfVchar SHAvalue;
  uint8_t Compressed = 0;
  uint32_t CompressedLength = 0;
  // Flags are whole bytes in the struct although the constructors take them as bool, so that each
  // has a fixed width of one byte.
  uint8_t SendData = 0;
  uint8_t Found = 0;
  uint8_t CipherType = 0;
  NfVchar CryptKey;
  NfVchar CryptHash;
  static constexpr auto Fields() {
    using T = DistDedupChunkVerb;
    return FieldList(Field("Version", &T::Version),       Field("DataOffset", &T::DataOffset),
                     Field("ChunkLength", &T::ChunkLength), Field("SHAvalue", &T::SHAvalue),
                     Field("Compressed", &T::Compressed), Field("CompressedLength", &T::CompressedLength),
                     Field("SendData", &T::SendData),     Field("Found", &T::Found),
                     Field("CipherType", &T::CipherType), Field("CryptKey", &T::CryptKey),
                     Field("CryptHash", &T::CryptHash));
  }
};

// Carries two independent digests, DigestValue and ChunkDigestValue, each with its own type field.
// Both pairs must be kept in step: a value without its matching type cannot be interpreted.
struct DistNonDedupChunkVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  uint64_t ChunkLength = 0;
  int64_t ChunkID = 0;
  NfVchar DigestValue;
  // The member hides the enum of the same name inside this struct; naming the enum here takes
  // "enum DigestType" or a qualified name. The enum's non-negative values, 0 to 7, fit the 16 bits
  // unchanged.
  uint16_t DigestType = 0;
  uint8_t Metadata = 0;
  uint8_t NormVerbSent = 0;
  uint32_t MetaSize = 0;
  uint8_t SendData = 0;
  uint8_t CipherType = 0;
  NfVchar CryptKey;
  NfVchar CryptHash;
  NfVchar ChunkDigestValue;
  uint16_t ChunkDigestType = 0;
  static constexpr auto Fields() {
    using T = DistNonDedupChunkVerb;
    return FieldList(Field("Version", &T::Version),
                     Field("DataOffset", &T::DataOffset),
                     Field("ChunkLength", &T::ChunkLength),
                     Field("ChunkID", &T::ChunkID),
                     Field("DigestValue", &T::DigestValue),
                     Field("DigestType", &T::DigestType),
                     Field("Metadata", &T::Metadata),
                     Field("NormVerbSent", &T::NormVerbSent),
                     Field("MetaSize", &T::MetaSize),
                     Field("SendData", &T::SendData),
                     Field("CipherType", &T::CipherType),
                     Field("CryptKey", &T::CryptKey),
                     Field("CryptHash", &T::CryptHash),
                     Field("ChunkDigestValue", &T::ChunkDigestValue),
                     Field("ChunkDigestType", &T::ChunkDigestType));
  }
};

// Despite its name, MD5Value holds whichever digest MD5Type states, which is why
// NewEndDataStreamVerb takes a hash value together with a digest type.
struct EndDataStreamVerb {
  uint8_t Version = 0;
  uint16_t DataOffset = 0;
  NfVchar MD5Value;
  // Signed and 32-bit like the DigestType enum, so CryptoDigestInvalid fits too. The default 0
  // equals CryptoNoDigestType, in line with an empty MD5Value.
  int32_t MD5Type = 0;
  static constexpr auto Fields() {
    using T = EndDataStreamVerb;
    return FieldList(Field("Version", &T::Version), Field("DataOffset", &T::DataOffset),
                     Field("MD5Value", &T::MD5Value), Field("MD5Type", &T::MD5Type));
  }
};

// Names the object by texts: node, file space, HL and LL. BackUpdAttrVerb identifies the file
// space by a number instead, so the two take different inputs for the same object.
struct BackInsNormEnhancedVerb {
  uint8_t Version = 0;
  NfVchar NodeName;
  NfVchar Platform;
  NfVchar DomainName;
  NfVchar FSName;
  uint8_t ObjType = 0;
  NfVchar HL;
  NfVchar LL;
  NfVchar CopyGroupName;
  NfVchar MgmtClassName;
  NfVchar Owner;
  NfVchar ObjInfo;
  // Upper and lower 32 bits of one 64-bit size, which NewBackInsNormEnhancedVerb takes whole. A
  // size of 5 GiB, 5368709120, splits into Hi 1 and Lo 1073741824.
  uint32_t SizeEstimateHi = 0;
  uint32_t SizeEstimateLo = 0;
  NfDate BackupDate;
  uint8_t SpaceWait = 0;
  uint8_t MountWait = 0;
  uint8_t GroupType = 0;
  // Split into halves like the size estimate. The constructor has no parameter for the group
  // fields, so a caller of it cannot name a group.
  uint32_t GroupObjIDHi = 0;
  uint32_t GroupObjIDLo = 0;
  uint8_t ObjBackState = 0;
  uint8_t SendClientHdr = 0;
  NfVchar ClientDataHdr;
  NfVchar RecogToken;
  NfVchar ClientEncrKey;
  uint8_t BypassRecogToken = 0;
  uint32_t MetaDataSize = 0;
  // The empty braces matter: without them a std::array of bytes in a default-initialized struct
  // would hold indeterminate values. The four arrays come to 1 + 4 + 4 + 4 = 13 bytes.
  std::array<uint8_t, 1> Reserved6{};
  std::array<uint8_t, 4> Reserved7{};
  std::array<uint8_t, 4> Reserved8{};
  std::array<uint8_t, 4> Reserved9{};
  static constexpr auto Fields() {
    using T = BackInsNormEnhancedVerb;
    return FieldList(Field("Version", &T::Version),
                     Field("NodeName", &T::NodeName),
                     Field("Platform", &T::Platform),
                     Field("DomainName", &T::DomainName),
                     Field("FSName", &T::FSName),
                     Field("ObjType", &T::ObjType),
                     Field("HL", &T::HL),
                     Field("LL", &T::LL),
                     Field("CopyGroupName", &T::CopyGroupName),
                     Field("MgmtClassName", &T::MgmtClassName),
                     Field("Owner", &T::Owner),
                     Field("ObjInfo", &T::ObjInfo),
                     Field("SizeEstimateHi", &T::SizeEstimateHi),
                     Field("SizeEstimateLo", &T::SizeEstimateLo),
                     Field("BackupDate", &T::BackupDate),
                     Field("SpaceWait", &T::SpaceWait),
                     Field("MountWait", &T::MountWait),
                     Field("GroupType", &T::GroupType),
                     Field("GroupObjIDHi", &T::GroupObjIDHi),
                     Field("GroupObjIDLo", &T::GroupObjIDLo),
                     Field("ObjBackState", &T::ObjBackState),
                     Field("SendClientHdr", &T::SendClientHdr),
                     Field("ClientDataHdr", &T::ClientDataHdr),
                     Field("RecogToken", &T::RecogToken),
                     Field("ClientEncrKey", &T::ClientEncrKey),
                     Field("BypassRecogToken", &T::BypassRecogToken),
                     Field("MetaDataSize", &T::MetaDataSize),
                     Field("Reserved6", &T::Reserved6),
                     Field("Reserved7", &T::Reserved7),
                     Field("Reserved8", &T::Reserved8),
                     Field("Reserved9", &T::Reserved9));
  }
};

// The id is signed here, while newGroupHandlerVerb and GroupMembers use uint64_t, so passing it on
// needs a conversion; check for 0 first.
struct BackInsObjIdRespVerb {
  int64_t ObjId = 0;  // 0: no object was created
  static constexpr auto Fields() { return FieldList(Field("ObjId", &BackInsObjIdRespVerb::ObjId)); }
};

// Has no NfVchar member, so nothing in it can outgrow a 16-bit length; that is why NewPaMbInsVerb
// returns a plain VerbWrapper and not a Result.
struct PaMbInsVerb {
  uint8_t Version = 0;
  uint32_t FsId = 0;
  uint32_t McId = 0;
  uint32_t CgId = 0;
  int32_t MbSeq = 0;
  // One 64-bit field, unlike the Hi and Lo halves of BackInsNormEnhancedVerb.
  uint64_t EstSize = 0;
  NfDate InsDate;
  uint64_t Reserved = 0;
  static constexpr auto Fields() {
    using T = PaMbInsVerb;
    return FieldList(Field("Version", &T::Version), Field("FsId", &T::FsId),       Field("McId", &T::McId),
                     Field("CgId", &T::CgId),       Field("MbSeq", &T::MbSeq),     Field("EstSize", &T::EstSize),
                     Field("InsDate", &T::InsDate), Field("Reserved", &T::Reserved));
  }
};

// The field list is fixed, so the struct has all its fields whatever ActionVector holds. The
// backupd bits tell which of the attribute fields an update is about.
struct BackUpdAttrVerb {
  uint32_t FSID = 0;
  uint8_t ObjType = 0;
  NfVchar HL;
  NfVchar LL;
  uint32_t CopyGroup = 0;
  // An OR of the backupd constants; 0 selects no attribute.
  uint16_t ActionVector = 0;
  NfVchar ObjInfo;
  uint32_t AttrLength = 0;
  NfVchar Owner;
  NfVchar ExtObjID;
  NfVchar ExtObjToken;
  static constexpr auto Fields() {
    using T = BackUpdAttrVerb;
    return FieldList(Field("FSID", &T::FSID),           Field("ObjType", &T::ObjType),
                     Field("HL", &T::HL),               Field("LL", &T::LL),
                     Field("CopyGroup", &T::CopyGroup), Field("ActionVector", &T::ActionVector),
                     Field("ObjInfo", &T::ObjInfo),     Field("AttrLength", &T::AttrLength),
                     Field("Owner", &T::Owner),         Field("ExtObjID", &T::ExtObjID),
                     Field("ExtObjToken", &T::ExtObjToken));
  }
};

// ObjCount and ObjectList describe the same members and must agree. The count has 32 bits, but the
// list is bound by a 16-bit length, so the list sets how many members fit.
struct groupHandlerVerb {
  uint16_t Action = 0;
  uint8_t GroupType = 0;
  uint8_t Version = 0;
  // Halves of the 64-bit leaderID given to newGroupHandlerVerb: 0x100000002 gives Hi 1 and Lo 2.
  uint32_t LeaderIDHi = 0;
  uint32_t LeaderIDLo = 0;
  uint32_t ObjCount = 0;
  NfVchar ObjectList;
  // The reserved fields count down from 5 to 1 while their widths differ, so go by position and
  // type, not by number, when changing the list.
  uint8_t Reserved5 = 0;
  uint16_t Reserved4 = 0;
  uint32_t Reserved3 = 0;
  uint32_t Reserved2 = 0;
  uint32_t Reserved1 = 0;
  static constexpr auto Fields() {
    using T = groupHandlerVerb;
    return FieldList(Field("Action", &T::Action),         Field("GroupType", &T::GroupType),
                     Field("Version", &T::Version),       Field("LeaderIDHi", &T::LeaderIDHi),
                     Field("LeaderIDLo", &T::LeaderIDLo), Field("ObjCount", &T::ObjCount),
                     Field("ObjectList", &T::ObjectList), Field("Reserved5", &T::Reserved5),
                     Field("Reserved4", &T::Reserved4),   Field("Reserved3", &T::Reserved3),
                     Field("Reserved2", &T::Reserved2),   Field("Reserved1", &T::Reserved1));
  }
};

// Ten of the parameters are string_views, most of them side by side, so swapped arguments still
// compile; keep to the order shown. The Result must be tested, as an over-long text yields an
// error and no verb.
Result<VerbWrapper> NewBackInsNormEnhancedVerb(std::string_view nodeName, std::string_view platform,
                                               std::string_view domainName, std::string_view fsName,
                                               ObjectType objType, std::string_view hl, std::string_view ll,
                                               std::string_view copyGroup, std::string_view mgmtClass,
                                               std::string_view owner, std::string_view objInfo, uint64_t size);
// InsDate is the local time at which the verb is built.
VerbWrapper NewPaMbInsVerb(uint32_t fsId, uint32_t mcId, uint32_t cgId, int32_t mbSeq, uint64_t estSize);
// A chunk has two lengths, chunkLength and comprLength, both 32-bit and easily swapped. A caller
// with a 64-bit length must check its range before the call, as the conversion would drop the
// upper bits silently.
Result<VerbWrapper> NewDistDedupChunkVerb(uint32_t chunkLength, ByteView shaValue, bool compressed,
                                          uint32_t comprLength, bool sendData, uint8_t cipherType, ByteView cryptKey,
                                          ByteView cryptHash);
// digestValue goes with digestType and chunkDigestValue with chunkDigestType; the pairs stand
// apart in the parameter list.
Result<VerbWrapper> NewDistNonDedupChunkVerb(uint64_t chunkLength, int64_t chunkID, ByteView digestValue,
                                             uint16_t digestType, bool metadata, bool normVerbSent, uint32_t metaSize,
                                             bool sendData, uint8_t cipherType, ByteView cryptKey, ByteView cryptHash,
                                             ByteView chunkDigestValue, uint16_t chunkDigestType);
// digestType takes the values of the DigestType enum, which convert to int32_t without a cast.
Result<VerbWrapper> NewEndDataStreamVerb(ByteView hashValue, int32_t digestType);
// Owner, ExtObjID and ExtObjToken go out as {0, 0}.
Result<VerbWrapper> newBackUpdAttrVerb(uint32_t fsid, ObjectType objType, std::string_view hl, std::string_view ll,
                                       uint16_t action, std::string_view objInfoStr);
// Members beyond what one verb holds are an error.
Result<VerbWrapper> newGroupHandlerVerb(groupHandlerAction action, uint64_t leaderID,
                                        std::span<const uint64_t> members);
// Takes a raw byte and has no way to report an error, so the caller has to pass
// MetadataStreamMarker or FiledataStreamMarker.
VerbWrapper NewStreamMarkerVerb(uint8_t markerType);
// The header of a VB_ExtData verb announcing n data bytes (n at most
// ExtDataPayloadMax); the body follows on the stream.
Result<VerbWrapper> NewExtDataHeader(size_t n);

// The member ids of a received VB_GroupHandler, checked against its payload.
Result<std::vector<uint64_t>> GroupMembers(const VerbWrapper& v);

}  // namespace jorv::api
