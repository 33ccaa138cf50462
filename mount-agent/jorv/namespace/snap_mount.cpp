#include "mount-agent/jorv/namespace/snap_mount.h"

#include <nlohmann/json.hpp>

#include "api/json_members.h"

namespace jorv::mountagent::jorv {

std::string snapMountJSON(const SnapMount& m) {
  // Escaped as every stored form is, so that no name (not even one that is
  // not UTF-8) makes the encoding fail.
  api::jsonmembers::JsonOut j;
  j.raw("Filespace", m.Filespace.JSON());
  j.i("SnapID", m.SnapID);
  j.u("InodeID", m.InodeID);
  j.u("InodeRangeCurrent", m.InodeRangeCurrent);
  j.u("InodeCurrent", m.InodeCurrent);
  j.b("ReadOnly", m.ReadOnly);
  return j.done();
}

namespace {
template <class T>
void member(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}
}  // namespace

Result<std::shared_ptr<SnapMount>> parseSnapMount(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return errors::New("not a JSON object");
  auto m = std::make_shared<SnapMount>();
  try {
    if (auto it = j.find("Filespace"); it != j.end() && it->is_object()) {
      member(*it, "Node", m->Filespace.Node);
      member(*it, "Name", m->Filespace.Name);
      member(*it, "ID", m->Filespace.ID);
      member(*it, "PaType", m->Filespace.PaType);
      member(*it, "SnapID", m->Filespace.SnapID);
      member(*it, "FsInodeID", m->Filespace.FsInodeID);
    }
    member(j, "SnapID", m->SnapID);
    member(j, "InodeID", m->InodeID);
    member(j, "InodeRangeCurrent", m->InodeRangeCurrent);
    member(j, "InodeCurrent", m->InodeCurrent);
    member(j, "ReadOnly", m->ReadOnly);
  } catch (const nlohmann::json::exception&) {
    return errors::New("a member of the wrong type");
  }
  return m;
}

}  // namespace jorv::mountagent::jorv
