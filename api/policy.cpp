/*
 * Fetches the node's policy over a session, decodes it and picks the management class for an
 * object. QueryPolicy runs the verb exchange and hands the reply's payload to DomainFill, which
 * descends through nested item lists: policy, then management class, then copy group. Malformed
 * data raises no error while decoding; the fields concerned just keep their earlier values.
 * Missing pieces therefore surface later, when StandardClassChecked or ChooseMgmtClass examines
 * the class. The session operations at the end are built on QueryPolicy and query the server
 * afresh on each call.
 */
#include "api/policy.h"

#include <fmt/format.h>

#include "api/pctx/ctxlog.h"
#include "api/pctx/whereami.h"
#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/session.h"
#include "api/txn_verbs.h"

namespace jorv::api {

namespace {

// Item types by nesting level: the 2000s and managementClassEntry stand at the top, the other
// 3000s and backupCopyGroupEntry inside a class entry, and the remaining ones inside a copy group
// entry.
enum : uint16_t {
  domainName = 2010,
  domainType = 2011,
  defManagementClass = 2040,
  managementClassEntry = 3000,
  managementClassName = 3010,
  managementClassID = 3020,
  backupCopyGroupEntry = 4000,
  copyGroupName = 4010,
  copyGroupID = 4020,
  copyGroupDestName = 4110,
  containerTypeStgpool = 4161,
};

std::string Text(ByteView d) { return std::string(d.begin(), d.end()); }

// Calls item(type, data) for each item of raw; stops at the first malformed
// item, or when item returns false (its data did not hold what it needs).
template <class F>
void WalkItems(ByteView raw, F&& item) {
  size_t at = 0;
  // `at` cannot pass raw.size(), because each length is checked before it is added, so the
  // unsigned subtraction does not wrap. One to three leftover bytes are ignored.
  while (raw.size() - at >= 4) {
    uint16_t len = GetBE<uint16_t>(&raw[at]);
    uint16_t type = GetBE<uint16_t>(&raw[at + 2]);
    // The length includes the four header bytes: 10 means 6 bytes of data, 4 an empty item. A
    // length below 4 would make the data size wrap around, and 0 would also keep the walk from
    // advancing.
    if (len < 4 || len > raw.size() - at) return;
    if (!item(type, raw.subspan(at + 4, len - 4))) return;
    at += len;
  }
}

std::string ClassText(const std::shared_ptr<MgmtClass>& c) { return c ? c->String() : "<nil>"; }

}  // namespace

void copyGroup::backupGroupFill(ByteView raw) {
  WalkItems(raw, [&](uint16_t type, ByteView d) {
    switch (type) {
      case copyGroupName: CopyGroupName = Text(d); break;
      case copyGroupID:
        // GetBE reads four bytes, so shorter data ends the walk; fields filled by earlier items
        // stay set.
        if (d.size() < 4) return false;
        CopyGroupID = GetBE<uint32_t>(d.data());
        break;
      case copyGroupDestName: CopyGroupDest = Text(d); break;
      case containerTypeStgpool:
        if (d.empty()) return false;
        ContainerStg = d[0] != 0;
        break;
      default: break;
    }
    return true;
  });
}

std::string copyGroup::String() const {
  return fmt::format("{{CopyGroupID:{} CopyGroupName:{} ContainerStg:{} CopyGroupDest:{}}}", CopyGroupID,
                     CopyGroupName, ContainerStg, CopyGroupDest);
}

void MgmtClass::mgmtClassFill(ByteView raw) {
  WalkItems(raw, [&](uint16_t type, ByteView d) {
    switch (type) {
      case managementClassName: Name = Text(d); break;
      case managementClassID:
        if (d.size() < 4) return false;
        ID = GetBE<uint32_t>(d.data());
        break;
      case backupCopyGroupEntry:
        // A fresh object per entry: if a class holds several, the last one replaces the earlier
        // ones entirely instead of mixing with them.
        CopyGroup = std::make_shared<copyGroup>();
        // A malformed item inside the copy group ends only that inner walk; the class's own items
        // go on.
        CopyGroup->backupGroupFill(d);
        break;
      default: break;
    }
    return true;
  });
}

std::string MgmtClass::String() const {
  return fmt::format("mgmtClass{{Name: {}, ID: {}, CopyGroup: {}}}\n", Name, ID,
                     CopyGroup ? "&" + CopyGroup->String() : std::string("<nil>"));
}

// The result depends on item order. A class entry is placed using the domain type and default
// class name read so far, so one that precedes the domainType item is treated as belonging to a
// non-object domain.
void Policy::DomainFill(ByteView raw) {
  WalkItems(raw, [&](uint16_t type, ByteView d) {
    switch (type) {
      case domainName: Domain = Text(d); break;
      case domainType:
        if (d.empty()) return false;
        DomainType = d[0];
        break;
      case defManagementClass: DefaultMgtClassName = Text(d); break;
      // The class is decoded before it is placed, because placement needs its name. In an object
      // domain the fixed names COLD and STANDARD decide; elsewhere only the default class is kept,
      // as the standard one. Classes matching neither are dropped.
      case managementClassEntry: {
        auto c = std::make_shared<MgmtClass>();
        c->mgmtClassFill(d);
        // Placement is judged by what is known when the class is read.
        if (DomainType == domainTypeObject) {
          if (c->Name == "COLD") ColdMgtClass = c;
          else if (c->Name == "STANDARD") StandardMgtClass = c;
        } else if (c->Name == DefaultMgtClassName) {
          StandardMgtClass = c;
        }
        break;
      }
      default: break;
    }
    return true;
  });
  // An id of 0 stands for "none", whether the class, its copy group or the id item is absent.
  // Standard 0 and cold 7 give 7; both 0 give 1.
  auto idOf = [](const std::shared_ptr<MgmtClass>& c) -> uint32_t {
    return c && c->CopyGroup ? c->CopyGroup->CopyGroupID : 0;
  };
  if (uint32_t id = idOf(StandardMgtClass)) CopyGroupID = id;
  else if (uint32_t cold = idOf(ColdMgtClass)) CopyGroupID = cold;
  else CopyGroupID = 1;
}

std::string Policy::String() const {
  return fmt::format("policy{{name: {}, default management class: {}\n\tStandard:{} Cold:{}\n}}", Domain,
                     DefaultMgtClassName, ClassText(StandardMgtClass), ClassText(ColdMgtClass));
}

Result<std::shared_ptr<MgmtClass>> StandardClassChecked(const Policy& policy, const std::string& storageClass,
                                                        const std::string& requestID) {
  const auto& c = policy.StandardMgtClass;
  // The last argument of InvalidDestination separates the two failures: true when there is no
  // destination at all, false when one is named but is not container storage.
  if (!c || !c->CopyGroup || c->CopyGroup->CopyGroupDest.empty())
    return Error::Make<InvalidDestination>(requestID, storageClass, true);
  if (!c->CopyGroup->ContainerStg) return Error::Make<InvalidDestination>(requestID, storageClass, false);
  return c;
}

Result<std::shared_ptr<MgmtClass>> ChooseMgmtClass(const Policy& policy, std::string& storageClass,
                                                   const std::string& requestID) {
  if (storageClass.empty()) storageClass = "STANDARD";
  if (storageClass == "STANDARD") return StandardClassChecked(policy, storageClass, requestID);
  // The names differ on the two sides: storage class "GLACIER" is served by the class the policy
  // calls "COLD". Unlike the standard class, it may point to a pool that is not container storage.
  // Comparison is case-sensitive.
  if (storageClass == "GLACIER") {
    const auto& c = policy.ColdMgtClass;
    if (!c || !c->CopyGroup || c->CopyGroup->CopyGroupDest.empty())
      return Error::Make<InvalidDestination>(requestID, storageClass, true);
    return c;
  }
  return Error::Make<InvalidDestination>(requestID, storageClass, true);
}

Result<Policy> QueryPolicy(Session& s, const Context& ctx) {
  VerbChannel& ch = s.channel();
  if (Error e = ch.writeVerb(ctx, NewBeginTxnVerb())) return e;
  auto q = NewPSQryVerb(s.client()->Node());
  if (!q) return q.error();
  if (Error e = ch.writeVerb(ctx, *q)) return e;
  auto resp = ch.readVerb(ctx);
  if (!resp) return resp.error();
  // The verb type is checked before the payload is decoded, since the item walk would accept
  // another verb's bytes without complaint.
  if (resp->VerbIDType() != VB_PSQryResp) return Error::Make<OutOfSequence>(s.GetSessID(), pctx::WhereAmI(), *resp);
  Policy p;
  p.DomainFill(resp->Payload);
  // The closing verb has to be read even though the policy is already complete; left unread, it
  // would be taken for the reply to the session's next request.
  auto end = ch.readVerb(ctx);
  if (!end) return end.error();
  if (end->VerbIDType() != VB_EndTxn) return Error::Make<OutOfSequence>(s.GetSessID(), pctx::WhereAmI(), *end);
  return p;
}

Result<PolicyAndClass> GetPolicyAndMgmtClass(Session& s, const Context& ctx) {
  // The lambda is called on the spot, so that its early returns all pass through the single exit
  // trace below.
  auto r = [&]() -> Result<PolicyAndClass> {
    auto p = QueryPolicy(s, ctx);
    if (!p) return p.error();
    auto c = StandardClassChecked(*p, "", getRequestID(ctx));
    if (!c) return c.error();
    // `c` holds its own reference to the class, so moving the policy out leaves it intact; both
    // members then share one MgmtClass.
    return PolicyAndClass{std::move(*p), *c};
  }();
  pctx::exit(ctx, pctx::TrAPISess, r ? logs::Fields{} : logs::Fields{logs::Err(r.error())});
  return r;
}

// Requires less than StandardClassChecked: the copy group must exist, but an empty destination or
// one outside container storage is returned as it is.
Result<std::string> GetTargetStgpool(Session& s, const Context& ctx) {
  pctx::entry(ctx, pctx::TrAPISess);
  auto r = [&]() -> Result<std::string> {
    auto p = QueryPolicy(s, ctx);
    if (!p) return p.error();
    const auto& c = p->StandardMgtClass;
    if (!c || !c->CopyGroup) return Error::Make<InvalidDestination>(getRequestID(ctx), "", true);
    return c->CopyGroup->CopyGroupDest;
  }();
  logs::Fields f{logs::String("poolName", r ? *r : "")};
  if (!r) f.push_back(logs::Err(r.error()));
  pctx::exit(ctx, pctx::TrAPISess, f);
  return r;
}

// A successful result is never 0, because DomainFill falls back to 1.
Result<uint32_t> GetCopyGroupID(Session& s, const Context& ctx) {
  auto p = QueryPolicy(s, ctx);
  if (!p) return p.error();
  return p->CopyGroupID;
}

}  // namespace jorv::api
