/*
 * Turns operation records into JSON and back, with one to_json and from_json pair per record.
 * nlohmann finds the pairs by argument-dependent lookup, so nested records, such as a create's
 * entry and that entry's attributes, convert through nested calls. Times pass through FormatTime
 * and ParseTime, and optional fields become a value or null. The key strings are the stored
 * format: writing follows the order in the braces, while reading goes by key and throws when one
 * is missing.
 */
#include "fuse/fuseops/ops_json.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace jorv::fuse::fuseops {

namespace {
using namespace std::chrono;

// An empty optional is written as null with its key still present, because GetOpt reads through
// at(), which throws on a missing key.
template <class T>
Json Opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
template <class T>
void GetOpt(const Json& j, const char* key, std::optional<T>& out) {
  const Json& v = j.at(key);
  if (v.is_null()) {
    // The record may already hold a value, so null has to clear it.
    out.reset();
  } else {
    out = v.get<T>();
  }
}
Json TimeJ(Time t) { return FormatTime(t); }
Time GetTime(const Json& j, const char* key) {
  auto t = ParseTime(j.at(key).get<std::string>());
  // Turns ParseTime's nullopt into an nlohmann exception, so a bad time reaches callers the same
  // way as a missing key or a wrong type.
  if (!t) throw Json::other_error::create(501, std::string("bad time in ") + key, &j);
  return *t;
}
}  // namespace

std::string FormatTime(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 can leave a negative fraction;
  // borrowing one second brings it into 0 to 999999999. Half a second before the epoch gives secs
  // 0 and frac -500000000, then -1 and 500000000, printed as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&tt, &tm);
  // tm counts years from 1900 and months from 0: 1700000000 seconds give tm_year 123 and tm_mon
  // 10, printed as 2023-11.
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 1 ns
    // becomes .000000001, while 500000000 is trimmed to .5. The trimming ends because a non-zero
    // fraction has a non-zero digit.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "Z";
}

std::optional<Time> ParseTime(const std::string& s) {
  // Mirrors FormatTime and has to come first: year 1 lies beyond what 64-bit nanoseconds counted
  // from 1970 can hold.
  if (s == "0001-01-01T00:00:00Z") return Time{};
  int y, mo, d, h, mi, se, used = 0;
  // %n stores the number of characters read and doesn't count towards the result of 6. Checking it
  // insists on full-width fields: 2023-1-14T22:13:20 fills all six numbers but ends at 18.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 ||
      used != 19)
    return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    // Digits past the ninth are counted but not added, which cuts the fraction to whole
    // nanoseconds and keeps frac below 1000000000.
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits)
      if (digits < 9) frac = frac * 10 + (s[i] - '0');
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: .5 leaves frac at 5 after one digit, and eight
    // more steps make it 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    // The condition wants exactly six characters left, so these fixed positions lie inside the
    // string. +01:00 gives an offset of 3600.
    int oh = std::atoi(s.substr(i + 1, 2).c_str()), om = std::atoi(s.substr(i + 4, 2).c_str());
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The date becomes days since 1970 (2023-11-14 is day 19675) and the time of day is added. The
  // offset is subtracted because local time east of UTC runs ahead of it: 23:13:20+01:00 is
  // 22:13:20 UTC.
  auto days = sys_days(year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)});
  auto t = days + hours{h} + minutes{mi} + seconds{se} - seconds{offset} + nanoseconds{frac};
  return time_point_cast<Time::duration>(t);
}

void to_json(Json& j, const OpContext& v) { j = Json{{"pid", v.Pid}}; }
void from_json(const Json& j, OpContext& v) { v.Pid = j.at("pid").get<uint32_t>(); }

void to_json(Json& j, const InodeAttributes& v) {
  j = Json{{"Size", v.Size},         {"Nlink", v.Nlink},        {"Mode", v.Mode},
           {"Atime", TimeJ(v.Atime)}, {"Mtime", TimeJ(v.Mtime)}, {"Ctime", TimeJ(v.Ctime)},
           {"Crtime", TimeJ(v.Crtime)}, {"Uid", v.Uid},         {"Gid", v.Gid}};
}
// Fields are assigned one after another, so an exception part-way leaves the earlier ones changed
// in v. Callers using get<T>() don't see that, as it fills a fresh record and returns nothing when
// it throws.
void from_json(const Json& j, InodeAttributes& v) {
  v.Size = j.at("Size").get<uint64_t>();
  v.Nlink = j.at("Nlink").get<uint32_t>();
  v.Mode = j.at("Mode").get<uint32_t>();
  v.Atime = GetTime(j, "Atime");
  v.Mtime = GetTime(j, "Mtime");
  v.Ctime = GetTime(j, "Ctime");
  v.Crtime = GetTime(j, "Crtime");
  v.Uid = j.at("Uid").get<uint32_t>();
  v.Gid = j.at("Gid").get<uint32_t>();
}

void to_json(Json& j, const ChildInodeEntry& v) {
  j = Json{{"Child", v.Child},
           {"Generation", v.Generation},
           {"Attributes", v.Attributes},
           {"AttributesExpiration", TimeJ(v.AttributesExpiration)},
           {"EntryExpiration", TimeJ(v.EntryExpiration)}};
}
void from_json(const Json& j, ChildInodeEntry& v) {
  v.Child = j.at("Child").get<uint64_t>();
  v.Generation = j.at("Generation").get<uint64_t>();
  v.Attributes = j.at("Attributes").get<InodeAttributes>();
  v.AttributesExpiration = GetTime(j, "AttributesExpiration");
  v.EntryExpiration = GetTime(j, "EntryExpiration");
}

// Like the make records below but with handleID before opContext, which is why it can't share
// their macro.
void to_json(Json& j, const CreateFileOp& v) {
  j = Json{{"parentID", v.Parent}, {"name", v.Name},       {"mode", v.Mode},
           {"entry", v.Entry},     {"handleID", v.Handle}, {"opContext", v.OpContext}};
}
void from_json(const Json& j, CreateFileOp& v) {
  v.Parent = j.at("parentID").get<uint64_t>();
  v.Name = j.at("name").get<std::string>();
  v.Mode = j.at("mode").get<uint32_t>();
  v.Entry = j.at("entry").get<ChildInodeEntry>();
  v.Handle = j.at("handleID").get<uint64_t>();
  v.OpContext = j.at("opContext").get<OpContext>();
}

// Records of shape {inode, handle, context}.
#define JORV_INODE_HANDLE_JSON(T)                                                          \
  void to_json(Json& j, const T& v) {                                                     \
    j = Json{{"inodeID", v.Inode}, {"handleID", v.Handle}, {"opContext", v.OpContext}};   \
  }                                                                                        \
  void from_json(const Json& j, T& v) {                                                   \
    v.Inode = j.at("inodeID").get<uint64_t>();                                            \
    v.Handle = j.at("handleID").get<uint64_t>();                                          \
    v.OpContext = j.at("opContext").get<OpContext>();                                     \
  }
JORV_INODE_HANDLE_JSON(FlushFileOp)
JORV_INODE_HANDLE_JSON(SyncFileOp)
#undef JORV_INODE_HANDLE_JSON

// Records of shape {parent, name, mode, entry, context}.
#define JORV_MAKE_JSON(T)                                                               \
  void to_json(Json& j, const T& v) {                                                   \
    j = Json{{"parentID", v.Parent}, {"name", v.Name},                                  \
             {"mode", v.Mode},       {"entry", v.Entry},                                \
             {"opContext", v.OpContext}};                                               \
  }                                                                                      \
  void from_json(const Json& j, T& v) {                                                 \
    v.Parent = j.at("parentID").get<uint64_t>();                                        \
    v.Name = j.at("name").get<std::string>();                                           \
    v.Mode = j.at("mode").get<uint32_t>();                                              \
    v.Entry = j.at("entry").get<ChildInodeEntry>();                                     \
    v.OpContext = j.at("opContext").get<OpContext>();                                   \
  }
JORV_MAKE_JSON(MkDirOp)
JORV_MAKE_JSON(MkNodeOp)
#undef JORV_MAKE_JSON

// Records of shape {parent, name, context}.
#define JORV_NAME_JSON(T)                                                                 \
  void to_json(Json& j, const T& v) {                                                     \
    j = Json{{"parentID", v.Parent}, {"name", v.Name}, {"opContext", v.OpContext}};       \
  }                                                                                        \
  void from_json(const Json& j, T& v) {                                                   \
    v.Parent = j.at("parentID").get<uint64_t>();                                          \
    v.Name = j.at("name").get<std::string>();                                             \
    v.OpContext = j.at("opContext").get<OpContext>();                                     \
  }
JORV_NAME_JSON(UnlinkOp)
JORV_NAME_JSON(RmDirOp)
#undef JORV_NAME_JSON

void to_json(Json& j, const OpenFileOp& v) {
  j = Json{{"inodeID", v.Inode},
           {"handleID", v.Handle},
           {"keepPageCache", v.KeepPageCache},
           {"useDirectIO", v.UseDirectIO},
           {"opContext", v.OpContext}};
}
void from_json(const Json& j, OpenFileOp& v) {
  v.Inode = j.at("inodeID").get<uint64_t>();
  v.Handle = j.at("handleID").get<uint64_t>();
  v.KeepPageCache = j.at("keepPageCache").get<bool>();
  v.UseDirectIO = j.at("useDirectIO").get<bool>();
  v.OpContext = j.at("opContext").get<OpContext>();
}

// The keys here are Handle and OpContext, unlike handleID and opContext in the file counterpart
// below. Stored text depends on each spelling, so don't unify them.
void to_json(Json& j, const ReleaseDirHandleOp& v) {
  j = Json{{"Handle", v.Handle}, {"OpContext", v.OpContext}};
}
void from_json(const Json& j, ReleaseDirHandleOp& v) {
  v.Handle = j.at("Handle").get<uint64_t>();
  v.OpContext = j.at("OpContext").get<OpContext>();
}

void to_json(Json& j, const ReleaseFileHandleOp& v) {
  j = Json{{"handleID", v.Handle}, {"opContext", v.OpContext}};
}
void from_json(const Json& j, ReleaseFileHandleOp& v) {
  v.Handle = j.at("handleID").get<uint64_t>();
  v.OpContext = j.at("opContext").get<OpContext>();
}

void to_json(Json& j, const RenameOp& v) {
  j = Json{{"oldParentID", v.OldParent}, {"oldName", v.OldName}, {"newParentID", v.NewParent},
           {"newName", v.NewName},       {"opContext", v.OpContext}};
}
void from_json(const Json& j, RenameOp& v) {
  v.OldParent = j.at("oldParentID").get<uint64_t>();
  v.OldName = j.at("oldName").get<std::string>();
  v.NewParent = j.at("newParentID").get<uint64_t>();
  v.NewName = j.at("newName").get<std::string>();
  v.OpContext = j.at("opContext").get<OpContext>();
}

// Uid and Gid are not written, and from_json leaves them as they are, so a requested owner change
// isn't carried through a round trip.
void to_json(Json& j, const SetInodeAttributesOp& v) {
  // Opt would hand the time point itself to Json; these two need their text form, so the null case
  // is spelled out.
  Json at = v.Atime ? TimeJ(*v.Atime) : Json(nullptr);
  Json mt = v.Mtime ? TimeJ(*v.Mtime) : Json(nullptr);
  j = Json{{"inodeID", v.Inode},
           {"handleID", Opt(v.Handle)},
           {"size", Opt(v.Size)},
           {"mode", Opt(v.Mode)},
           {"atime", at},
           {"mtime", mt},
           {"attributes", v.Attributes},
           {"attributesExpiration", TimeJ(v.AttributesExpiration)},
           {"opContext", v.OpContext}};
}
void from_json(const Json& j, SetInodeAttributesOp& v) {
  v.Inode = j.at("inodeID").get<uint64_t>();
  GetOpt(j, "handleID", v.Handle);
  GetOpt(j, "size", v.Size);
  GetOpt(j, "mode", v.Mode);
  // Cleared first so that null leaves them unset even in a reused record. The null tests must come
  // before GetTime, which asks for a string and would throw on null.
  v.Atime.reset();
  v.Mtime.reset();
  if (!j.at("atime").is_null()) v.Atime = GetTime(j, "atime");
  if (!j.at("mtime").is_null()) v.Mtime = GetTime(j, "mtime");
  v.Attributes = j.at("attributes").get<InodeAttributes>();
  v.AttributesExpiration = GetTime(j, "attributesExpiration");
  v.OpContext = j.at("opContext").get<OpContext>();
}

}  // namespace jorv::fuse::fuseops
