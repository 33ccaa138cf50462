// The node's policy as the storage server hands it out, and the session
// operations that fetch it.
//
// `Policy` holds the policy domain, its standard and cold management classes
// and the copy-group id the node's objects use; `MgmtClass` names a class and
// its backup `copyGroup`, whose destination storage pool receives the data.
// DomainFill fills a Policy from the item list of VB_PSQryResp.
//
// The policy query is one query transaction (VB_BeginTxn, VB_PSQry, then the
// server's VB_PSQryResp and VB_EndTxn); each operation below runs it on a
// session without an open transaction and leaves none open.
//
// Thread safety: records are values (classes shared read-only through
// shared_ptr); the operations use the session of their caller alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/wire.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::api {

class Session;

inline constexpr uint8_t domainTypeObject = 1;

struct copyGroup {
  uint32_t CopyGroupID = 0;
  std::string CopyGroupName;
  bool ContainerStg = false;  // the destination is a container storage pool
  std::string CopyGroupDest;  // destination pool name; empty when none named

  // Byte-for-byte fill from a copy group's nested items.
  void backupGroupFill(ByteView raw);
  // The field names and values: "{CopyGroupID:%d CopyGroupName:%s ...}".
  std::string String() const;
};

struct MgmtClass {
  std::string Name;
  uint32_t ID = 0;
  std::shared_ptr<copyGroup> CopyGroup;  // none when the reply names none

  void mgmtClassFill(ByteView raw);
  // "mgmtClass{Name: %s, ID: %d, CopyGroup: %+v}\n"
  std::string String() const;
};

struct Policy {
  std::string Domain;
  uint8_t DomainType = 0;
  uint32_t CopyGroupID = 0;
  std::shared_ptr<MgmtClass> StandardMgtClass;
  std::shared_ptr<MgmtClass> ColdMgtClass;
  std::string DefaultMgtClassName;

  // Walks the item list (the whole variable part of VB_PSQryResp) and fills
  // the record; unknown items are skipped by their length. A malformed item
  // ends the walk there: nothing is ever read beyond `raw`.
  void DomainFill(ByteView raw);
  // "policy{name: %s, default management class: %s\n\tStandard:%v Cold:%v\n}"
  std::string String() const;
};

// The class an object of storage class `storageClass` is stored under, with
// its destination checked: "STANDARD" (and "" , which is rewritten to
// "STANDARD") takes the standard class and needs container storage,
// "GLACIER" the cold class; anything else, or a class without a copy group
// or destination, is InvalidDestination.
Result<std::shared_ptr<MgmtClass>> ChooseMgmtClass(const Policy& policy, std::string& storageClass,
                                                   const std::string& requestID);
// The checks of the standard class that GetPolicyAndMgmtClass and the batch
// start apply: InvalidDestination naming `storageClass` on failure.
Result<std::shared_ptr<MgmtClass>> StandardClassChecked(const Policy& policy, const std::string& storageClass,
                                                        const std::string& requestID);

// The policy query exchange (no end verb is sent: the server closes the
// query transaction with VB_EndTxn).
Result<Policy> QueryPolicy(Session& s, const Context& ctx);

struct PolicyAndClass {
  Policy policy;
  std::shared_ptr<MgmtClass> standard;  // the policy's StandardMgtClass
};
// The policy and its standard class, which must have a copy group with a
// destination in container storage.
Result<PolicyAndClass> GetPolicyAndMgmtClass(Session& s, const Context& ctx);
// The destination pool of the standard class's copy group.
Result<std::string> GetTargetStgpool(Session& s, const Context& ctx);
// The policy's CopyGroupID.
Result<uint32_t> GetCopyGroupID(Session& s, const Context& ctx);

}  // namespace jorv::api
