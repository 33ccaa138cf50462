// The stored JSON form of an Object: the fields of ObjectName, Filespace
// and Range lifted to the top level, the file space's SnapID and SnapMount
// left out (the object's own SnapID has the key).
#include <nlohmann/json.hpp>

#include "api/json_members.h"
#include "api/objects.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

std::string ObjectJSON(const api::Object& o) {
  api::jsonmembers::JsonOut j;
  j.str("HL", o.ObjectName.HL);
  j.str("LL", o.ObjectName.LL);
  j.u("ObjectType", o.ObjectType);
  j.u("Strategy", o.Strategy);
  j.str("Node", o.Filespace.Node);
  j.str("Name", o.Filespace.Name);
  j.u("ID", o.Filespace.ID);
  j.u("PaType", o.Filespace.PaType);
  j.u("FsInodeID", o.Filespace.FsInodeID);
  j.u("Offset", o.Range.Offset);
  j.u("Length", o.Range.Length);
  j.str("User", o.User);
  j.u("Size", o.Size);
  j.u("ObjectID", o.ObjectID);
  j.u("ParentObjectID", o.ParentObjectID);
  j.b("GroupLeader", o.GroupLeader);
  j.u("GroupID", o.GroupID);
  j.str("S3StorageClass", o.S3StorageClass);
  j.time("CreationTime", o.CreationTime);
  j.time("ModificationTime", o.ModificationTime);
  j.time("Atime", o.Atime);
  j.i("SnapID", o.SnapID);
  j.u("InodeID", o.InodeID);
  j.u("ParentInodeId", o.ParentInodeId);
  j.u("ExtAttrSize", o.ExtAttrSize);
  j.u("Mode", o.Mode);
  return j.done();
}

Result<api::Object> ObjectFromJSON(std::string_view json) {
  using namespace api::jsonmembers;
  using O = api::Object;
  static constexpr std::string_view w = "object";
  // The two enumerations are read through their underlying width.
  static constexpr auto enum8 = [](const nlohmann::ordered_json& v, std::string_view name, auto& field) {
    uint8_t n = field;
    Error e = GetUnsigned(v, w, name, n);
    field = static_cast<std::remove_reference_t<decltype(field)>>(n);
    return e;
  };
  static constexpr Member<O> kMembers[] = {
      {"HL", [](const auto& v, O& o) { return GetString(v, w, "HL", o.ObjectName.HL); }},
      {"LL", [](const auto& v, O& o) { return GetString(v, w, "LL", o.ObjectName.LL); }},
      {"ObjectType", [](const auto& v, O& o) { return enum8(v, "ObjectType", o.ObjectType); }},
      {"Strategy", [](const auto& v, O& o) { return enum8(v, "Strategy", o.Strategy); }},
      {"Node", [](const auto& v, O& o) { return GetString(v, w, "Node", o.Filespace.Node); }},
      {"Name", [](const auto& v, O& o) { return GetString(v, w, "Name", o.Filespace.Name); }},
      {"ID", [](const auto& v, O& o) { return GetUnsigned(v, w, "ID", o.Filespace.ID); }},
      {"PaType", [](const auto& v, O& o) { return GetUnsigned(v, w, "PaType", o.Filespace.PaType); }},
      {"FsInodeID", [](const auto& v, O& o) { return GetUnsigned(v, w, "FsInodeID", o.Filespace.FsInodeID); }},
      {"Offset", [](const auto& v, O& o) { return GetUnsigned(v, w, "Offset", o.Range.Offset); }},
      {"Length", [](const auto& v, O& o) { return GetUnsigned(v, w, "Length", o.Range.Length); }},
      {"User", [](const auto& v, O& o) { return GetString(v, w, "User", o.User); }},
      {"Size", [](const auto& v, O& o) { return GetUnsigned(v, w, "Size", o.Size); }},
      {"ObjectID", [](const auto& v, O& o) { return GetUnsigned(v, w, "ObjectID", o.ObjectID); }},
      {"ParentObjectID", [](const auto& v, O& o) { return GetUnsigned(v, w, "ParentObjectID", o.ParentObjectID); }},
      {"GroupLeader", [](const auto& v, O& o) { return GetBool(v, w, "GroupLeader", o.GroupLeader); }},
      {"GroupID", [](const auto& v, O& o) { return GetUnsigned(v, w, "GroupID", o.GroupID); }},
      {"S3StorageClass", [](const auto& v, O& o) { return GetString(v, w, "S3StorageClass", o.S3StorageClass); }},
      {"CreationTime", [](const auto& v, O& o) { return GetTime(v, w, "CreationTime", o.CreationTime); }},
      {"ModificationTime",
       [](const auto& v, O& o) { return GetTime(v, w, "ModificationTime", o.ModificationTime); }},
      {"Atime", [](const auto& v, O& o) { return GetTime(v, w, "Atime", o.Atime); }},
      {"SnapID", [](const auto& v, O& o) { return GetSigned(v, w, "SnapID", o.SnapID); }},
      {"InodeID", [](const auto& v, O& o) { return GetUnsigned(v, w, "InodeID", o.InodeID); }},
      {"ParentInodeId", [](const auto& v, O& o) { return GetUnsigned(v, w, "ParentInodeId", o.ParentInodeId); }},
      {"ExtAttrSize", [](const auto& v, O& o) { return GetUnsigned(v, w, "ExtAttrSize", o.ExtAttrSize); }},
      {"Mode", [](const auto& v, O& o) { return GetUnsigned(v, w, "Mode", o.Mode); }},
  };
  O o;
  o.ObjectType = static_cast<api::ObjectType>(0);  // absent members read as zero
  if (Error e = ReadMembers<O>(json, w, kMembers, o)) return e;
  return o;
}

}  // namespace jorv::mountagent::jorv
