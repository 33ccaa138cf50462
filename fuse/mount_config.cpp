/*
 * Turns a mount configuration into option text: toMap collects the fields, and mapToOptionsString
 * joins them in key order.
 */
#include "fuse/mount_config.h"

namespace jorv::fuse {

std::map<std::string, std::string> MountConfig::toMap() const {
  std::map<std::string, std::string> m;
  if (!DisableDefaultPermissions) m["default_permissions"] = "";
  m["fsname"] = FSName.empty() ? "some_fuse_file_system" : FSName;
  if (!Subtype.empty()) m["subtype"] = Subtype;
  if (ReadOnly) m["ro"] = "";
  // Options come last, so an entry there replaces the value of a field with the same key.
  for (const auto& [k, v] : Options) m[k] = v;
  return m;
}

std::string MountConfig::toOptionsString() const { return mapToOptionsString(toMap()); }

std::string escapeOptionsKey(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '\\') out += "\\\\";
    else if (c == ',') out += "\\,";
    else out += c;
  }
  return out;
}

std::string mapToOptionsString(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += ',';
    out += escapeOptionsKey(k);
    // An empty value prints the bare key, as in default_permissions,fsname=abc.
    if (!v.empty()) out += "=" + v;
  }
  return out;
}

}  // namespace jorv::fuse
