/*
 * Turns plain arguments into ingest verbs without touching a session. Builders with
 * variable-length parts add each one to a VarPart, store the returned item in the fixed record and
 * let FinishVerb join the two, so items and record must belong to the same VarPart. Builders that
 * return a Result pass failures to their caller, while those that return a bare VerbWrapper call
 * value() on records without a variable part. GroupMembers works in the other direction and reads
 * the ids back out of a group verb.
 */
#include "api/ingest_verbs.h"

#include <chrono>

#include "api/verb_build.h"

namespace jorv::api {

Result<VerbWrapper> NewBackInsNormEnhancedVerb(std::string_view nodeName, std::string_view platform,
                                               std::string_view domainName, std::string_view fsName,
                                               ObjectType objType, std::string_view hl, std::string_view ll,
                                               std::string_view copyGroup, std::string_view mgmtClass,
                                               std::string_view owner, std::string_view objInfo, uint64_t size) {
  BackInsNormEnhancedVerb r;
  VarPart var;
  r.Version = 3;
  r.NodeName = var.Add(nodeName);
  r.Platform = var.Add(platform);
  r.DomainName = var.Add(domainName);
  r.FSName = var.Add(fsName);
  r.ObjType = objType;
  r.HL = var.Add(hl);
  r.LL = var.Add(ll);
  r.CopyGroupName = var.Add(copyGroup);
  r.MgmtClassName = var.Add(mgmtClass);
  r.Owner = var.Add(owner);
  r.ObjInfo = var.Add(objInfo);
  // The 64-bit size is split into halves: 5 GiB, 0x140000000, becomes Hi 1 and Lo 0x40000000.
  r.SizeEstimateHi = static_cast<uint32_t>(size >> 32);
  r.SizeEstimateLo = static_cast<uint32_t>(size);
  // The last three items have no parameter; they are added empty so that their fields are set the
  // same way as the others.
  r.ClientDataHdr = var.Add(std::string_view());
  r.RecogToken = var.Add(std::string_view());
  r.ClientEncrKey = var.Add(std::string_view());
  return FinishVerb(VB_BackInsNormEnhanced, r, var);
}

// InsDate is taken from the client's clock at build time, so two calls with equal arguments can
// give different verbs.
VerbWrapper NewPaMbInsVerb(uint32_t fsId, uint32_t mcId, uint32_t cgId, int32_t mbSeq, uint64_t estSize) {
  PaMbInsVerb r;
  r.Version = PaMbInsVerbVersionCurrent;
  r.FsId = fsId;
  r.McId = mcId;
  r.CgId = cgId;
  r.MbSeq = mbSeq;
  r.EstSize = estSize;
  r.InsDate = NfDate::FromTime(std::chrono::system_clock::now(), true);
  return MakeVerb(VB_PaMbIns, r).value();
}

Result<VerbWrapper> NewDistDedupChunkVerb(uint32_t chunkLength, ByteView shaValue, bool compressed,
                                          uint32_t comprLength, bool sendData, uint8_t cipherType, ByteView cryptKey,
                                          ByteView cryptHash) {
  DistDedupChunkVerb r;
  VarPart var;
  r.Version = DistDedupChunkVersionCurrent;
  // Derived from the record type and verb code rather than written as a number, so it follows the
  // record's layout.
  r.DataOffset = DataOffsetOf<DistDedupChunkVerb>(VB_DistDedupChunk);
  r.ChunkLength = chunkLength;
  r.SHAvalue = var.Add(shaValue);
  r.Compressed = compressed ? 1 : 0;
  // Written whatever the compressed flag says, so the caller must keep the two consistent; the
  // uncompressed chunks of the tests pass 0.
  r.CompressedLength = comprLength;
  r.SendData = sendData ? 1 : 0;
  r.CipherType = cipherType;
  r.CryptKey = var.Add(cryptKey);
  r.CryptHash = var.Add(cryptHash);
  return FinishVerb(VB_DistDedupChunk, r, var);
}

// The chunk length has 64 bits here, against 32 in the dedup verb. The four byte views may be
// empty, as in a verb that only announces metadata.
Result<VerbWrapper> NewDistNonDedupChunkVerb(uint64_t chunkLength, int64_t chunkID, ByteView digestValue,
                                             uint16_t digestType, bool metadata, bool normVerbSent, uint32_t metaSize,
                                             bool sendData, uint8_t cipherType, ByteView cryptKey, ByteView cryptHash,
                                             ByteView chunkDigestValue, uint16_t chunkDigestType) {
  DistNonDedupChunkVerb r;
  VarPart var;
  r.Version = DistNonDedupChunkVersionCurrent;
  r.DataOffset = DataOffsetOf<DistNonDedupChunkVerb>(VB_DistNonDedupChunk);
  r.ChunkLength = chunkLength;
  r.ChunkID = chunkID;
  r.DigestValue = var.Add(digestValue);
  r.DigestType = digestType;
  r.Metadata = metadata ? 1 : 0;
  r.NormVerbSent = normVerbSent ? 1 : 0;
  r.MetaSize = metaSize;
  r.SendData = sendData ? 1 : 0;
  r.CipherType = cipherType;
  r.CryptKey = var.Add(cryptKey);
  r.CryptHash = var.Add(cryptHash);
  r.ChunkDigestValue = var.Add(chunkDigestValue);
  r.ChunkDigestType = chunkDigestType;
  return FinishVerb(VB_DistNonDedupChunk, r, var);
}

Result<VerbWrapper> NewEndDataStreamVerb(ByteView hashValue, int32_t digestType) {
  EndDataStreamVerb r;
  VarPart var;
  r.Version = EndDataStreamVersionCurrent;
  r.DataOffset = DataOffsetOf<EndDataStreamVerb>(VB_EndDataStream);
  // The field takes whichever hash digestType names: 20 bytes for the SHA-1 recipe, 8 for the
  // xxHash one.
  r.MD5Value = var.Add(hashValue);
  r.MD5Type = digestType;
  return FinishVerb(VB_EndDataStream, r, var);
}

Result<VerbWrapper> newBackUpdAttrVerb(uint32_t fsid, ObjectType objType, std::string_view hl, std::string_view ll,
                                       uint16_t action, std::string_view objInfoStr) {
  BackUpdAttrVerb r;
  VarPart var;
  r.FSID = fsid;
  r.ObjType = objType;
  r.HL = var.Add(hl);
  r.LL = var.Add(ll);
  r.ActionVector = action;
  r.ObjInfo = var.Add(objInfoStr);
  return FinishVerb(VB_BackUpdAttr, r, var);
}

Result<VerbWrapper> newGroupHandlerVerb(groupHandlerAction action, uint64_t leaderID,
                                        std::span<const uint64_t> members) {
  // The member list is one item: it must stay addressable by a 16-bit length.
  if (members.size() > 0xFFFF / 8) {
    return errors::Errorf("{} group members do not fit one VB_GroupHandler (at most {})", members.size(), 0xFFFF / 8);
  }
  groupHandlerVerb r;
  r.Action = action;
  r.GroupType = 2;  // groupTypePeer
  r.Version = 1;
  r.LeaderIDHi = static_cast<uint32_t>(leaderID >> 32);
  r.LeaderIDLo = static_cast<uint32_t>(leaderID);
  r.ObjCount = static_cast<uint32_t>(members.size());
  Bytes list;
  for (uint64_t m : members) Pack(WireU64{m}, list);
  // The offset is 0 because the list is the whole variable part. No members gives an item of
  // length 0.
  r.ObjectList = NfVchar{0, static_cast<uint16_t>(list.size())};
  return MakeVerb(VB_GroupHandler, r, std::move(list));
}

VerbWrapper NewStreamMarkerVerb(uint8_t markerType) {
  return MakeVerb(VB_StreamMarker, StreamMarkerVerb{markerType}).value();
}

Result<VerbWrapper> NewExtDataHeader(size_t n) {
  if (n > ExtDataPayloadMax) {
    return errors::Errorf("VB_ExtData of {} bytes exceeds the {} bytes one verb carries", n, ExtDataPayloadMax);
  }
  VerbWrapper w = MakeVerb(VB_ExtData, ExtDataVerb{}).value();
  // MakeVerb saw only the bare record, so the length is replaced to cover the n bytes that follow
  // separately. The wrapper itself never holds them, and n = 0 announces an empty body.
  w.ExtHeader.ELength = static_cast<uint32_t>(extDataVerbSize + n);
  return w;
}

// The wrapper may hold any verb: another record type gives an error, not an empty list.
Result<std::vector<uint64_t>> GroupMembers(const VerbWrapper& v) {
  const auto* r = v.As<groupHandlerVerb>();
  if (!r) return errors::New("not a VB_GroupHandler record");
  auto list = r->ObjectList.GetBytes(v.Payload);
  if (!list.ok()) return list.error();
  // The count comes from the record and the bytes from the item, two separate statements of the
  // list's length, so both are passed on.
  auto [ids, err] = UnpackIDs(*list, r->ObjCount);
  if (err) return err;
  // A structured binding is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(ids);
}

}  // namespace jorv::api
