/*
 * Turns the object records into their other forms and back: object-info blob, JSON, log fields,
 * print text and metadata. objInfoWrapper::encode writes a packed header followed by
 * StrivelObjectInfo::JSON; parse skips the header and hands the rest to FromJSON, whose member
 * table calls getters such as GetTime, defined at the end. The log and print forms write their
 * times with ObjTime::RFC3339Nano, and GetTime reads time text with ObjTime::Parse, so those two
 * must stay in agreement. The functions share no state.
 */
#include "api/objects.h"

#include <cctype>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/json_members.h"
#include "api/session.h"
#include "common/logs/json_string.h"

namespace jorv::api {
namespace {

using jsonmembers::JsonOut;

// The sign is split off first so that division and remainder work on a positive number: -19800
// gives '-' and 19800, hence 19800 / 3600 = 5 and 330 % 60 = 30, printed as "-05:30".
std::string OffsetSuffix(int32_t off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int32_t a = off < 0 ? -off : off;
  // A zone with seconds in its offset prints them, as RFC 3339 allows none:
  // such zones do not occur for the agents' times.
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

std::string TimeText(const ObjTime& t) { return t.RFC3339Nano(); }

}  // namespace

ObjTime ObjTime::FromSys(std::chrono::system_clock::time_point tp, int32_t offsetSeconds) {
  return ObjTime{util::Time::FromSys(tp), offsetSeconds};
}

// Looks the offset up for t itself, so summer time counts when it was in force then. tm_gmtoff is
// in seconds east of UTC, the same sense as offsetSeconds.
ObjTime ObjTime::Local(util::Time t) {
  std::time_t tt = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return ObjTime{t, static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string ObjTime::RFC3339Nano() const {
  // The wall clock of the zone is the instant moved by the offset.
  util::Time wall = util::Time::FromUnix(utc.Unix() + offsetSeconds, utc.Nanosecond());
  std::string s = wall.FormatRFC3339Nano();
  // A closing Z would be untrue of the moved clock, so the zone's own suffix takes its place.
  // 06:07:08.12 UTC at offset 3600 becomes 07:07:08.12 and then gets "+01:00"; at offset 0 the Z
  // comes back from OffsetSuffix.
  if (!s.empty() && s.back() == 'Z') s.pop_back();
  return s + OffsetSuffix(offsetSeconds);
}

Result<ObjTime> ObjTime::Parse(std::string_view text) {
  auto t = util::Time::ParseRFC3339(text);
  if (!t.ok()) return t.error();
  ObjTime out{*t, 0};
  // ParseRFC3339 has accepted the text by now, so an ending other than Z is read as sign, hh,
  // colon, mm without another check. "-05:30" gives h = 5 and m = 30, so -(18000 + 1800) = -19800.
  if (!text.empty() && text.back() != 'Z' && text.back() != 'z' && text.size() >= 6) {
    std::string_view z = text.substr(text.size() - 6);
    int32_t h = (z[1] - '0') * 10 + (z[2] - '0');
    int32_t m = (z[4] - '0') * 10 + (z[5] - '0');
    out.offsetSeconds = (z[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
  }
  return out;
}

std::string Filespace::JSON() const {
  JsonOut j;
  j.str("Node", Node);
  j.str("Name", Name);
  j.u("ID", ID);
  j.u("PaType", PaType);
  j.i("SnapID", SnapID);
  j.u("FsInodeID", FsInodeID);
  return j.done();
}

// The members go out in this order, and the blob's bytes depend on it. A new field needs an entry
// here, in kMembers and in InfoText, or it is lost in one of the forms.
std::string StrivelObjectInfo::JSON() const {
  JsonOut j;
  j.u("Size", Size);
  j.str("ETag", ETag);
  j.b("IsMultipart", IsMultipart);
  j.b("IsCommitted", IsCommitted);
  j.str("StorageClass", StorageClass);
  j.time("CreationTime", CreationTime);
  j.time("ModificationTime", ModificationTime);
  j.time("Atime", Atime);
  j.i("SnapID", SnapID);
  j.u("ExistingObjID", ExistingObjID);
  j.u("ParentObjectID", ParentObjectID);
  j.u("ParentInodeID", ParentInodeID);
  j.u("ExtAttrSize", ExtAttrSize);
  j.u("Mode", Mode);
  return j.done();
}

Result<StrivelObjectInfo> StrivelObjectInfo::FromJSON(std::string_view json) {
  using namespace jsonmembers;
  using O = StrivelObjectInfo;
  static constexpr std::string_view w = "object info";
  static constexpr Member<O> kMembers[] = {
      {"Size", [](const auto& v, O& o) { return GetUnsigned(v, w, "Size", o.Size); }},
      {"ETag", [](const auto& v, O& o) { return GetString(v, w, "ETag", o.ETag); }},
      {"IsMultipart", [](const auto& v, O& o) { return GetBool(v, w, "IsMultipart", o.IsMultipart); }},
      {"IsCommitted", [](const auto& v, O& o) { return GetBool(v, w, "IsCommitted", o.IsCommitted); }},
      {"StorageClass", [](const auto& v, O& o) { return GetString(v, w, "StorageClass", o.StorageClass); }},
      {"CreationTime", [](const auto& v, O& o) { return GetTime(v, w, "CreationTime", o.CreationTime); }},
      {"ModificationTime",
       [](const auto& v, O& o) { return GetTime(v, w, "ModificationTime", o.ModificationTime); }},
      {"Atime", [](const auto& v, O& o) { return GetTime(v, w, "Atime", o.Atime); }},
      {"SnapID", [](const auto& v, O& o) { return GetSigned(v, w, "SnapID", o.SnapID); }},
      {"ExistingObjID", [](const auto& v, O& o) { return GetUnsigned(v, w, "ExistingObjID", o.ExistingObjID); }},
      {"ParentObjectID", [](const auto& v, O& o) { return GetUnsigned(v, w, "ParentObjectID", o.ParentObjectID); }},
      {"ParentInodeID", [](const auto& v, O& o) { return GetUnsigned(v, w, "ParentInodeID", o.ParentInodeID); }},
      {"ExtAttrSize", [](const auto& v, O& o) { return GetUnsigned(v, w, "ExtAttrSize", o.ExtAttrSize); }},
      {"Mode", [](const auto& v, O& o) { return GetUnsigned(v, w, "Mode", o.Mode); }},
  };
  // Starts from the defaults, so an absent or null member keeps its zero, and is given out only
  // when ReadMembers reports no error.
  O o;
  if (Error e = ReadMembers<O>(json, w, kMembers, o)) return e;
  return o;
}

// Splits the size over two 32-bit fields: 0x100000002 gives FileSizeHi 1 and FileSizeLo 2. The
// Size inside info is not touched, so the caller has to set it too if the two are to agree.
objInfoWrapper objInfoWrapper::ForSize(uint64_t size, api::StrivelObjectInfo info) {
  objInfoWrapper w;
  w.Header.FileSizeHi = static_cast<uint32_t>(size >> 32);
  w.Header.FileSizeLo = static_cast<uint32_t>(size);
  w.StrivelObjectInfo = std::move(info);
  return w;
}

std::string objInfoWrapper::encode() const {
  Bytes head;
  Pack(Header, head);
  std::string out(head.begin(), head.end());
  out += StrivelObjectInfo.JSON();
  return out;
}

Error objInfoWrapper::parse(std::string_view blob) {
  // This check has to come first: substr throws when its start lies past the end. A blob of
  // exactly 22 bytes passes it and then fails as empty JSON.
  if (blob.size() < objInfoHeaderSize) {
    *this = objInfoWrapper{};
    return errors::Errorf("object info of {} bytes is shorter than its {}-byte header", blob.size(),
                          objInfoHeaderSize);
  }
  auto info = api::StrivelObjectInfo::FromJSON(blob.substr(objInfoHeaderSize));
  if (!info.ok()) {
    *this = objInfoWrapper{};
    return info.error();
  }
  // Only the info is replaced; Header keeps what it held before the call, so it does not describe
  // the blob just read.
  StrivelObjectInfo = std::move(info).value();
  return {};
}

// Asks the server nothing: the state is set to active and not on tape, and the creation time
// serves as InsDate. ParentObjectID, ExtAttrSize and S3StorageClass are not carried over, so the
// info's fields for them stay at their defaults.
ObjectMetadata ObjectToObjectMetadata(const Object& o) {
  ObjectMetadata m;
  m.ObjectName = o.ObjectName;
  m.Filespace = o.Filespace;
  auto& i = m.StrivelObjectInfo;
  i.Size = o.Size;
  i.CreationTime = o.CreationTime;
  i.ModificationTime = o.ModificationTime;
  i.Atime = o.Atime;
  i.SnapID = o.SnapID;
  i.Mode = o.Mode;
  i.ExistingObjID = o.ObjectID;
  i.ParentInodeID = o.ParentInodeId;
  m.InsDate = o.CreationTime;
  m.ObjectID = o.ObjectID;
  m.GroupID = o.GroupID;
  m.InGroup = o.GroupID != 0 || o.GroupLeader;
  m.IsDir = o.ObjectType == ObjTypeDirectory;
  m.ObjectState = ObjStateActive;
  m.OnTape = false;
  return m;
}

namespace {

// A nested log form as a JSON object of its fields.
std::string NestedJSON(const logs::Fields& fields) {
  // The ordered form keeps the keys in the order of the fields; the plain json type would sort
  // them by name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& f : fields) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // JSON text is parsed again so that it nests as a value, not as a quoted string; the
          // false turns exceptions off for broken text. Values of a type not named here are left
          // out.
          if constexpr (std::is_same_v<V, logs::RawJSON>) {
            j[f.key] = nlohmann::ordered_json::parse(v.text, nullptr, false);
          } else if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t> ||
                               std::is_same_v<V, uint64_t> || std::is_same_v<V, std::string>) {
            j[f.key] = v;
          }
        },
        f.value);
  }
  // Names can hold bytes that are not UTF-8. With the default handler dump throws on them; replace
  // writes U+FFFD instead.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string InfoText(const StrivelObjectInfo& i) {
  return fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", i.Size, i.ETag, i.IsMultipart, i.IsCommitted,
                     i.StorageClass, TimeText(i.CreationTime), TimeText(i.ModificationTime), TimeText(i.Atime),
                     i.SnapID, i.ExistingObjID, i.ParentObjectID, i.ParentInodeID, i.ExtAttrSize, i.Mode);
}

}  // namespace

logs::Fields LogFields(const Session* s) {
  if (!s) return {};
  auto when = [](std::chrono::system_clock::time_point t) {
    return ObjTime::Local(util::Time::FromSys(t)).RFC3339Nano();
  };
  // The client may be absent: its fields are then logged empty, so the set of keys stays the same.
  // SessInfo is called once, so the fields taken from it come from one copy.
  const auto& c = s->client();
  const SessionInfo info = s->SessInfo();
  return {logs::String("node", c ? c->Node() : ""),
          logs::String("endpoint", c ? c->Endpoint() : ""),
          logs::String("id", info.sessID),
          logs::Int("srvSessNum", info.SrvSessNum),
          logs::Int("requests", info.numRequests),
          logs::String("requestId", info.lastRequestID),
          logs::String("CredentialCaptureTime", when(s->CredentialCaptureTime())),
          logs::String("clientCredentialUpdateTime", c ? when(c->CredentialUpdateTime()) : "")};
}

logs::Fields LogFields(const Filespace& fs) {
  return {logs::String("node", fs.Node), logs::String("fsName", fs.Name), logs::Uint("fsID", fs.ID)};
}

logs::Fields LogFields(const ObjectName& n) { return {logs::String("HL", n.HL), logs::String("LL", n.LL)}; }

logs::Fields LogFields(ObjectState s) { return {logs::Uint("objectState", s)}; }

logs::Fields LogFields(const StrivelObjectInfo* i) {
  if (!i) return {};
  return {logs::Uint("Size", i->Size), logs::String("ETag", i->ETag), logs::Bool("IsMultipart", i->IsMultipart),
          logs::Bool("IsCommitted", i->IsCommitted), logs::String("StorageClass", i->StorageClass)};
}

logs::Fields LogFields(const ObjectMetadata* m) {
  if (!m) return {};
  return {logs::JSON("ObjectName", NestedJSON(LogFields(m->ObjectName))),
          logs::JSON("FileSpace", NestedJSON(LogFields(m->Filespace))),
          logs::JSON("StrivelObjectInfo", NestedJSON(LogFields(&m->StrivelObjectInfo))),
          logs::String("InsDate", TimeText(m->InsDate)),
          logs::Uint("ObjectID", m->ObjectID),
          logs::Bool("IsDir", m->IsDir),
          logs::Bool("InGroup", m->InGroup),
          logs::JSON("ObjectState", NestedJSON(LogFields(m->ObjectState))),
          logs::Bool("OnTape", m->OnTape)};
}

logs::Fields LogFields(const Object& o) {
  return {logs::String("object", fmt::format("{} -- {}", o.ObjectName.HL, o.ObjectName.LL)),
          logs::String("storageclass", o.S3StorageClass),
          logs::String("range", fmt::format("{} for {} bytes", o.Range.Offset, o.Range.Length)),
          logs::String("size: ", fmt::format("{} bytes", o.Size))};
}

std::string Print(const StrivelObjectInfo* info) {
  if (!info) return "StrivelObjectInfo: nil\n";
  return fmt::format("StrivelObjectInfo: {}\n", InfoText(*info));
}

std::string Print(const ObjectMetadata* meta) { return Print(meta ? &meta->StrivelObjectInfo : nullptr); }

std::string Print(const Object* o) {
  if (!o) return "Object: nil\n";
  const auto& f = o->Filespace;
  std::string fs = fmt::format("{{{} {} {} {} {} {}}}", f.Node, f.Name, f.ID, f.PaType, f.SnapID, f.FsInodeID);
  // The casts make the enums print as numbers, so a file under BackupStrategy shows as "1 0" after
  // its name.
  std::string head = fmt::format("{{{} {}}} {} {} {} {{{} {}}} {} {} {} {} {} {}", o->ObjectName.HL, o->ObjectName.LL,
                                 static_cast<unsigned>(o->ObjectType), static_cast<unsigned>(o->Strategy), fs,
                                 o->Range.Offset, o->Range.Length, o->User, o->Size, o->ObjectID, o->ParentObjectID,
                                 o->GroupLeader, o->GroupID);
  std::string tail = fmt::format("{} {} {} {} {} {} {} {} {}", o->S3StorageClass, TimeText(o->CreationTime),
                                 TimeText(o->ModificationTime), TimeText(o->Atime), o->SnapID, o->InodeID,
                                 o->ParentInodeId, o->ExtAttrSize, o->Mode);
  return fmt::format("Object: {{{} {}}}\n", head, tail);
}

}  // namespace jorv::api

namespace jorv::api::jsonmembers {

// A null counts as absent in the four getters here: out keeps its value and no error is given.
Error GetSigned(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, int64_t& out) {
  if (v.is_null()) return {};
  // The JSON library keeps a parsed number without a minus sign as unsigned, and is_number_integer
  // is true for both kinds. So -1 is taken here and 5 by the branch below, which refuses
  // 9223372036854775808 as one above INT64_MAX. A fraction such as 1.5 reaches the error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return errors::Errorf("{}: {} must be a signed 64-bit number, not {}", what, name, v.dump());
}

Error GetBool(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return errors::Errorf("{}: {} must be true or false, not {}", what, name, v.dump());
  out = v.get<bool>();
  return {};
}

Error GetString(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errors::Errorf("{}: {} must be a text, not {}", what, name, v.dump());
  out = v.get<std::string>();
  return {};
}

Error GetTime(const nlohmann::ordered_json& v, std::string_view what, std::string_view name, ObjTime& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return errors::Errorf("{}: {} must be a time as text, not {}", what, name, v.dump());
  auto t = ObjTime::Parse(v.get<std::string>());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

bool FoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts: a byte above 127
    // may be negative as a char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace jorv::api::jsonmembers
