// The file system's headers name ::jorv::api as api: before the REST API's.
#include "mount-agent/jorv/filesystem.h"
//
#include "mount-agent/api/fs_json.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "common/util/time.h"

namespace jorv::mountagent::api {

std::string TimeText(std::chrono::system_clock::time_point t) {
  return util::Time::FromSys(t).FormatRFC3339Nano();
}

namespace {

using Json = nlohmann::ordered_json;

Json mbListJSON(const std::shared_ptr<::jorv::api::MbList>& l) {
  if (!l) return nullptr;
  Json j = Json::object();
  for (auto [seq, id] : l->Snapshot()) j[std::to_string(seq)] = id;
  return j;
}

}  // namespace

std::string InodeJSON(jorv::Filesystem& fs, jorv::inodeInfo& info) {
  Json j;
  {
    std::shared_lock l(info.attrMutex);
    const auto& a = info.Attributes;
    j["Attributes"] = {{"Size", a.Size},          {"Nlink", a.Nlink},          {"Mode", a.Mode},
                       {"Atime", TimeText(a.Atime)}, {"Mtime", TimeText(a.Mtime)}, {"Ctime", TimeText(a.Ctime)},
                       {"Crtime", TimeText(a.Crtime)}, {"Uid", a.Uid},          {"Gid", a.Gid}};
  }
  j["IsFilespace"] = info.IsFilespace;
  j["IsDir"] = info.IsDir;
  j["Filespace"] = Json::parse(info.Filespace.JSON(), nullptr, false);
  jorv::inodePlace place = info.place();
  j["HL"] = place.HL;
  j["LL"] = place.LL;
  Json children = Json::array();
  std::vector<fuse::fuseutil::Dirent> copy;
  if (fs.ns.lockInodeChildrenShared(info.ID, "apiInodeGet")) {
    copy = info.Children;
    fs.ns.unlockInodeChildren(info.ID, "apiInodeGet");
  }
  for (const auto& c : copy)
    children.push_back({{"Offset", c.Offset}, {"Inode", c.Inode}, {"Name", c.Name}, {"Type", static_cast<int>(c.Type)}});
  j["Children"] = copy.empty() ? Json(nullptr) : children;
  j["Parent"] = place.Parent;
  j["Refcount"] = info.Refcount;
  j["ID"] = info.ID;
  j["PageSize"] = info.PageSize;
  j["ObjID"] = info.ObjID;
  j["ObjIDOld"] = info.ObjIDOld;
  j["MbList"] = mbListJSON(info.MbList);
  j["MbListOld"] = mbListJSON(info.MbListOld);
  {
    std::shared_lock l(info.extAttrMutex);
    j["ExtAttrSize"] = info.ExtAttrSize;
    if (info.ExtAttrMap) {
      Json m = Json::object();
      for (const auto& [k, v] : *info.ExtAttrMap) m[k] = v;
      j["ExtAttrMap"] = m;
    } else {
      j["ExtAttrMap"] = nullptr;
    }
  }
  j["ZeroTime"] = TimeText(info.ZeroTime);
  j["SnapPageLsn"] = info.SnapPageLsn.load();
  j["SkipAsyncRoDownload"] = info.SkipAsyncRoDownload;
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace jorv::mountagent::api
