// The verbs with which the client asks for objects (by name pattern, parent,
// object id or group) and for its node's policy set, and with which the
// server sends object data back.
//
// Constructors with texts give an error instead of a verb whose items or
// length would not fit their 16-bit fields; the others cannot fail.
//
// Thread safety: pure functions and value types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/objects.h"
#include "api/verb.h"

namespace jorv::api {

// The uint8_t base lets an enumerator go into the one-byte GroupType fields without a cast, as
// newBackQryEnhanced3VerbByName() does with groupTypePeer.
enum groupType : uint8_t {
  groupTypeNone = 1,
  groupTypeDelta = 1,
  groupTypePeer = 2,
  groupTypeImageDelta = 3,
  groupTypeAttr = 4,
};

// Values for the Repository byte of a retrieval request. The constructors store their respo
// argument as given, without checking it against these.
inline constexpr uint8_t backupRepository = 11;
inline constexpr uint8_t archiveRepository = 10;
inline constexpr uint8_t mbRepository = 3;
// These flags use 1 for false and 2 for true, so a byte left at 0 equals neither constant. Compare
// with the constants: a test for non-zero would take mountWaitFalse for true.
inline constexpr uint8_t mountWaitFalse = 1;
inline constexpr uint8_t mountWaitTrue = 2;
inline constexpr uint8_t onTapeFalse = 1;
inline constexpr uint8_t onTapeTrue = 2;
// Unlike the two pairs above, this one starts at 0, so a verb whose Ordering is not set carries
// orderingFalse.
inline constexpr uint8_t orderingFalse = 0;
inline constexpr uint8_t orderingTrue = 1;

// These sizes cover more than the fields: those of PaObjQryObjIdVerb take 1 + 4 + 8 + 8 = 21
// bytes, against 33 in its constant. Nothing ties a constant to its struct, so a change of fields
// has to be carried over by hand.
inline constexpr uint16_t backQryVerbSize = 43;
inline constexpr uint32_t backQryEnhanced3VerbSize = 80;
inline constexpr uint16_t backQryRespEnhanced3VerbSize = 131;
inline constexpr uint16_t psQryVerbSize = 8;
inline constexpr uint32_t PaObjQryNameVerbSize = 38;
inline constexpr uint32_t PaObjQryParentObjIdVerbSize = 35;
inline constexpr uint32_t PaObjQryObjIdVerbSize = 33;
inline constexpr uint16_t objRtrvVerbSize = 10;
inline constexpr uint16_t objRtrvPartialVerbSize = 10;
inline constexpr uint8_t PaObjQryParentObjIdVerbVersionV1 = 1;
inline constexpr uint8_t PaObjQryObjIdVerbVersionV1 = 1;

// NewBackQryVerb() leaves CopyGroup, MgmtClass, Defunct and PitRestDate at their defaults and sets
// the other fields.
struct BackQryVerb {
  // An NfVchar holds no text, only its place in the payload as offset and length, so it can be
  // read only together with the payload of the same verb.
  NfVchar Node;
  uint32_t FSID = 0;
  uint8_t ObjType = 0;
  NfVchar HL;
  NfVchar LL;
  uint32_t CopyGroup = 0;
  uint32_t MgmtClass = 0;
  NfVchar Owner;
  uint8_t ObjState = 0;
  uint8_t Defunct = 0;
  uint8_t Ordering = 0;
  NfDate PitRestDate;
  // Repeats the members in declaration order for code that handles verbs generically. A member
  // added to the struct but not here would go unnoticed by that code, and a swapped pair would
  // change the layout it sees.
  static constexpr auto Fields() {
    using T = BackQryVerb;
    return FieldList(Field("Node", &T::Node),         Field("FSID", &T::FSID),
                     Field("ObjType", &T::ObjType),   Field("HL", &T::HL),
                     Field("LL", &T::LL),             Field("CopyGroup", &T::CopyGroup),
                     Field("MgmtClass", &T::MgmtClass), Field("Owner", &T::Owner),
                     Field("ObjState", &T::ObjState), Field("Defunct", &T::Defunct),
                     Field("Ordering", &T::Ordering), Field("PitRestDate", &T::PitRestDate));
  }
};

// One layout serves two queries. By group, newBackQryEnhanced3Verb() sets the VersID halves and
// leaves HL and LL empty; by name, newBackQryEnhanced3VerbByName() sets the names and the halves
// stay 0. Neither sets Owner, Version or Ordering, so Ordering is orderingFalse here, while
// NewBackQryVerb() sends orderingTrue.
struct BackQryEnhanced3Verb {
  NfVchar Node;
  uint32_t FSID = 0;
  uint8_t ObjType = 0;
  NfVchar HL;
  NfVchar LL;
  uint32_t CopyGroup = 0;
  uint32_t MgmtClass = 0;
  NfVchar Owner;
  uint8_t ObjState = 0;
  NfDate PITRestDate;
  // In a query by group these halves carry the id of the group. In BackQryRespEnhanced3Verb the
  // same names carry the id of the object itself, and the group has a pair of its own.
  uint32_t VersIDHi = 0;
  uint32_t VersIDLo = 0;
  uint8_t GroupType = 0;
  uint8_t Defunct = 0;
  uint8_t Ordering = 0;
  uint32_t TOCSetToken = 0;
  uint8_t Version = 0;
  uint8_t AvoidGroupInfo = 0;
  uint16_t Reserved3 = 0;
  uint32_t Reserved2 = 0;
  uint32_t Reserved1 = 0;
  uint32_t Reserved0 = 0;
  static constexpr auto Fields() {
    using T = BackQryEnhanced3Verb;
    return FieldList(Field("Node", &T::Node),
                     Field("FSID", &T::FSID),
                     Field("ObjType", &T::ObjType),
                     Field("HL", &T::HL),
                     Field("LL", &T::LL),
                     Field("CopyGroup", &T::CopyGroup),
                     Field("MgmtClass", &T::MgmtClass),
                     Field("Owner", &T::Owner),
                     Field("ObjState", &T::ObjState),
                     Field("PITRestDate", &T::PITRestDate),
                     Field("VersIDHi", &T::VersIDHi),
                     Field("VersIDLo", &T::VersIDLo),
                     Field("GroupType", &T::GroupType),
                     Field("Defunct", &T::Defunct),
                     Field("Ordering", &T::Ordering),
                     Field("TOCSetToken", &T::TOCSetToken),
                     Field("Version", &T::Version),
                     Field("AvoidGroupInfo", &T::AvoidGroupInfo),
                     Field("Reserved3", &T::Reserved3),
                     Field("Reserved2", &T::Reserved2),
                     Field("Reserved1", &T::Reserved1),
                     Field("Reserved0", &T::Reserved0));
  }
};

// One object of a query reply.
struct BackQryRespEnhanced3Verb {
  uint32_t FSID = 0;
  uint8_t ObjectType = 0;
  NfVchar HL;
  NfVchar LL;
  uint32_t CopyGroup = 0;
  uint32_t MgmtClass = 0;
  NfVchar Owner;
  uint32_t VersIDHi = 0;
  uint32_t VersIDLo = 0;
  uint32_t RestoreOrder1 = 0;
  uint32_t RestoreOrder2 = 0;
  uint32_t RestoreOrder3 = 0;
  uint32_t RestoreOrder4 = 0;
  uint32_t RestoreOrder5 = 0;
  uint8_t MediaClass = 0;
  uint8_t ObjectState = 0;
  NfDate InsDate;
  NfDate ExpDate;
  uint8_t Defunct = 0;
  // Like the names, this is a place in the payload, so the bytes have to be fetched while the
  // payload is still at hand.
  NfVchar ObjInfo;
  uint8_t GroupType = 0;
  // Upper half of the group's id; GroupID() joins it with GroupObjIDLO.
  uint32_t GroupObjIDHI = 0;
  uint32_t GroupObjIDLO = 0;
  uint32_t BaseRestoreOrder1 = 0;
  uint32_t BaseRestoreOrder2 = 0;
  uint32_t BaseRestoreOrder3 = 0;
  uint32_t BaseRestoreOrder4 = 0;
  uint32_t BaseRestoreOrder5 = 0;
  NfVchar BaseObjectInfo;
  uint8_t IsGroupLeader = 0;
  uint8_t TocStatus = 0;
  NfVchar GroupInfo;
  uint8_t ObjFlags = 0;
  uint8_t OnTape = 0;
  // Four raw bytes each, where the query verb has integers for its reserved fields.
  std::array<uint8_t, 4> Reserved3{};
  std::array<uint8_t, 4> Reserved2{};
  std::array<uint8_t, 4> Reserved1{};
  static constexpr auto Fields() {
    using T = BackQryRespEnhanced3Verb;
    return FieldList(Field("FSID", &T::FSID),
                     Field("ObjectType", &T::ObjectType),
                     Field("HL", &T::HL),
                     Field("LL", &T::LL),
                     Field("CopyGroup", &T::CopyGroup),
                     Field("MgmtClass", &T::MgmtClass),
                     Field("Owner", &T::Owner),
                     Field("VersIDHi", &T::VersIDHi),
                     Field("VersIDLo", &T::VersIDLo),
                     Field("RestoreOrder1", &T::RestoreOrder1),
                     Field("RestoreOrder2", &T::RestoreOrder2),
                     Field("RestoreOrder3", &T::RestoreOrder3),
                     Field("RestoreOrder4", &T::RestoreOrder4),
                     Field("RestoreOrder5", &T::RestoreOrder5),
                     Field("MediaClass", &T::MediaClass),
                     Field("ObjectState", &T::ObjectState),
                     Field("InsDate", &T::InsDate),
                     Field("ExpDate", &T::ExpDate),
                     Field("Defunct", &T::Defunct),
                     Field("ObjInfo", &T::ObjInfo),
                     Field("GroupType", &T::GroupType),
                     Field("GroupObjIDHI", &T::GroupObjIDHI),
                     Field("GroupObjIDLO", &T::GroupObjIDLO),
                     Field("BaseRestoreOrder1", &T::BaseRestoreOrder1),
                     Field("BaseRestoreOrder2", &T::BaseRestoreOrder2),
                     Field("BaseRestoreOrder3", &T::BaseRestoreOrder3),
                     Field("BaseRestoreOrder4", &T::BaseRestoreOrder4),
                     Field("BaseRestoreOrder5", &T::BaseRestoreOrder5),
                     Field("BaseObjectInfo", &T::BaseObjectInfo),
                     Field("IsGroupLeader", &T::IsGroupLeader),
                     Field("TocStatus", &T::TocStatus),
                     Field("GroupInfo", &T::GroupInfo),
                     Field("ObjFlags", &T::ObjFlags),
                     Field("OnTape", &T::OnTape),
                     Field("Reserved3", &T::Reserved3),
                     Field("Reserved2", &T::Reserved2),
                     Field("Reserved1", &T::Reserved1));
  }
  // The upper half is widened before the shift, since shifting a 32-bit value by 32 bits is
  // undefined. VersIDHi 1 and VersIDLo 2 give 0x100000002, which is 4294967298.
  uint64_t ObjectID() const { return uint64_t{VersIDHi} << 32 | VersIDLo; }
  // The inverse of the split in newBackQryEnhanced3Verb(), so the result can be passed there as
  // groupID unchanged.
  uint64_t GroupID() const { return uint64_t{GroupObjIDHI} << 32 | GroupObjIDLO; }
};

// The node name is the only content, so NewPSQryVerb() depends on nothing but that name fitting.
struct PSQryVerb {
  NfVchar Node;
  static constexpr auto Fields() { return FieldList(Field("Node", &PSQryVerb::Node)); }
};

struct PSQryRespVerb {
  NfVchar PSData;  // not consulted: the whole variable part is the policy set
  static constexpr auto Fields() { return FieldList(Field("PSData", &PSQryRespVerb::PSData)); }
};

// NewPaObjQryNameVerb() sets every field. The owner is zeroOrMore in each request it builds,
// without the session flag of NewBackQryVerb(), and no node is carried.
struct PaObjQryNameVerb {
  uint32_t FSID = 0;
  int64_t SnapId = 0;
  uint8_t ObjType = 0;
  NfVchar HL;
  NfVchar LL;
  NfVchar Owner;
  uint8_t ObjState = 0;
  static constexpr auto Fields() {
    using T = PaObjQryNameVerb;
    return FieldList(Field("FSID", &T::FSID), Field("SnapId", &T::SnapId), Field("ObjType", &T::ObjType),
                     Field("HL", &T::HL),     Field("LL", &T::LL),         Field("Owner", &T::Owner),
                     Field("ObjState", &T::ObjState));
  }
};

// All fields have a fixed size and none is a text, which is why the constructor can return a plain
// VerbWrapper instead of a Result.
struct PaObjQryParentObjIdVerb {
  uint8_t Version = 0;
  uint32_t FSID = 0;
  int64_t SnapId = 0;
  uint8_t ObjType = 0;
  // Signed, while objId in PaObjQryObjIdVerb is unsigned. A conversion between the two keeps the
  // bits, but an id of 2^63 or more shows up here as negative.
  int64_t parentObjId = 0;
  uint8_t ObjState = 0;
  static constexpr auto Fields() {
    using T = PaObjQryParentObjIdVerb;
    return FieldList(Field("Version", &T::Version), Field("FSID", &T::FSID),
                     Field("SnapId", &T::SnapId),   Field("ObjType", &T::ObjType),
                     Field("parentObjId", &T::parentObjId), Field("ObjState", &T::ObjState));
  }
};

// Asks by object id alone within a file space and snapshot, so it has no object type or state to
// select by.
struct PaObjQryObjIdVerb {
  uint8_t Version = 0;
  uint32_t FsId = 0;
  int64_t SnapId = 0;
  uint64_t objId = 0;
  static constexpr auto Fields() {
    using T = PaObjQryObjIdVerb;
    return FieldList(Field("Version", &T::Version), Field("FsId", &T::FsId), Field("SnapId", &T::SnapId),
                     Field("objId", &T::objId));
  }
};

// VB_ObjRtrv and VB_ObjRtrvPartial share the layout; the variable part holds
// the object id (and, partial, the range's offset and length), big-endian.
struct ObjRtrvVerb {
  uint8_t Repository = 0;
  // Both retrieval constructors put mountWaitTrue here; the default 0 is neither of the two
  // constants.
  uint8_t MountWait = 0;
  // The place of the packed numbers: offset 0 and length 8 for a whole object, or length 24 for a
  // range, which is three numbers of 8 bytes.
  NfVchar VersIDList;
  static constexpr auto Fields() {
    using T = ObjRtrvVerb;
    return FieldList(Field("Repository", &T::Repository), Field("MountWait", &T::MountWait),
                     Field("VersIDList", &T::VersIDList));
  }
};
// Adds no members and inherits Fields(), whose pointers to ObjRtrvVerb members work on this type
// too. Being a type of its own is what lets RetrievalIDs() choose between one number and three.
struct ObjRtrvPartialVerb : ObjRtrvVerb {};

struct BeginObjDataVerb {
  uint32_t VersIDHi = 0;
  uint32_t VersIDLo = 0;
  static constexpr auto Fields() {
    return FieldList(Field("VersIDHi", &BeginObjDataVerb::VersIDHi), Field("VersIDLo", &BeginObjDataVerb::VersIDLo));
  }
  // Joins the halves as ObjectID() does, widening before the shift.
  uint64_t VersID() const { return uint64_t{VersIDHi} << 32 | VersIDLo; }
  // "versId: %d (hi: %d, lo: %d)"
  std::string String() const;
};

// Carries the id again, in the same two halves as BeginObjDataVerb, so a receiver can compare the
// two through VersID().
struct EndObjDataVerb {
  uint32_t VersIDHi = 0;
  uint32_t VersIDLo = 0;
  uint8_t AbortReasonCode = 0;  // 0: the data are complete
  static constexpr auto Fields() {
    using T = EndObjDataVerb;
    return FieldList(Field("VersIDHi", &T::VersIDHi), Field("VersIDLo", &T::VersIDLo),
                     Field("AbortReasonCode", &T::AbortReasonCode));
  }
  uint64_t VersID() const { return uint64_t{VersIDHi} << 32 | VersIDLo; }
};

// The owner is zeroOrMore in a Jorv session, else empty.
Result<VerbWrapper> NewBackQryVerb(std::string_view node, uint32_t filespaceID, std::string_view nameHL,
                                   std::string_view nameLL, uint8_t objState, bool jorvSession);
// By group: VersID = groupID, names empty.
Result<VerbWrapper> newBackQryEnhanced3Verb(std::string_view node, uint32_t filespaceID, uint64_t groupID,
                                            uint8_t objType, uint8_t grpType, uint8_t objState);
// By name, group type groupTypePeer.
Result<VerbWrapper> newBackQryEnhanced3VerbByName(std::string_view node, uint32_t filespaceID, std::string_view hl,
                                                  std::string_view ll, uint8_t objType, uint8_t objState);
Result<VerbWrapper> NewPSQryVerb(std::string_view node);
// Names that do not fit give an error and are not shortened to a pattern that would match other
// objects.
Result<VerbWrapper> NewPaObjQryNameVerb(uint32_t filespaceID, int64_t snapId, std::string_view nameHL,
                                        std::string_view nameLL, uint8_t objState);
VerbWrapper NewPaObjQryParentObjIdVerb(uint32_t filespaceID, int64_t snapId, int64_t parentObjectId,
                                       uint8_t objState);
VerbWrapper NewPaObjQryObjIdVerb(uint32_t fsId, int64_t snapId, uint64_t objId);
// The id travels as one 64-bit number in the payload, not as two 32-bit fields as in the query
// verbs.
VerbWrapper NewObjRtrvVerb(uint64_t objID, uint8_t respo);
// length 0: to the end of the object.
VerbWrapper NewObjRtrvPartialVerb(uint64_t objID, uint64_t offset, uint64_t length, uint8_t respo);

// The object id (and range) of a received retrieval request, checked against
// its payload: {id} for VB_ObjRtrv, {id, offset, length} for the partial one.
Result<std::vector<uint64_t>> RetrievalIDs(const VerbWrapper& v);

}  // namespace jorv::api
