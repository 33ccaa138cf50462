// The stand-in's server side of the policy query, file spaces, object and
// megablock ingest with their data streams, agent-protocol object metadata,
// object queries and deletion, over the object store (object_store.h).
//
// Update verbs stage their changes in the session's transaction; ids are
// handed out when the insert is staged. The end of every data stream is
// checked against digests recomputed here from the chunks the stream named:
// a mismatch makes the transaction fail at commit (AbortSystemError), so a
// client that computes a wrong digest cannot store anything.
#include <chrono>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/proto_errors.h"
#include "api/query_verbs.h"
#include "api/txn_verbs.h"
#include "api/verb_build.h"
#include "common/logs/logs.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/object_verbs.h"
#include "platform/storage-server/state.h"
#include "platform/storage-server/transaction.h"
#include "platform/storage-server/txn_helpers.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

constexpr uint16_t kNoMatch = api::AbortNoMatch;
constexpr uint16_t kSystemError = api::AbortSystemError;

// ---- helpers ----

const std::string& NodeOf(Conversation& c) { return c.session().signOnID; }

Error NeedTxn(Conversation& c, const VerbWrapper& v) {
  if (!c.session().txn) return errors::Errorf("{} outside a transaction", v.VerbName());
  return {};
}

Error Stage(Conversation& c, std::string desc, std::function<uint16_t(const State&)> check,
            std::function<void(State&)> apply) {
  c.session().txn->Stage(MakeChange(std::move(desc), std::move(check), std::move(apply)));
  return {};
}
// A change that can never apply: the transaction fails at commit.
Error StageRefusal(Conversation& c, std::string why, uint16_t reason) {
  logs::LogWarning("stand-in: refusing transaction", {logs::String("why", why)});
  return Stage(c, std::move(why), [reason](const State&) { return reason; }, [](State&) {});
}

Result<std::string> Text(const VerbWrapper& v, const api::NfVchar& ref) {
  auto b = ref.GetBytes(v.Payload);
  if (!b) return b.error();
  return std::string(b->begin(), b->end());
}

// The digests the server expects at the end of a stream.
std::string Sha1OfEntries(const std::vector<StoredChunk>& chunks) {
  std::string data;
  for (const auto& ch : chunks) {
    data += ch.sha1;
    for (int sh = 56; sh >= 0; sh -= 8) data += static_cast<char>((ch.size >> sh) & 0xFF);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string XxhOfDigests(const std::vector<StoredChunk>& chunks) {
  std::string data;
  for (const auto& ch : chunks) data += ch.sha1;
  uint64_t h = XXH64(data.data(), data.size(), 0);
  std::string out;
  for (int sh = 56; sh >= 0; sh -= 8) out += static_cast<char>((h >> sh) & 0xFF);
  return out;
}

Result<VerbWrapper> QueryAnswer(const StoredObject& o) {
  api::BackQryRespEnhanced3Verb r;
  api::VarPart var;
  r.FSID = o.fsId;
  r.ObjectType = o.objType;
  r.HL = var.Add(o.hl);
  r.LL = var.Add(o.ll);
  r.CopyGroup = o.copyGroupId;
  r.MgmtClass = o.mgmtClassId;
  r.Owner = var.Add(o.owner);
  r.VersIDHi = static_cast<uint32_t>(o.id >> 32);
  r.VersIDLo = static_cast<uint32_t>(o.id);
  r.ObjectState = o.state;
  r.InsDate = api::NfDate::FromTime(std::chrono::system_clock::time_point(std::chrono::seconds(o.insDate)), false);
  r.ObjInfo = var.Add(o.objInfo);
  r.GroupType = o.groupType;
  r.GroupObjIDHI = static_cast<uint32_t>(o.groupId >> 32);
  r.GroupObjIDLO = static_cast<uint32_t>(o.groupId);
  r.IsGroupLeader = o.groupLeader ? 1 : 0;
  r.OnTape = api::onTapeFalse;
  return api::FinishVerb(api::VB_BackQryRespEnhanced3, r, var);
}

// ---- policy ----

Error HandlePSQry(Conversation& c, const VerbWrapper& v, const api::PSQryVerb&) {
  if (Error e = NeedTxn(c, v)) return e;
  std::string items = c.state().Read([](const State& s) { return s.policy.Items(); });
  api::PSQryRespVerb r;
  r.PSData = {0, static_cast<uint16_t>(items.size())};
  if (Error e = ReplyVerb(c, api::VB_PSQryResp, r, api::Bytes(items.begin(), items.end()))) return e;
  return EndQueryTransaction(c, 0);
}

// ---- file spaces ----

Error HandleFSQry(Conversation& c, const VerbWrapper& v, const api::FSQryEnhancedVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto pattern = Text(v, rec.FSName);
  if (!pattern) return pattern.error();
  auto found = c.state().Read([&](const State& s) {
    std::vector<StoredFilespace> out;
    for (const auto* fs : s.objects.MatchFilespaces(NodeOf(c), *pattern)) out.push_back(*fs);
    return out;
  });
  for (const auto& fs : found) {
    api::FSQryRespEnhanced2Verb r;
    api::VarPart var;
    r.Version = 1;
    r.DataOffset = api::DataOffsetOf<api::FSQryRespEnhanced2Verb>(api::VB_FSQryRespEnhanced2);
    r.FSName = var.Add(fs.name);
    r.FSID = fs.id;
    r.FSType = var.Add(fs.type);
    r.FSInfo = var.Add(fs.info);
    r.DirDelimiter = fs.dirDelimiter;
    auto a = api::FinishVerb(api::VB_FSQryRespEnhanced2, r, var);
    if (!a) return a.error();
    if (Error e = c.Reply(*a)) return e;
  }
  return EndQueryTransaction(c, found.empty() ? kNoMatch : 0);
}

Error HandleFSAdd(Conversation& c, const VerbWrapper& v, const api::FSAddVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto name = Text(v, rec.FSName);
  auto type = Text(v, rec.FSType);
  auto info = Text(v, rec.FSInfo);
  if (!name || !type || !info) return errors::New("VB_FSAdd with an item beyond its payload");
  StoredFilespace fs{0, NodeOf(c), *name, *type, *info, rec.DirDelimiter, 0};
  return Stage(
      c, "add file space " + fs.name,
      [fs](const State& s) -> uint16_t {
        return s.objects.FindFilespace(fs.node, fs.name) ? uint16_t(api::AbortFSAlreadyDefined) : 0;
      },
      [fs](State& s) { s.objects.AddFilespace(fs); });
}

Error HandleFSDel(Conversation& c, const VerbWrapper& v, const api::FSDelVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  const uint32_t id = rec.FSID;
  const std::string node = NodeOf(c);
  return Stage(
      c, fmt::format("delete file space {}", id),
      [id, node](const State& s) -> uint16_t {
        const auto* fs = s.objects.FindFilespace(id);
        return fs && fs->node == node ? 0 : uint16_t(api::AbortFSNotDefined);
      },
      [id](State& s) { s.objects.RemoveFilespace(id); });
}

Error HandlePaFsQry(Conversation& c, const VerbWrapper& v, const api::PaFsQryVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto fs = c.state().Read([&](const State& s) -> std::optional<StoredFilespace> {
    const auto* f = s.objects.FindFilespace(rec.FsId);
    if (!f || f->node != NodeOf(c)) return std::nullopt;
    return *f;
  });
  if (!fs) return EndQueryTransaction(c, kNoMatch);
  api::PaFsQryRespVerb r;
  r.PaType = fs->paType;
  if (Error e = ReplyVerb(c, api::VB_PaFsQryResp, r)) return e;
  return EndQueryTransaction(c, 0);
}

Error HandlePaFsUpd(Conversation& c, const VerbWrapper& v, const api::PaFsUpdVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  const uint32_t id = rec.FsId;
  const uint16_t type = rec.PaType;
  const std::string node = NodeOf(c);
  return Stage(
      c, fmt::format("set agent-protocol type {} of file space {}", type, id),
      [id, node](const State& s) -> uint16_t {
        const auto* fs = s.objects.FindFilespace(id);
        return fs && fs->node == node ? 0 : uint16_t(api::AbortFSNotDefined);
      },
      [id, type](State& s) { s.objects.ChangeFilespace(id, [&](StoredFilespace& fs) { fs.paType = type; }); });
}

Error HandleInodeHwm(Conversation& c, const VerbWrapper& v) {
  if (Error e = NeedTxn(c, v)) return e;
  uint64_t hwm = c.state().Read([&](const State& s) -> uint64_t {
    auto it = s.objects.inodeHwm.find(NodeOf(c));
    return it == s.objects.inodeHwm.end() ? 0 : it->second;
  });
  api::QryINodeRespVerb r;
  r.InodeID = hwm;
  if (Error e = ReplyVerb(c, api::VB_QryInodeResp, r)) return e;
  return EndQueryTransaction(c, 0);
}

Error HandleStgpoolStats(Conversation& c, const VerbWrapper& v, const api::PaQryStgpoolStatsVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto p = c.state().Read([&](const State& s) {
    auto it = s.policy.pools.find(rec.PoolId);
    return it == s.policy.pools.end() ? PoolStatsConfig{} : it->second;
  });
  api::PaQryStgpoolStatsRespVerb r{1, p.numFiles, p.capacity, p.occupancy, p.free, p.access, p.compress};
  if (Error e = ReplyVerb(c, api::VB_PaQryStgpoolStatsResp, r)) return e;
  return EndQueryTransaction(c, 0);
}

// ---- ingest ----

// Answers an insert with its new object id (an injected result replaces it).
Error ReplyNewID(Conversation& c, uint64_t id) {
  api::BackInsObjIdRespVerb r;
  r.ObjId = static_cast<int64_t>(id);
  if (c.fault() && c.fault()->result) r.ObjId = *c.fault()->result;
  return ReplyVerb(c, api::VB_BackInsObjIdResp, r);
}

Error BeginStream(Conversation& c, uint64_t id) {
  c.session().stream.emplace().objId = id;
  return {};
}

Error HandleBackIns(Conversation& c, const VerbWrapper& v, const api::BackInsNormEnhancedVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto fsName = Text(v, rec.FSName), hl = Text(v, rec.HL), ll = Text(v, rec.LL), cg = Text(v, rec.CopyGroupName),
       mc = Text(v, rec.MgmtClassName), owner = Text(v, rec.Owner), info = Text(v, rec.ObjInfo),
       domain = Text(v, rec.DomainName);
  for (auto* r : {&fsName, &hl, &ll, &cg, &mc, &owner, &info, &domain})
    if (!*r) return r->error();
  StoredObject o;
  o.node = NodeOf(c);
  o.hl = *hl, o.ll = *ll, o.owner = *owner, o.objInfo = *info, o.mgmtClass = *mc;
  o.objType = rec.ObjType;
  o.size = (uint64_t(rec.SizeEstimateHi) << 32) | rec.SizeEstimateLo;
  // The object info names the parent, as listings by parent need it.
  if (api::objInfoWrapper w; !w.parse(o.objInfo)) {
    o.parentObjId = w.StrivelObjectInfo.ParentObjectID;
    o.parentInodeId = w.StrivelObjectInfo.ParentInodeID;
    o.snapId = w.StrivelObjectInfo.SnapID;
  }
  o.insDate = UnixNow();
  o.id = c.state().Write([](State& s) { return s.objects.NextObjectID(); });
  const std::string node = o.node, fsn = *fsName, cgName = *cg, dom = *domain;
  if (Error e = Stage(
          c, fmt::format("insert object {} {}{}", o.id, o.hl, o.ll),
          [node, fsn, cgName, dom, o](const State& s) -> uint16_t {
            if (!s.objects.FindFilespace(node, fsn)) return api::AbortFSNotDefined;
            const auto* cls = s.policy.ClassByName(o.mgmtClass);
            if (dom != s.policy.domain || !cls || !cls->copyGroup || cls->copyGroup->name != cgName)
              return kSystemError;
            return 0;
          },
          [node, fsn, o](State& s) mutable {
            o.fsId = s.objects.FindFilespace(node, fsn)->id;
            const auto* cls = s.policy.ClassByName(o.mgmtClass);
            o.mgmtClassId = cls->id;
            o.copyGroupId = cls->copyGroup->id;
            s.objects.PutObject(std::move(o));
          }))
    return e;
  if (Error e = BeginStream(c, o.id)) return e;
  return ReplyNewID(c, o.id);
}

Error HandleMbIns(Conversation& c, const VerbWrapper& v, const api::PaMbInsVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  StoredObject o;
  o.node = NodeOf(c);
  o.megablock = true;
  o.fsId = rec.FsId;
  o.mbSeq = rec.MbSeq;
  o.mgmtClassId = rec.McId;
  o.copyGroupId = rec.CgId;
  o.size = rec.EstSize;
  o.insDate = UnixNow();
  o.id = c.state().Write([](State& s) { return s.objects.NextObjectID(); });
  if (Error e = Stage(
          c, fmt::format("insert megablock {} (sequence {}) in file space {}", o.id, o.mbSeq, o.fsId),
          [o](const State& s) -> uint16_t {
            const auto* fs = s.objects.FindFilespace(o.fsId);
            if (!fs || fs->node != o.node) return api::AbortFSNotDefined;
            // The megablock names its class and that class's own copy group.
            const auto* cls = s.policy.ClassByID(o.mgmtClassId);
            if (!cls || !cls->copyGroup || cls->copyGroup->id != o.copyGroupId) return kSystemError;
            return 0;
          },
          [o](State& s) mutable {
            o.mgmtClass = s.policy.ClassByID(o.mgmtClassId)->name;
            s.objects.PutObject(std::move(o));
          }))
    return e;
  if (Error e = BeginStream(c, o.id)) return e;
  return ReplyNewID(c, o.id);
}

Error HandleStreamMarker(Conversation& c, const VerbWrapper& v, const api::StreamMarkerVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto& st = c.session().stream;
  if (!st) return StageRefusal(c, "stream marker without an inserted object", kSystemError);
  st->open = rec.MarkerType == api::FiledataStreamMarker;
  st->chunks.clear();
  return {};
}

Error HandleNonDedup(Conversation& c, const VerbWrapper& v, const api::DistNonDedupChunkVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto& st = c.session().stream;
  if (!st || !st->open) return StageRefusal(c, "metadata chunk outside a data stream", kSystemError);
  st->metaDigestType = rec.DigestType;
  return {};
}

Error HandleDedup(Conversation& c, const VerbWrapper& v, const api::DistDedupChunkVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto sha = Text(v, rec.SHAvalue);
  if (!sha) return sha.error();
  auto& st = c.session().stream;
  if (!st || !st->open || sha->size() != 20)
    return StageRefusal(c, "dedup chunk outside a data stream or without a SHA-1", kSystemError);
  st->chunks.push_back({*sha, rec.ChunkLength});
  return {};
}

Error HandleEndStream(Conversation& c, const VerbWrapper& v, const api::EndDataStreamVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto got = Text(v, rec.MD5Value);
  if (!got) return got.error();
  std::optional<DataStream> ended = std::move(c.session().stream);
  c.session().stream.reset();
  if (!ended || !ended->open) return StageRefusal(c, "end of a data stream that never began", kSystemError);
  const DataStream& st = *ended;
  std::string want;
  switch (rec.MD5Type) {
    case api::CryptoNoDigestType: want = *got; break;
    case api::CryptoSHA1DigestType: want = Sha1OfEntries(st.chunks); break;
    case api::InlineXxHashDigestType: want = XxhOfDigests(st.chunks); break;
    default: return StageRefusal(c, fmt::format("data stream digest type {} not served", rec.MD5Type), kSystemError);
  }
  if (*got != want)
    return StageRefusal(c, fmt::format("data stream digest of object {} does not match its chunks", st.objId),
                        kSystemError);
  const bool metaConsistent = st.chunks.empty() ? st.metaDigestType == api::CryptoNoDigestType
                                                : st.metaDigestType == api::InlineXxHashDigestType;
  if (!metaConsistent && st.metaDigestType != 0)
    return StageRefusal(c, fmt::format("metadata chunk of object {} names digest type {}", st.objId,
                                       st.metaDigestType),
                        kSystemError);
  const uint64_t id = st.objId;
  auto chunks = st.chunks;
  return Stage(
      c, fmt::format("data stream of object {}: {} chunks", id, chunks.size()),
      [id](const State& s) -> uint16_t { return s.objects.FindObject(id) ? 0 : kNoMatch; },
      [id, chunks](State& s) { s.objects.FindObject(id)->chunks = chunks; });
}

// ---- object metadata ----

Error HandleMbUpdate(Conversation& c, const VerbWrapper& v, const api::ObjMbUpdateVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  const api::ObjMbUpdateVerb r = rec;
  return Stage(
      c, fmt::format("megablock {} of object {} is {}", r.Seq, r.ObjId, r.MbId),
      [r](const State& s) -> uint16_t {
        const auto* o = s.objects.FindObject(r.ObjId);
        const auto* mb = s.objects.FindObject(r.MbId);
        if (!o || o->fsId != r.FsId || !mb || !mb->megablock) return kNoMatch;
        return 0;
      },
      [r](State& s) { s.objects.FindObject(r.ObjId)->megablocks[r.Seq] = r.MbId; });
}

Error HandleMbQuery(Conversation& c, const VerbWrapper& v, const api::ObjMbQueryVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto mbs = c.state().Read([&](const State& s) -> std::optional<std::map<int32_t, uint64_t>> {
    const auto* o = s.objects.FindObject(rec.ObjId);
    if (!o || o->fsId != rec.FsId) return std::nullopt;
    return o->megablocks;
  });
  if (!mbs) return EndQueryTransaction(c, kNoMatch);
  for (auto [seq, id] : *mbs)
    if (Error e = ReplyVerb(c, api::VB_MBQueryResp, api::ObjMbQueryRespVerb{seq, id})) return e;
  return EndQueryTransaction(c, 0);
}

Error HandleUpdObjById(Conversation& c, const VerbWrapper& v, const api::BackUpdObjById& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto info = Text(v, rec.Objinfo);
  if (!info) return info.error();
  const uint32_t fsId = rec.FsId;
  const uint64_t id = rec.ObjId, size = rec.ObjSize;
  const int32_t maxSeq = rec.MaxMbSeq;
  const std::string blob = *info;
  return Stage(
      c, fmt::format("update object info of {}", id),
      [=](const State& s) -> uint16_t {
        const auto* o = s.objects.FindObject(id);
        return o && o->fsId == fsId ? 0 : kNoMatch;
      },
      [=](State& s) {
        auto* o = s.objects.FindObject(id);
        o->objInfo = blob;
        o->size = size;
        o->maxMbSeq = maxSeq;
        // A shrunk file lets go of its data megablocks past the new end;
        // the attribute megablocks (negative numbers) are not data.
        std::erase_if(o->megablocks, [maxSeq](const auto& m) { return m.first >= 0 && m.first > maxSeq; });
      });
}

Error HandlePaObjDel(Conversation& c, const VerbWrapper& v, const api::PaObjDelVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  const uint32_t fsId = rec.FsId;
  const uint64_t id = rec.InodeId;  // the agents name the object by its id
  return Stage(
      c, fmt::format("delete object {}", id),
      [=](const State& s) -> uint16_t {
        const auto* o = s.objects.FindObject(id);
        return o && o->fsId == fsId && !o->megablock ? 0 : kNoMatch;
      },
      [=](State& s) { s.objects.RemoveObject(id); });
}

Error HandleUpdPrepare(Conversation& c, const VerbWrapper& v, const api::PaObjUpdPrepareVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  bool exists = c.state().Read([&](const State& s) {
    const auto* o = s.objects.FindObject(rec.ObjId);
    return o && o->fsId == rec.FsId;
  });
  return ReplyNewID(c, exists ? rec.ObjId : ~uint64_t{0});
}

Error HandleRefCount(Conversation& c, const VerbWrapper& v, const api::PaGetObjRefCount& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto count = c.state().Read([&](const State& s) -> std::optional<int32_t> {
    const auto* o = s.objects.FindObject(rec.ObjId);
    if (!o || o->fsId != rec.FsId) return std::nullopt;
    if (o->refCount) return *o->refCount;
    if (!o->megablock) return 1;
    return s.objects.MegablockReferences(rec.ObjId);
  });
  if (!count) return EndQueryTransaction(c, kNoMatch);
  if (Error e = ReplyVerb(c, api::VB_PaObjRefCountResp, api::PaObjRefCountRespVerb{*count})) return e;
  return EndQueryTransaction(c, 0);
}

Error HandleRename(Conversation& c, const VerbWrapper& v, const api::PaRenameVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto hl = Text(v, rec.NewHL), ll = Text(v, rec.NewLL);
  if (!hl || !ll) return errors::New("VB_PaRename with an item beyond its payload");
  const uint32_t fsId = rec.FsId;
  const uint64_t id = rec.ObjID, parent = rec.ParentObjID;
  const std::string newHl = *hl, newLl = *ll;
  return Stage(
      c, fmt::format("rename object {} to {} {}", id, newHl, newLl),
      [=](const State& s) -> uint16_t {
        const auto* o = s.objects.FindObject(id);
        if (!o || o->fsId != fsId || o->megablock) return kNoMatch;
        // A name still held by another object is not silently doubled.
        for (const auto* other : s.objects.MatchObjects(fsId, newHl, newLl, kStateActive))
          if (other->id != id) return kSystemError;
        return 0;
      },
      [=](State& s) {
        auto* o = s.objects.FindObject(id);
        o->hl = newHl;
        o->ll = newLl;
        o->parentObjId = parent;
      });
}

Error HandleBackDel(Conversation& c, const VerbWrapper& v, const api::backDelVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto hl = Text(v, rec.hl), ll = Text(v, rec.ll);
  if (!hl || !ll) return errors::New("VB_BackDel with an item beyond its payload");
  const uint32_t fsId = rec.fsID;
  const std::string h = *hl, l = *ll, node = NodeOf(c);
  return Stage(
      c, fmt::format("delete {} {} in file space {}", h, l, fsId),
      [=](const State& s) -> uint16_t {
        const auto* fs = s.objects.FindFilespace(fsId);
        if (!fs || fs->node != node) return api::AbortFSNotDefined;
        return 0;
      },
      [=](State& s) {
        // Exact names: a name is never a pattern here.
        for (auto* o : s.objects.ActiveByName(fsId, h, l)) s.objects.RemoveObject(o->id);
      });
}

// ---- queries ----

Error HandleQryObjId(Conversation& c, const VerbWrapper& v, const api::PaObjQryObjIdVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto o = c.state().Read([&](const State& s) -> std::optional<StoredObject> {
    const auto* x = s.objects.FindObject(rec.objId);
    const auto* fs = s.objects.FindFilespace(rec.FsId);
    if (!x || !fs || fs->node != NodeOf(c) || x->fsId != rec.FsId || x->snapId != rec.SnapId || x->megablock)
      return std::nullopt;
    return *x;
  });
  if (o) {
    auto a = QueryAnswer(*o);
    if (!a) return a.error();
    if (Error e = c.Reply(*a)) return e;
  }
  return EndQueryTransaction(c, 0);
}

Error HandleBackQry(Conversation& c, const VerbWrapper& v, const api::BackQryVerb& rec) {
  if (Error e = NeedTxn(c, v)) return e;
  auto hl = Text(v, rec.HL), ll = Text(v, rec.LL);
  if (!hl || !ll) return errors::New("VB_BackQry with an item beyond its payload");
  auto found = c.state().Read([&](const State& s) {
    std::vector<StoredObject> out;
    const auto* fs = s.objects.FindFilespace(rec.FSID);
    if (!fs || fs->node != NodeOf(c)) return out;
    for (const auto* o : s.objects.MatchObjects(rec.FSID, *hl, *ll, rec.ObjState)) out.push_back(*o);
    return out;
  });
  for (const auto& o : found) {
    auto a = QueryAnswer(o);
    if (!a) return a.error();
    if (Error e = c.Reply(*a)) return e;
  }
  return EndQueryTransaction(c, found.empty() ? kNoMatch : 0);
}

}  // namespace

void RegisterObjectVerbs(HandlerRegistry& r) {
  using namespace api;
  r.Add<PSQryVerb>(VB_PSQry, Phase::SignedOn, HandlePSQry);
  r.Add<FSQryEnhancedVerb>(VB_FSQryEnhanced, Phase::SignedOn, HandleFSQry);
  r.Add<FSAddVerb>(VB_FSAdd, Phase::SignedOn, HandleFSAdd);
  r.Add<FSDelVerb>(VB_FSDel, Phase::SignedOn, HandleFSDel);
  r.Add<PaFsQryVerb>(VB_PaFsQry, Phase::SignedOn, HandlePaFsQry);
  r.Add<PaFsUpdVerb>(VB_PaFsUpd, Phase::SignedOn, HandlePaFsUpd);
  r.AddBare(VB_NodeQueryInodeHwm, Phase::SignedOn, HandleInodeHwm);
  r.Add<PaQryStgpoolStatsVerb>(VB_PaQryStgpoolStats, Phase::SignedOn, HandleStgpoolStats);
  r.Add<BackInsNormEnhancedVerb>(VB_BackInsNormEnhanced, Phase::SignedOn, HandleBackIns);
  r.Add<PaMbInsVerb>(VB_PaMbIns, Phase::SignedOn, HandleMbIns);
  r.Add<StreamMarkerVerb>(VB_StreamMarker, Phase::SignedOn, HandleStreamMarker);
  r.Add<DistNonDedupChunkVerb>(VB_DistNonDedupChunk, Phase::SignedOn, HandleNonDedup);
  r.Add<DistDedupChunkVerb>(VB_DistDedupChunk, Phase::SignedOn, HandleDedup);
  r.Add<EndDataStreamVerb>(VB_EndDataStream, Phase::SignedOn, HandleEndStream);
  r.Add<ObjMbUpdateVerb>(VB_MBUpdateIdent, Phase::SignedOn, HandleMbUpdate);
  r.Add<ObjMbQueryVerb>(VB_MBQueryIdent, Phase::SignedOn, HandleMbQuery);
  r.Add<BackUpdObjById>(VB_BackUpdObjById, Phase::SignedOn, HandleUpdObjById);
  r.Add<PaObjDelVerb>(VB_PaObjDel, Phase::SignedOn, HandlePaObjDel);
  r.Add<PaObjUpdPrepareVerb>(VB_PaObjUpdPrepare, Phase::SignedOn, HandleUpdPrepare);
  r.Add<PaGetObjRefCount>(VB_PaGetObjRefCount, Phase::SignedOn, HandleRefCount);
  r.Add<PaRenameVerb>(VB_PaRename, Phase::SignedOn, HandleRename);
  r.Add<backDelVerb>(VB_BackDel, Phase::SignedOn, HandleBackDel);
  r.Add<PaObjQryObjIdVerb>(VB_PaObjQryObjId, Phase::SignedOn, HandleQryObjId);
  r.Add<BackQryVerb>(VB_BackQry, Phase::SignedOn, HandleBackQry);
}

}  // namespace jorv::platform::storageserver

namespace jorv::platform::storageserver {
Result<api::VerbWrapper> ObjectQueryReply(const StoredObject& o) { return QueryAnswer(o); }
}  // namespace jorv::platform::storageserver
