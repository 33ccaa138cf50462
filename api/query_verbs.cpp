/*
 * Builds the request verbs for queries and retrievals, and reads a retrieval request back. Each
 * constructor fills a plain struct. Texts go into a VarPart, whose Add() returns the NfVchar that
 * the struct keeps, and FinishVerb() joins the two or gives the error for texts that do not fit.
 * Verbs without texts go through MakeVerb(), with packed ids as the payload where they need one.
 * RetrievalIDs() undoes what the two retrieval constructors pack, so these three have to change
 * together.
 */
#include "api/query_verbs.h"

#include <fmt/format.h>

#include "api/verb_build.h"

namespace jorv::api {

std::string BeginObjDataVerb::String() const {
  // With VersIDHi 1 and VersIDLo 2 this gives "versId: 4294967298 (hi: 1, lo: 2)".
  return fmt::format("versId: {} (hi: {}, lo: {})", VersID(), VersIDHi, VersIDLo);
}

Result<VerbWrapper> NewBackQryVerb(std::string_view node, uint32_t filespaceID, std::string_view nameHL,
                                   std::string_view nameLL, uint8_t objState, bool jorvSession) {
  BackQryVerb r;
  VarPart var;
  r.Node = var.Add(node);
  r.FSID = filespaceID;
  r.ObjType = ObjTypeFilesAndDirs;
  r.HL = var.Add(nameHL);
  r.LL = var.Add(nameLL);
  r.Owner = var.Add(jorvSession ? zeroOrMore : std::string_view());
  r.ObjState = objState;
  r.Ordering = orderingTrue;
  return FinishVerb(VB_BackQry, r, var);
}

namespace {

// What both ways of querying with VB_BackQryEnhanced3 set: the node (the
// first item of `var`), file space, object type and state, and group type.
BackQryEnhanced3Verb BackQryEnhanced3(VarPart& var, std::string_view node, uint32_t filespaceID, uint8_t objType,
                                      uint8_t objState, uint8_t grpType) {
  BackQryEnhanced3Verb r;
  r.Node = var.Add(node);
  r.FSID = filespaceID;
  r.ObjType = objType;
  r.ObjState = objState;
  r.GroupType = grpType;
  return r;
}

}  // namespace

Result<VerbWrapper> newBackQryEnhanced3Verb(std::string_view node, uint32_t filespaceID, uint64_t groupID,
                                            uint8_t objType, uint8_t grpType, uint8_t objState) {
  VarPart var;
  BackQryEnhanced3Verb r = BackQryEnhanced3(var, node, filespaceID, objType, objState, grpType);
  // The id is cut into halves: 0x100000002 gives VersIDHi 1 and VersIDLo 2, the cast dropping the
  // upper 32 bits.
  r.VersIDHi = static_cast<uint32_t>(groupID >> 32);
  r.VersIDLo = static_cast<uint32_t>(groupID);
  return FinishVerb(VB_BackQryEnhanced3, r, var);
}

Result<VerbWrapper> newBackQryEnhanced3VerbByName(std::string_view node, uint32_t filespaceID, std::string_view hl,
                                                  std::string_view ll, uint8_t objType, uint8_t objState) {
  VarPart var;
  BackQryEnhanced3Verb r = BackQryEnhanced3(var, node, filespaceID, objType, objState, groupTypePeer);
  // The helper has already added the node, so the names follow it in var.
  r.HL = var.Add(hl);
  r.LL = var.Add(ll);
  return FinishVerb(VB_BackQryEnhanced3, r, var);
}

Result<VerbWrapper> NewPSQryVerb(std::string_view node) {
  PSQryVerb r;
  VarPart var;
  r.Node = var.Add(node);
  return FinishVerb(VB_PSQry, r, var);
}

Result<VerbWrapper> NewPaObjQryNameVerb(uint32_t filespaceID, int64_t snapId, std::string_view nameHL,
                                        std::string_view nameLL, uint8_t objState) {
  PaObjQryNameVerb r;
  VarPart var;
  r.FSID = filespaceID;
  r.SnapId = snapId;
  r.ObjType = ObjTypeFilesAndDirs;
  r.HL = var.Add(nameHL);
  r.LL = var.Add(nameLL);
  r.Owner = var.Add(zeroOrMore);
  r.ObjState = objState;
  return FinishVerb(VB_PaObjQryName, r, var);
}

VerbWrapper NewPaObjQryParentObjIdVerb(uint32_t filespaceID, int64_t snapId, int64_t parentObjectId,
                                       uint8_t objState) {
  PaObjQryParentObjIdVerb r;
  r.Version = PaObjQryParentObjIdVerbVersionV1;
  r.FSID = filespaceID;
  r.SnapId = snapId;
  r.ObjType = ObjTypeFilesAndDirs;
  r.parentObjId = parentObjectId;
  r.ObjState = objState;
  // value() relies on MakeVerb() succeeding: no variable part is passed that could outgrow a
  // 16-bit length.
  return MakeVerb(VB_PaObjQryParentObjId, r).value();
}

VerbWrapper NewPaObjQryObjIdVerb(uint32_t fsId, int64_t snapId, uint64_t objId) {
  PaObjQryObjIdVerb r;
  r.Version = PaObjQryObjIdVerbVersionV1;
  r.FsId = fsId;
  r.SnapId = snapId;
  r.objId = objId;
  return MakeVerb(VB_PaObjQryObjId, r).value();
}

VerbWrapper NewObjRtrvVerb(uint64_t objID, uint8_t respo) {
  // The list starts at offset 0 of the payload and is 8 bytes long, the size of one 64-bit id.
  ObjRtrvVerb r{respo, mountWaitTrue, NfVchar{0, 8}};
  Bytes ids;
  Pack(WireU64{objID}, ids);
  return MakeVerb(VB_ObjRtrv, r, std::move(ids)).value();
}

VerbWrapper NewObjRtrvPartialVerb(uint64_t objID, uint64_t offset, uint64_t length, uint8_t respo) {
  // Three 64-bit numbers make 24 bytes. The inner braces initialise the ObjRtrvVerb base.
  ObjRtrvPartialVerb r{{respo, mountWaitTrue, NfVchar{0, 24}}};
  Bytes ids;
  // RetrievalIDs() returns the numbers by position, so this order is part of the format.
  for (uint64_t v : {objID, offset, length}) Pack(WireU64{v}, ids);
  return MakeVerb(VB_ObjRtrvPartial, r, std::move(ids)).value();
}

Result<std::vector<uint64_t>> RetrievalIDs(const VerbWrapper& v) {
  NfVchar list;
  size_t want = 0;
  if (const auto* r = v.As<ObjRtrvVerb>()) {
    list = r->VersIDList, want = 1;
  } else if (const auto* p = v.As<ObjRtrvPartialVerb>()) {
    list = p->VersIDList, want = 3;
  } else {
    return errors::New("not a retrieval request");
  }
  auto bytes = list.GetBytes(v.Payload);
  if (!bytes.ok()) return bytes.error();
  // want is 1 or 3 by the type of the verb and tells UnpackIDs() how many numbers to expect.
  auto [ids, err] = UnpackIDs(*bytes, want);
  if (err) return err;
  // ids is a structured binding, which a plain return would copy; std::move lets the vector move
  // into the Result.
  return std::move(ids);
}

}  // namespace jorv::api
