/*
 * Answers a lookup by asking layers in a fixed order: overrides, changed flags, environment,
 * config file, kvstore_, defaults and last a flag's unchanged value. Keys are lower-cased and
 * split at keyDelim_, so the stored maps must hold lower-case keys. ReadInConfig finds the file,
 * decodes it by type and fills config_; WriteConfig gathers the merged settings, encodes them by
 * the file's extension and replaces the file. getConfigFile remembers the file it finds, so later
 * reads and writes use the same one, and properties_ carries a properties document's layout from
 * reading to writing.
 */
#include "configstore/setlore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "configstore/codecs.h"

namespace jorv::configstore {

namespace {

bool supported(std::string_view type) {
  return std::find(SupportedExts.begin(), SupportedExts.end(), type) != SupportedExts.end();
}

std::string join(const std::vector<std::string>& parts, size_t n, std::string_view delim) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += delim;
    s += parts[i];
  }
  return s;
}

// The entry at path, or null when there is none or it holds null.
const Value* searchMap(const Map& source, const std::vector<std::string>& path, size_t from = 0) {
  const Map* m = &source;
  for (size_t i = from; i < path.size(); ++i) {
    auto it = m->find(path[i]);
    if (it == m->end()) return nullptr;
    if (i + 1 == path.size()) return it->second.is_null() ? nullptr : &it->second;
    if (!it->second.is_map()) return nullptr;
    m = &it->second.as_map();
  }
  return nullptr;
}

// Longest prefix first, so a literal key "a.b" wins over "a" holding "b".
const Value* searchMapWithPathPrefixes(const Map& source, const std::vector<std::string>& path,
                                       size_t from = 0) {
  // For a.b.c this tries "a.b.c", then "a.b", then "a", and looks for the remaining parts inside a
  // map found on the way. A prefix that leads nowhere does not end the search; the next shorter
  // one is tried. Flat keys such as "db.host" from DecodeINI are found this way.
  for (size_t i = path.size(); i > from; --i) {
    std::string prefixKey;
    for (size_t k = from; k < i; ++k) {
      if (k > from) prefixKey += '.';
      prefixKey += path[k];
    }
    auto it = source.find(ToLower(prefixKey));
    if (it == source.end()) continue;
    if (i == path.size()) return it->second.is_null() ? nullptr : &it->second;
    if (it->second.is_map()) {
      if (const Value* v = searchMapWithPathPrefixes(it->second.as_map(), path, i)) return v;
    }
  }
  return nullptr;
}

// The map at path inside m, made (or replacing a plain value) where absent.
Map& deepSearch(Map& m, const std::vector<std::string>& path, size_t n) {
  Map* cur = &m;
  for (size_t i = 0; i < n; ++i) {
    // operator[] adds a missing entry, and the next line turns whatever is not a map into an empty
    // one. With path a.b.c and n = 2 the result is the map at a.b, ready for the caller to set
    // "c".
    Value& next = (*cur)[path[i]];
    if (!next.is_map()) next = Map{};
    cur = &next.as_map();
  }
  return *cur;
}

// Lower-cases keys through nested maps, as find expects; maps inside lists keep their case. Where
// two keys differ only in case, the one visited later wins.
Map insensitiviseMap(const Map& m) {
  Map out;
  for (const auto& [k, v] : m) out[ToLower(k)] = v.is_map() ? Value(insensitiviseMap(v.as_map())) : v;
  return out;
}

// shadow holds the full keys gathered from higher layers. If it has "a", a map at a in m adds
// nothing, because find would stop at the higher plain value. An empty map adds no key either.
void flattenAndMergeMap(std::set<std::string>& shadow, const Map& m, const std::string& prefix) {
  if (!prefix.empty() && shadow.count(prefix)) return;
  for (const auto& [k, v] : m) {
    std::string full = prefix.empty() ? k : prefix + "." + k;
    if (v.is_map()) {
      flattenAndMergeMap(shadow, v.as_map(), full);
    } else {
      shadow.insert(ToLower(full));
    }
  }
}

// Does the same for maps whose keys are full dotted names: "a.b.c" is left out if "a" or "a.b" is
// already in shadow.
template <class M>
void mergeFlatMap(std::set<std::string>& shadow, const M& m) {
  for (const auto& entry : m) {
    const std::string& k = entry.first;
    bool shadowed = false;
    for (size_t dot = k.find('.'); dot != std::string::npos && !shadowed; dot = k.find('.', dot + 1))
      shadowed = shadow.count(k.substr(0, dot)) > 0;
    if (!shadowed) shadow.insert(ToLower(k));
  }
}

// Lexical clean-up of a path: one separator between elements, no "." and
// no resolvable "..", no trailing separator.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    // A ".." removes the element before it: /a/./b/../c/ gives /a/c. With nothing to remove it is
    // dropped at the root, since /.. is /, and kept in a relative path, as in ../a.
    if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s.append(out[k]);
  }
  return s.empty() ? "." : s;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

// The extension of the last path element, dot included, or "".
std::string extOf(std::string_view name) {
  // Stops at the last "/", so the dot in /etc.d/app does not count. A name such as .env is all
  // extension, and "app." yields ".", which callers rule out by size.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return "";
}

bool fileExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

errors::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Make<PathError>("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so it is saved first.
      int e = errno;
      ::close(fd);
      return Error::Make<PathError>("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces path with content through a temporary file in the same
// directory, so the old file stays whole until the new one is complete.
errors::Error replaceFile(const std::string& path, std::string_view content, unsigned mode) {
  std::string target = path;
  std::error_code ec;
  // rename would replace the link itself, so the file it points to becomes the target.
  if (std::filesystem::is_symlink(target, ec)) {
    auto real = std::filesystem::canonical(target, ec);
    if (!ec) target = real.string();
  }
  struct stat old;
  bool existed = ::stat(target.c_str(), &old) == 0;

  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = target + ".tmp" + std::to_string(rd() % 1000000000u);
    // O_EXCL refuses a name already in use, which the loop answers with a new random one; other
    // errors end it. The directory is shared because rename cannot cross file systems.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::Make<PathError>("open", path, errno);
  // The error number is passed in because close and unlink can change errno. This may be used only
  // while fd is open.
  auto fail = [&](const char* op, int e, bool marshal) {
    ::close(fd);
    ::unlink(tmp.c_str());
    Error err = Error::Make<PathError>(op, path, e);
    return marshal ? Error::Make<ConfigMarshalError>(err) : err;
  };
  // open filters mode through the umask, whereas fchmod sets the old bits exactly. A refusal of
  // either call does not stop the write.
  if (existed) {
    // Keep the mode (and, where allowed, the owner) of the file replaced.
    (void)::fchmod(fd, old.st_mode & 07777);
    (void)::fchown(fd, old.st_uid, old.st_gid);
  }
  for (size_t off = 0; off < content.size();) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno, true);
    }
    off += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the name pointing to an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno, false);
  ::close(fd);
  // fd is already closed here, so fail, which would close it again, cannot be used.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Error::Make<PathError>("rename", path, e);
  }
  // Syncing the directory makes the rename itself last through a crash. A bare file name has an
  // empty parent path, hence ".". The new file is already in place, so a failure here is not
  // reported.
  std::string dir = std::filesystem::path(target).parent_path().string();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Setlore::Setlore() = default;

Setlore& Global() {
  static Setlore instance;
  return instance;
}

void Setlore::SetConfigFile(std::string name) {
  if (!name.empty()) configFile_ = std::move(name);
}

std::string absPathify(std::string_view inPath) {
  Notepad jww;
  jww.Info({"Trying to resolve absolute path to", inPath});
  std::string p(inPath);
  if (p.starts_with("$HOME")) {
    const char* home = std::getenv("HOME");
    p = std::string(home ? home : "") + p.substr(5);
  }
  if (p.starts_with("$")) {
    // Without a "/" the whole rest names the variable.
    size_t end = p.find('/');
    // For $CONF/app, end is 5, so name is CONF and its value is put before "/app". An unset
    // variable counts as empty.
    std::string name = p.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    const char* val = std::getenv(name.c_str());
    p = std::string(val ? val : "") + (end == std::string::npos ? "" : p.substr(end));
  }
  if (p.starts_with("/")) return cleanPath(p);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    jww.Error({"Couldn't discover absolute path"});
    jww.Error({ec.message()});
    return "";
  }
  return cleanPath(cwd.string() + "/" + p);
}

void Setlore::AddConfigPath(std::string_view in) {
  if (in.empty()) return;
  std::string p = absPathify(in);
  jww_.Info({"adding", p, "to paths to search"});
  // A repeated directory keeps its first place, and this order is the search order in
  // findConfigFile.
  if (std::find(configPaths_.begin(), configPaths_.end(), p) == configPaths_.end()) configPaths_.push_back(p);
}

errors::Error Setlore::BindFlagValues(const FlagValueSet& flags) {
  flags.VisitAll([this](std::shared_ptr<FlagValue> f) {
    // The result can be dropped because BindFlagValue fails just for a null flag, which is ruled
    // out here.
    if (f) (void)BindFlagValue(f->Name(), f);
  });
  return {};
}

errors::Error Setlore::BindFlagValue(std::string_view key, std::shared_ptr<FlagValue> flag) {
  if (!flag) return errors::Errorf("flag for {} is nil", Quote(key));
  boundFlags_[ToLower(key)] = std::move(flag);
  return {};
}

// Yields at least one part, even for an empty key, so callers may use path.back(); "a..b" gives an
// empty middle part. keyDelim_ must not be empty, or b would not advance.
std::vector<std::string> Setlore::splitKey(const std::string& key) const {
  std::vector<std::string> parts;
  size_t b = 0;
  while (true) {
    size_t d = key.find(keyDelim_, b);
    parts.push_back(key.substr(b, d == std::string::npos ? std::string::npos : d - b));
    if (d == std::string::npos) return parts;
    b = d + keyDelim_.size();
  }
}

std::string Setlore::realKey(std::string key) const {
  // Bounded, so a cycle of aliases cannot hang a lookup.
  for (size_t hops = 0; hops <= aliases_.size(); ++hops) {
    auto it = aliases_.find(key);
    if (it == aliases_.end()) break;
    jww_.Debug({"Alias", key, "to", it->second});
    key = it->second;
  }
  return key;
}

std::optional<Value> Setlore::flagValue(const FlagValue& flag) const {
  const std::string type = flag.ValueType();
  const std::string text = flag.ValueString();
  if (type == "int" || type == "int8" || type == "int16" || type == "int32" || type == "int64")
    return Value(ToInt64(Value(text)));
  if (type == "bool") return Value(ToBool(Value(text)));
  if (type == "stringSlice" || type == "intSlice") {
    // [a,b] loses its brackets and the rest is read as one CSV record, so a quoted comma stays
    // inside its element. Text that does not parse gives an empty list.
    std::string_view s = text;
    if (s.starts_with("[")) s.remove_prefix(1);
    if (s.ends_with("]")) s.remove_suffix(1);
    auto rec = codec::ReadCSVRecord(s);
    List l;
    if (rec.ok()) {
      for (auto& f : *rec) l.push_back(type == "intSlice" ? Value(ToInt64(Value(f))) : Value(std::move(f)));
    }
    return Value(std::move(l));
  }
  return Value(text);
}

// The replacer works on the name after any prefix was added. An empty variable counts as unset
// unless allowEmptyEnv_ is on.
std::optional<std::string> Setlore::getEnv(const std::string& name) const {
  std::string key = envKeyReplacer_ ? envKeyReplacer_->Replace(name) : name;
  const char* v = std::getenv(key.c_str());
  if (!v || (!allowEmptyEnv_ && *v == '\0')) return std::nullopt;
  return std::string(v);
}

// With prefix app, "db.host" becomes APP_DB.HOST; the dot stays unless envKeyReplacer_ replaces
// it.
std::string Setlore::mergeWithEnvPrefix(std::string_view in) const {
  if (!envPrefix_.empty()) return ToUpper(envPrefix_ + "_" + std::string(in));
  return ToUpper(in);
}

// True when a plain value sits where path needs a map: with a = 1 in m, a.b is shadowed, and lower
// layers must not supply it. Just the proper prefixes are tested, as find has already searched for
// the full path.
bool Setlore::isPathShadowedInDeepMap(const std::vector<std::string>& path, const Map& m) const {
  for (size_t i = 1; i < path.size(); ++i) {
    std::vector<std::string> prefix(path.begin(), path.begin() + static_cast<ptrdiff_t>(i));
    const Value* v = searchMap(m, prefix);
    if (!v) return false;
    if (!v->is_map()) return true;
  }
  return false;
}

// Here a bound parent is enough: if "a" is a key of m, a.b is shadowed whatever "a" holds.
template <class M>
bool Setlore::isPathShadowedInFlatMap(const std::vector<std::string>& path, const M& m) const {
  for (size_t i = 1; i < path.size(); ++i)
    if (m.count(join(path, i, keyDelim_))) return true;
  return false;
}

bool Setlore::isPathShadowedInAutoEnv(const std::vector<std::string>& path) const {
  for (size_t i = 1; i < path.size(); ++i)
    if (getEnv(mergeWithEnvPrefix(join(path, i, keyDelim_)))) return true;
  return false;
}

// Layer by layer, the key is looked up and then, if nested, tested for being shadowed. Both must
// happen before the next layer is asked, or a lower a.b could show through a higher plain a. The
// result is empty when the key is absent or shadowed.
std::optional<Value> Setlore::find(const std::string& key, bool flagDefault) const {
  std::vector<std::string> path = splitKey(key);
  bool nested = path.size() > 1;
  // Parts below an alias name are not resolved: with an alias a, a lookup of a.b finds nothing.
  if (nested && aliases_.count(path[0])) return std::nullopt;

  const std::string lcaseKey = realKey(key);
  path = splitKey(lcaseKey);
  nested = path.size() > 1;

  if (const Value* v = searchMap(override_, path)) return *v;
  if (nested && isPathShadowedInDeepMap(path, override_)) return std::nullopt;

  auto flag = boundFlags_.find(lcaseKey);
  // A flag left at its default must not hide the environment or the config file; it waits until
  // the last step.
  if (flag != boundFlags_.end() && flag->second->HasChanged()) return flagValue(*flag->second);
  if (nested && isPathShadowedInFlatMap(path, boundFlags_)) return std::nullopt;

  if (automaticEnvApplied_) {
    if (auto v = getEnv(mergeWithEnvPrefix(lcaseKey))) return Value(*v);
    if (nested && isPathShadowedInAutoEnv(path)) return std::nullopt;
  }
  // Names bound to the key are used as stored, without envPrefix_ being added here.
  if (auto e = env_.find(lcaseKey); e != env_.end()) {
    if (auto v = getEnv(e->second)) return Value(*v);
  }
  if (nested && isPathShadowedInFlatMap(path, env_)) return std::nullopt;

  if (const Value* v = searchMapWithPathPrefixes(config_, path)) return *v;
  if (nested && isPathShadowedInDeepMap(path, config_)) return std::nullopt;

  if (const Value* v = searchMap(kvstore_, path)) return *v;
  if (nested && isPathShadowedInDeepMap(path, kvstore_)) return std::nullopt;

  if (const Value* v = searchMap(defaults_, path)) return *v;
  if (nested && isPathShadowedInDeepMap(path, defaults_)) return std::nullopt;

  if (flagDefault && flag != boundFlags_.end()) return flagValue(*flag->second);
  return std::nullopt;
}

std::optional<Value> Setlore::GetDef(std::string_view key, bool flagDefault) const {
  return find(ToLower(key), flagDefault);
}

namespace {
// Stands in for an absent key in the getters, so missing and null look alike to their callers.
const Value kNothing;
}

#define JORV_GETTER(Type, Name, Conv)                    \
  Type Setlore::Name(std::string_view key) const {       \
    auto v = GetDef(key, true);                          \
    return static_cast<Type>(Conv(v ? *v : kNothing));   \
  }
JORV_GETTER(std::string, GetString, ToString)
JORV_GETTER(bool, GetBool, ToBool)
JORV_GETTER(int64_t, GetInt, ToInt64)
JORV_GETTER(int32_t, GetInt32, ToInt64)
JORV_GETTER(int64_t, GetInt64, ToInt64)
JORV_GETTER(uint64_t, GetUint, ToUint64)
JORV_GETTER(uint32_t, GetUint32, ToUint64)
JORV_GETTER(uint64_t, GetUint64, ToUint64)
JORV_GETTER(double, GetFloat64, ToFloat64)
JORV_GETTER(std::vector<std::string>, GetStringSlice, ToStringSlice)
#undef JORV_GETTER

bool Setlore::IsSet(std::string_view key) const { return find(ToLower(key), false).has_value(); }

std::vector<std::string> Setlore::AllKeys() const {
  std::set<std::string> keys;
  Map aliases;
  for (const auto& [k, v] : aliases_) aliases[k] = v;
  // Higher layers go first, because each merge leaves out keys that are already covered. The set
  // also removes duplicates and sorts. Names known only through the automatic environment do not
  // appear.
  flattenAndMergeMap(keys, aliases, "");
  flattenAndMergeMap(keys, override_, "");
  mergeFlatMap(keys, boundFlags_);
  mergeFlatMap(keys, env_);
  flattenAndMergeMap(keys, config_, "");
  flattenAndMergeMap(keys, kvstore_, "");
  flattenAndMergeMap(keys, defaults_, "");
  return {keys.begin(), keys.end()};
}

Map Setlore::AllSettings(bool flagDefault) const {
  Map m;
  for (const auto& k : AllKeys()) {
    auto v = GetDef(k, flagDefault);
    // A key can be listed without having a value, such as a null entry or a bound variable that is
    // not set.
    if (!v) continue;
    auto path = splitKey(k);
    deepSearch(m, path, path.size() - 1)[ToLower(path.back())] = std::move(*v);
  }
  return m;
}

errors::Result<std::string> Setlore::findConfigFile() const {
  jww_.Info({"Searching for config in ", join(configPaths_, configPaths_.size(), " ")});
  // Directories come first and extensions second, so a match in an earlier directory wins whatever
  // its extension.
  for (const auto& dir : configPaths_) {
    jww_.Debug({"Searching for config in ", dir});
    for (auto ext : SupportedExts) {
      std::string file = joinPath(dir, configName_ + "." + std::string(ext));
      jww_.Debug({"Checking for", file});
      if (fileExists(file)) {
        jww_.Debug({"Found: ", file});
        return file;
      }
    }
    // A name without an extension reveals no format, so it is tried only when configType_ states
    // one.
    if (!configType_.empty()) {
      std::string file = joinPath(dir, configName_);
      if (fileExists(file)) return file;
    }
  }
  return Error::Make<ConfigFileNotFoundError>(configName_,
                                              "[" + join(configPaths_, configPaths_.size(), " ") + "]");
}

errors::Result<std::string> Setlore::getConfigFile() {
  if (!configFile_.empty()) return configFile_;
  auto cf = findConfigFile();
  if (!cf.ok()) return cf.error();
  configFile_ = *cf;
  return configFile_;
}

std::string Setlore::getConfigType() const {
  if (!configType_.empty()) return configType_;
  std::string ext = extOf(configFile_);
  return ext.size() > 1 ? ext.substr(1) : "";
}

errors::Result<Map> Setlore::unmarshalReader(std::string_view text, const std::string& type) {
  if (type == "json") return codec::DecodeJSON(text);
  if (type == "toml") return codec::DecodeTOML(text);
  if (type == "yaml" || type == "yml") return codec::DecodeYAML(text);
  if (type == "hcl") return codec::DecodeHCL(text);
  if (type == "dotenv" || type == "env") return codec::DecodeDotenv(text);
  if (type == "ini") return codec::DecodeINI(text);
  if (type == "properties" || type == "props" || type == "prop") {
    auto doc = Properties::Load(text);
    if (!doc.ok()) return doc.error();
    Map m;
    for (const auto& key : doc->Keys()) {
      std::string value;
      // Load has already checked that each value expands, so the result of Get is not tested.
      doc->Get(key, value);
      auto path = splitKey(key);
      deepSearch(m, path, path.size() - 1)[ToLower(path.back())] = std::move(value);
    }
    // Kept so that marshalWriter can update the same document, with its comments and order.
    properties_ = std::move(*doc);
    return m;
  }
  return Error::Make<UnsupportedConfigError>(type);
}

errors::Error Setlore::ReadInConfig() {
  jww_.Info({"Attempting to read in config file"});
  auto filename = getConfigFile();
  if (!filename.ok()) return filename.error();
  const std::string type = getConfigType();
  if (!supported(type)) return Error::Make<UnsupportedConfigError>(type);
  jww_.Debug({"Reading file: ", *filename});
  auto text = readFile(*filename);
  if (!text.ok()) return text.error();
  auto parsed = unmarshalReader(*text, ToLower(type));
  if (!parsed.ok()) return Error::Make<ConfigParseError>(parsed.error());
  // Assigned after everything else succeeded, so a failed read leaves the former settings; a good
  // one replaces them as a whole.
  config_ = insensitiviseMap(*parsed);
  return {};
}

errors::Result<std::string> Setlore::marshalWriter(const std::string& type, bool flagDefault) {
  if (type == "json") return codec::EncodeJSON(AllSettings(flagDefault));
  if (type == "toml") return codec::EncodeTOML(AllSettings(flagDefault));
  if (type == "yaml" || type == "yml") return codec::EncodeYAML(AllSettings(flagDefault));
  if (type == "hcl") return codec::EncodeHCL(AllSettings(flagDefault));
  if (type == "properties" || type == "props" || type == "prop") {
    // Works on a copy, so a value that Set refuses leaves properties_ as it was.
    Properties doc = properties_ ? *properties_ : Properties();
    for (const auto& key : AllKeys())
      if (auto err = doc.Set(key, GetString(key))) return err;
    std::string out = doc.Write();
    properties_ = std::move(doc);
    return out;
  }
  if (type == "dotenv" || type == "env") {
    std::vector<codec::EnvEntry> entries;
    for (const auto& key : AllKeys()) {
      auto v = GetDef(key, true);
      if (!v) continue;
      std::string name = ToUpper(key);
      std::replace(name.begin(), name.end(), '.', '_');
      entries.push_back({std::move(name), DefaultText(*v)});
    }
    return codec::EncodeDotenv(entries);
  }
  if (type == "ini") {
    std::vector<codec::IniEntry> entries;
    for (const auto& key : AllKeys()) {
      auto v = GetDef(key, true);
      if (!v) continue;
      // A key without "." goes to the unnamed section.
      size_t dot = key.rfind('.');
      // "a.b.c" goes to section a.b under the name c, which DecodeINI joins to "a.b.c" again.
      std::string section = dot == std::string::npos ? "" : key.substr(0, dot);
      std::string name = dot == std::string::npos ? key : key.substr(dot + 1);
      entries.push_back({std::move(section), std::move(name), DefaultText(*v)});
    }
    return codec::EncodeINI(entries);
  }
  return Error::Make<UnsupportedConfigError>(type);
}

errors::Error Setlore::writeConfig(const std::string& filename, bool flagDefault) {
  std::string ext = extOf(filename);
  if (ext.size() <= 1) return errors::Errorf("filename: {} requires valid extension", filename);
  // The format follows the extension; configType_ plays no part in writing.
  const std::string type = ext.substr(1);
  if (!supported(type)) return Error::Make<UnsupportedConfigError>(type);
  // marshalWriter updates properties_ before the file is written, so the former document is put
  // back if replacing the file fails.
  auto previous = properties_;
  auto content = marshalWriter(type, flagDefault);
  if (!content.ok()) return Error::Make<ConfigMarshalError>(content.error());
  if (auto err = replaceFile(filename, *content, configPermissions_)) {
    properties_ = std::move(previous);
    return err;
  }
  return {};
}

errors::Error Setlore::WriteConfig(bool flagDefault) {
  jww_.Info({"Attempting to write configuration to file."});
  auto filename = getConfigFile();
  if (!filename.ok()) return filename.error();
  return writeConfig(*filename, flagDefault);
}

}  // namespace jorv::configstore
