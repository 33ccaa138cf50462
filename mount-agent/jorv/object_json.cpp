#include "mount-agent/jorv/object_json.h"

#include <nlohmann/json.hpp>

namespace jorv::mountagent::jorv {

namespace {
using Json = nlohmann::ordered_json;

// Reads key into v when present; a value of the wrong kind is an error.
template <class T>
Error get(const Json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return errors::Errorf("object info: {} must be a boolean", key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return errors::Errorf("object info: {} must be a string", key);
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return errors::Errorf("object info: {} must be a non-negative integer", key);
    if (it->template get<uint64_t>() > std::numeric_limits<T>::max())
      return errors::Errorf("object info: {} is out of range", key);
  } else {
    if (!it->is_number_integer()) return errors::Errorf("object info: {} must be an integer", key);
  }
  v = it->template get<T>();
  return {};
}

Error getTime(const Json& j, const char* key, api::ObjTime& t) {
  std::string text;
  if (Error e = get(j, key, text)) return e;
  if (text.empty()) return {};
  Result<api::ObjTime> r = api::ObjTime::Parse(text);
  if (!r.ok()) return errors::Wrap(r.error(), std::string("object info: ") + key);
  t = *r;
  return {};
}
}  // namespace

std::string objectRowJSON(const api::Object& o) {
  Json j = {{"HL", o.ObjectName.HL},
            {"LL", o.ObjectName.LL},
            {"ObjectType", static_cast<int>(o.ObjectType)},
            {"Strategy", static_cast<int>(o.Strategy)},
            {"Node", o.Filespace.Node},
            {"Name", o.Filespace.Name},
            {"ID", o.Filespace.ID},
            {"PaType", o.Filespace.PaType},
            {"FsInodeID", o.Filespace.FsInodeID},
            {"Offset", o.Range.Offset},
            {"Length", o.Range.Length},
            {"User", o.User},
            {"Size", o.Size},
            {"ObjectID", o.ObjectID},
            {"ParentObjectID", o.ParentObjectID},
            {"GroupLeader", o.GroupLeader},
            {"GroupID", o.GroupID},
            {"S3StorageClass", o.S3StorageClass},
            {"CreationTime", o.CreationTime.RFC3339Nano()},
            {"ModificationTime", o.ModificationTime.RFC3339Nano()},
            {"Atime", o.Atime.RFC3339Nano()},
            {"SnapID", o.SnapID},
            {"InodeID", o.InodeID},
            {"ParentInodeId", o.ParentInodeId},
            {"ExtAttrSize", o.ExtAttrSize},
            {"Mode", o.Mode}};
  return j.dump();
}

Result<api::Object> parseObjectRow(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return errors::New("object info is not valid JSON");
  if (!j.is_object()) return errors::New("object info must be a JSON object");
  api::Object o;
  uint8_t objectType = o.ObjectType, strategy = o.Strategy;
  for (Error e : {get(j, "HL", o.ObjectName.HL), get(j, "LL", o.ObjectName.LL), get(j, "ObjectType", objectType),
                  get(j, "Strategy", strategy), get(j, "Node", o.Filespace.Node), get(j, "Name", o.Filespace.Name),
                  get(j, "ID", o.Filespace.ID), get(j, "PaType", o.Filespace.PaType),
                  get(j, "FsInodeID", o.Filespace.FsInodeID), get(j, "Offset", o.Range.Offset),
                  get(j, "Length", o.Range.Length), get(j, "User", o.User), get(j, "Size", o.Size),
                  get(j, "ObjectID", o.ObjectID), get(j, "ParentObjectID", o.ParentObjectID),
                  get(j, "GroupLeader", o.GroupLeader), get(j, "GroupID", o.GroupID),
                  get(j, "S3StorageClass", o.S3StorageClass), getTime(j, "CreationTime", o.CreationTime),
                  getTime(j, "ModificationTime", o.ModificationTime), getTime(j, "Atime", o.Atime),
                  get(j, "SnapID", o.SnapID), get(j, "InodeID", o.InodeID), get(j, "ParentInodeId", o.ParentInodeId),
                  get(j, "ExtAttrSize", o.ExtAttrSize), get(j, "Mode", o.Mode)})
    if (e) return e;
  o.ObjectType = static_cast<api::ObjectType>(objectType);
  o.Strategy = static_cast<api::Strategy>(strategy);
  return o;
}

}  // namespace jorv::mountagent::jorv
