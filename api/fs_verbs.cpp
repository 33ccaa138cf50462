/*
 * Builds the verbs that carry texts. Each constructor fills a fixed record, adds the texts to a
 * variable part whose Add returns the reference stored in the record, and lets FinishVerb join the
 * two or return an error. Members not assigned keep the zero defaults of their records.
 */
#include "api/fs_verbs.h"

#include "api/verb_build.h"

namespace jorv::api {

Result<VerbWrapper> NewFSAddVerb(std::string_view fsname, std::string_view fstype, std::string_view fsinfo,
                                 uint8_t dirDelim) {
  FSAddVerb r;
  // The code page, occupancy and capacity are left at 0; only the texts and the delimiter are sent
  // with values.
  VarPart var;
  r.FSName = var.Add(fsname);
  r.FSType = var.Add(fstype);
  r.FSInfo = var.Add(fsinfo);
  r.DirDelimiter = dirDelim;
  return FinishVerb(VB_FSAdd, r, var);
}

Result<VerbWrapper> NewFSQryEnhancedVerb(std::string_view node, std::string_view fsName) {
  FSQryEnhancedVerb r;
  VarPart var;
  r.Version = 1;
  r.Node = var.Add(node);
  r.FSName = var.Add(fsName);
  return FinishVerb(VB_FSQryEnhanced, r, var);
}

Result<VerbWrapper> NewPaRenameVerb(uint32_t fsId, int64_t snapId, uint8_t objType, uint64_t objID,
                                    std::string_view newHl, std::string_view newLl, uint64_t newParentObjectId) {
  PaRenameVerb r;
  VarPart var;
  r.Version = 3;
  // The offset is derived from the record type and the verb, so it is not a constant to maintain
  // by hand.
  r.DataOffset = DataOffsetOf<PaRenameVerb>(VB_PaRename);
  r.FsId = fsId;
  r.SnapID = snapId;
  r.ObjType = objType;
  r.ObjID = objID;
  r.NewHL = var.Add(newHl);
  r.NewLL = var.Add(newLl);
  r.ParentObjID = newParentObjectId;
  return FinishVerb(VB_PaRename, r, var);
}

Result<VerbWrapper> NewBackUpdObjByIdVerb(uint32_t fsId, uint64_t objId, uint64_t objSize, int32_t maxMbSeq,
                                          std::string_view objInfo) {
  BackUpdObjById r;
  VarPart var;
  r.Version = 1;
  r.DataOffset = DataOffsetOf<BackUpdObjById>(VB_BackUpdObjById);
  r.FsId = fsId;
  r.ObjId = objId;
  r.ObjSize = objSize;
  r.MaxMbSeq = maxMbSeq;
  r.Objinfo = var.Add(objInfo);
  return FinishVerb(VB_BackUpdObjById, r, var);
}

Result<VerbWrapper> newBackDelVerb(uint32_t fsID, uint32_t copyGroup, uint8_t objType, std::string_view hl,
                                   std::string_view ll) {
  backDelVerb r;
  VarPart var;
  r.fsID = fsID;
  r.objType = objType;
  r.hl = var.Add(hl);
  r.ll = var.Add(ll);
  // copyGroup is the second argument but the last member; it and fsID are both 32-bit, so swapping
  // them would still compile.
  r.copyGroup = copyGroup;
  return FinishVerb(VB_BackDel, r, var);
}

}  // namespace jorv::api
