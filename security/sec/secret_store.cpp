#include "security/sec/secret_store.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/util/file.h"
#include "security/sec/seal.h"
#include "security/sec/sec_errors.h"
#include "security/sec/secret_store_internal.h"

namespace jorv::sec {

const util::Time PlusInfiniteTime = util::Time::Date(9999, 12, 31, 23, 59, 59);

namespace {
constexpr const char* kDBPassword = "dbpw";
constexpr const char* kEncryptMark = "encrypt";
constexpr const char* kTemporaryMark = "temporary";

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::mutex gCommonMu;
std::shared_ptr<AgentCommonConfig> gCommon;

Error JSONError(const std::exception& e) { return errors::New(std::string("json: ") + e.what()); }

std::atomic<int> gStopWritesAfter{0};
}  // namespace

void internal::StopStoreWritesAfter(int step) { gStopWritesAfter.store(step); }

struct AgentCommonConfig::Maps {
  std::map<std::string, Scrambled> Admins, Nodes;
  std::map<std::string, ConfigValue> Parameters;
  // Extended, apart from a text "dbpw", which lives scrambled in dbpw.
  std::map<std::string, ConfigValue> Extended;
  std::optional<Scrambled> dbpw;
  std::map<std::string, util::Time> RegistrationKeys;
  std::map<std::string, APIKeyPtr> APIKeys;

  const std::map<std::string, Scrambled>* Creds(AgentCommonConfigType kind) const {
    return kind == AdminCredType ? &Admins : kind == NodeCredType ? &Nodes : nullptr;
  }
  std::map<std::string, Scrambled>* Creds(AgentCommonConfigType kind) {
    return kind == AdminCredType ? &Admins : kind == NodeCredType ? &Nodes : nullptr;
  }
  bool Has(const std::string& key, AgentCommonConfigType kind) const {
    switch (kind) {
      case AdminCredType: return Admins.count(key) > 0;
      case NodeCredType: return Nodes.count(key) > 0;
      case ParameterType: return Parameters.count(key) > 0;
      case RegistrationKeyType: return RegistrationKeys.count(key) > 0;
      case APIKeyType: return APIKeys.count(key) > 0;
      default: return (key == kDBPassword && dbpw) || Extended.count(key) > 0;
    }
  }
};

// ---- JSON conversions ----

namespace {

ojson ValueToJSON(const ConfigValue& v);

ojson APIKeyToJSON(const APIKey& k, bool plainSecret) {
  ojson o = ojson::object();
  o["identifier"] = k.Identifier;
  o["key"] = k.Key;
  if (plainSecret) {
    auto plain = SecUnObfuscateKey(k.Secret);
    o["secret"] = plain.ok() ? plain.value() : std::string();
  } else {
    o["secret"] = k.Secret;
  }
  o["created"] = k.Created.FormatRFC3339Nano();
  o["revoked"] = k.Revoked.FormatRFC3339Nano();
  o["hostname"] = k.Hostname;
  return o;
}

ojson ValueToJSON(const ConfigValue& v) {
  struct V {
    ojson operator()(std::monostate) const { return nullptr; }
    ojson operator()(bool b) const { return b; }
    ojson operator()(int64_t i) const { return i; }
    ojson operator()(double d) const {
      // Integral numbers print without a fraction, as the file's other readers write them.
      if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return d;
    }
    ojson operator()(const std::string& s) const { return s; }
    ojson operator()(const util::Time& t) const { return t.FormatRFC3339Nano(); }
    ojson operator()(const APIKeyPtr& k) const {
      return k ? APIKeyToJSON(*k, false) : ojson(nullptr);
    }
    ojson operator()(const JSONText& t) const { return ojson::parse(t.text); }
  };
  return std::visit(V{}, v);
}

ConfigValue ValueFromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return std::monostate{};
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return j.get<double>();
    case json::value_t::string: return j.get<std::string>();
    default: return JSONText{j.dump()};
  }
}

Result<util::Time> TimeFromJSON(const json& j, const std::string& what) {
  if (j.is_null()) return util::Time();
  if (!j.is_string()) return errors::Errorf("secret store: {}: a time text expected, found {}", what, j.type_name());
  return util::Time::ParseRFC3339(j.get<std::string>());
}

Result<std::string> StringFromJSON(const json& j, const std::string& what) {
  if (j.is_null()) return std::string();
  if (!j.is_string()) return errors::Errorf("secret store: {}: a text expected, found {}", what, j.type_name());
  return j.get<std::string>();
}

}  // namespace

AgentCommonConfig::AgentCommonConfig() : maps_(std::make_unique<Maps>()) {}

std::shared_ptr<AgentCommonConfig> AgentCommonConfig::New() {
  return std::shared_ptr<AgentCommonConfig>(new AgentCommonConfig());
}

std::shared_ptr<AgentCommonConfig> AgentCommonConfig::Globalize() {
  std::lock_guard g(gCommonMu);
  gCommon = shared_from_this();
  return gCommon;
}

std::shared_ptr<AgentCommonConfig> GlobalAgentCommonConfig() {
  std::lock_guard g(gCommonMu);
  return gCommon;
}

Result<std::string> UnwrapDBPassword() {
  auto store = GlobalAgentCommonConfig();
  if (store && store->Exists(kDBPassword, ExtendedType)) return store->UnwrapString(kDBPassword, ExtendedType);
  return errors::New(
      "No configured MariaDB password in secret store. Rerun control agent's service db-genpw and "
      "then try again.");
}

AgentCommonConfig& AgentCommonConfig::Temp() {
  std::unique_lock l(m_);
  maps_->Extended[kTemporaryMark] = true;
  return *this;
}
bool AgentCommonConfig::IsTemp() const {
  std::shared_lock l(m_);
  return maps_->Extended.count(kTemporaryMark) > 0;
}
AgentCommonConfig& AgentCommonConfig::Encrypt() {
  std::unique_lock l(m_);
  maps_->Extended[kEncryptMark] = true;
  return *this;
}
bool AgentCommonConfig::IsEncrypt() const {
  std::shared_lock l(m_);
  return maps_->Extended.count(kEncryptMark) > 0;
}

AgentCommonConfig& AgentCommonConfig::Bind(const std::string& directory,
                                           const std::string& filenameNoExt) {
  std::unique_lock l(m_);
  directory_ = directory;
  filenameNoExt_ = filenameNoExt;
  return *this;
}

std::string AgentCommonConfig::Directory() const {
  std::shared_lock l(m_);
  return directory_;
}
std::string AgentCommonConfig::FilenameNoExt() const {
  std::shared_lock l(m_);
  return filenameNoExt_;
}

Error AgentCommonConfig::Add(const std::string& key, ConfigValue value, AgentCommonConfigType kind) {
  std::unique_lock l(m_);
  Maps& m = *maps_;
  switch (kind) {
    case AdminCredType:
    case NodeCredType: {
      auto* s = std::get_if<std::string>(&value);
      if (!s) return ErrUnexpectedConfigurationValueType;
      (*m.Creds(kind))[key] = Scrambled::Of(*s);
      Wipe(*s);
      break;
    }
    case ParameterType: m.Parameters[key] = std::move(value); break;
    case RegistrationKeyType: {
      auto* t = std::get_if<util::Time>(&value);
      if (!t) return ErrUnexpectedConfigurationValueType;
      m.RegistrationKeys[key] = *t;
      break;
    }
    case APIKeyType: {
      auto* k = std::get_if<APIKeyPtr>(&value);
      if (!k || !*k) return ErrUnexpectedConfigurationValueType;
      auto scrambled = SecObfuscateKey((*k)->Secret);
      if (!scrambled.ok()) return scrambled.error();
      Wipe((*k)->Secret);
      (*k)->Secret = std::move(scrambled.value());
      m.APIKeys[key] = *k;
      break;
    }
    default:
      if (key == kDBPassword) {
        auto* s = std::get_if<std::string>(&value);
        if (!s) return ErrUnexpectedConfigurationValueType;
        m.dbpw = Scrambled::Of(*s);
        Wipe(*s);
        m.Extended.erase(key);
      } else {
        m.Extended[key] = std::move(value);
      }
  }
  return writeBack();
}

Error AgentCommonConfig::Remove(const std::string& key, AgentCommonConfigType kind) {
  std::unique_lock l(m_);
  Maps& m = *maps_;
  switch (kind) {
    case AdminCredType:
    case NodeCredType: m.Creds(kind)->erase(key); break;
    case ParameterType: m.Parameters.erase(key); break;
    case RegistrationKeyType: m.RegistrationKeys.erase(key); break;
    case APIKeyType: m.APIKeys.erase(key); break;
    default:
      if (key == kDBPassword) m.dbpw.reset();
      m.Extended.erase(key);
  }
  return writeBack();
}

Error AgentCommonConfig::writeBack() {
  if (directory_.empty() || filenameNoExt_.empty()) return Error();
  return writeFile(directory_, filenameNoExt_, true);
}

bool AgentCommonConfig::Exists(const std::string& key, AgentCommonConfigType kind) const {
  std::shared_lock l(m_);
  return maps_->Has(key, kind);
}

Result<std::string> AgentCommonConfig::UnwrapString(const std::string& key,
                                                    AgentCommonConfigType kind) const {
  std::shared_lock l(m_);
  const Maps& m = *maps_;
  if (const auto* creds = m.Creds(kind)) {
    auto it = creds->find(key);
    return it == creds->end() ? std::string() : it->second.Reveal();
  }
  if (kind != ParameterType && key == kDBPassword && m.dbpw) return m.dbpw->Reveal();
  const auto& map = kind == ParameterType ? m.Parameters : m.Extended;
  auto it = map.find(key);
  if (it == map.end()) return ErrUnexpectedConfigurationValueType;
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return ErrUnexpectedConfigurationValueType;
}

Result<bool> AgentCommonConfig::UnwrapBool(const std::string& key, AgentCommonConfigType kind) const {
  std::shared_lock l(m_);
  const Maps& m = *maps_;
  if (kind == AdminCredType || kind == NodeCredType) return ErrUnexpectedConfigurationValueType;
  const auto& map = kind == ParameterType ? m.Parameters : m.Extended;
  auto it = map.find(key);
  if (it == map.end()) return ErrUnexpectedConfigurationValueType;
  if (auto* b = std::get_if<bool>(&it->second)) return *b;
  return ErrUnexpectedConfigurationValueType;
}

Result<ConfigValue> AgentCommonConfig::UnwrapInterface(const std::string& key,
                                                       AgentCommonConfigType kind) const {
  std::shared_lock l(m_);
  const Maps& m = *maps_;
  switch (kind) {
    case ParameterType: {
      auto it = m.Parameters.find(key);
      return it == m.Parameters.end() ? ConfigValue() : it->second;
    }
    case ExtendedType: {
      if (key == kDBPassword) {
        if (m.dbpw) return ConfigValue(m.dbpw->Reveal());
        if (!m.Extended.count(key)) return ConfigValue();
        return ErrUnexpectedConfigurationValueType;
      }
      auto it = m.Extended.find(key);
      return it == m.Extended.end() ? ConfigValue() : it->second;
    }
    case APIKeyType: {
      auto it = m.APIKeys.find(key);
      return ConfigValue(it == m.APIKeys.end() ? APIKeyPtr() : it->second);
    }
    default: return ErrUnexpectedConfigurationValueType;
  }
}

std::vector<std::string> AgentCommonConfig::Keys(AgentCommonConfigType kind) const {
  std::shared_lock l(m_);
  const Maps& m = *maps_;
  std::vector<std::string> out;
  auto collect = [&](const auto& map) {
    for (const auto& [k, v] : map) out.push_back(k);
  };
  switch (kind) {
    case AdminCredType: collect(m.Admins); break;
    case NodeCredType: collect(m.Nodes); break;
    case ParameterType: collect(m.Parameters); break;
    case ExtendedType:
      collect(m.Extended);
      if (m.dbpw) out.push_back(kDBPassword);
      break;
    case RegistrationKeyType: collect(m.RegistrationKeys); break;
    case APIKeyType: collect(m.APIKeys); break;
    default: break;
  }
  return out;
}

std::map<std::string, APIKeyPtr> AgentCommonConfig::GetAllAPIKeys() {
  std::unique_lock l(m_);
  return maps_->APIKeys;
}
std::map<std::string, util::Time> AgentCommonConfig::GetAllRegistrationKeys() {
  std::unique_lock l(m_);
  return maps_->RegistrationKeys;
}
util::Time AgentCommonConfig::GetRegistrationKeyTime(const std::string& key) {
  std::unique_lock l(m_);
  auto it = maps_->RegistrationKeys.find(key);
  return it == maps_->RegistrationKeys.end() ? util::Time() : it->second;
}

Result<std::string> AgentCommonConfig::JSONMarshalWithoutEscape(const std::string& prefix,
                                                                const std::string& indent) const {
  std::shared_lock l(m_);
  return marshal(prefix, indent);
}

// The plain JSON text. Works from the live maps under the caller's lock and
// never changes them (the JSON value is the deep copy with plain values).
Result<std::string> AgentCommonConfig::marshal(const std::string& prefix,
                                               const std::string& indent) const {
  const Maps& m = *maps_;
  try {
    ojson root = ojson::object();
    auto creds = [](const std::map<std::string, Scrambled>& map) {
      ojson o = ojson::object();
      for (const auto& [k, v] : map) o[k] = v.Reveal();
      return o;
    };
    root["Admins"] = creds(m.Admins);
    root["Nodes"] = creds(m.Nodes);
    ojson params = ojson::object();
    for (const auto& [k, v] : m.Parameters) params[k] = ValueToJSON(v);
    root["Parameters"] = std::move(params);
    ojson reg = ojson::object();
    for (const auto& [k, v] : m.RegistrationKeys) reg[k] = v.FormatRFC3339Nano();
    root["RegistrationKeys"] = std::move(reg);
    ojson keys = ojson::object();
    for (const auto& [k, v] : m.APIKeys) keys[k] = APIKeyToJSON(*v, true);
    root["APIKeys"] = std::move(keys);
    // Extended in key order, the plain "dbpw" in its place.
    std::map<std::string, ojson> ext;
    for (const auto& [k, v] : m.Extended) ext[k] = ValueToJSON(v);
    if (m.dbpw) ext[kDBPassword] = m.dbpw->Reveal();
    ojson e = ojson::object();
    for (auto& [k, v] : ext) e[k] = std::move(v);
    root["Extended"] = std::move(e);

    // One indent unit per level: dump with a single character, then widen.
    std::string text = root.dump(1, '\x01', false, ojson::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    out += prefix;
    for (char c : text) {
      if (c == '\x01') out += indent;
      else if (c == '\n') out += "\n" + prefix;
      else out += c;
    }
    out += "\n";
    // Scrub the intermediate texts that held plain passwords.
    Wipe(text);
    return out;
  } catch (const std::exception& ex) {
    return JSONError(ex);
  }
}

Error AgentCommonConfig::WriteFile(const std::string& directory, const std::string& filenameNoExt) {
  return writeFile(directory, filenameNoExt, false);
}

namespace {

// Gives a replacement the permissions of the file it replaces.
void KeepMode(const std::string& tmp, const std::string& target) {
  struct stat st;
  if (stat(target.c_str(), &st) == 0) chmod(tmp.c_str(), st.st_mode & 07777);
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

Error AgentCommonConfig::writeFile(const std::string& directory, const std::string& filenameNoExt,
                                   bool mutexLocked) {
  std::unique_lock<std::shared_mutex> l(m_, std::defer_lock);
  if (!mutexLocked) l.lock();
  if (directory.empty()) return ErrNoDirectoryPath;
  if (filenameNoExt.empty()) return ErrNoFilename;

  auto text = marshal("", "\t");
  if (!text.ok()) return text.error();
  std::string base = directory + "/" + filenameNoExt;
  std::string enc = base + ".enc", pwd = base + ".pwd";
  std::string encTmp = enc + ".tmp", pwdTmp = pwd + ".tmp";

  // Each step is durable before the next begins: files are synced before
  // they are renamed, and the directory after every rename or removal, so
  // that the disk never holds a later step without the earlier ones.
  const int stopAfter = gStopWritesAfter.load();
  int steps = 0;
  auto done = [&](Error e) {
    if (!e && ++steps == stopAfter) return internal::ErrStoreWriteStopped;
    return e;
  };
  auto replace = [&](const std::string& from, const std::string& to) {
    Error e = util::Rename(from, to);
    return done(e ? e : util::SyncDir(directory));
  };

  // The new pair is complete and synced before anything replaces the old
  // one. The store file is replaced first: a crash before the key follows
  // leaves the new key in the synced .pwd.tmp, where reading finds it. (The
  // other order would leave the new key beside the old store file, which
  // neither key then opens.)
  if (maps_->Extended.count(kEncryptMark)) {
    auto sealed = EncryptAESBytes(*text);
    Wipe(*text);
    if (!sealed.ok()) return sealed.error();
    Error e = done(util::WriteFile(pwdTmp, sealed->keyText, 0600, true));
    Wipe(sealed->keyText);
    if (!e) e = done(util::WriteFile(encTmp, sealed->data, 0600, true));
    if (e) return e;
    KeepMode(encTmp, enc);
    KeepMode(pwdTmp, pwd);
    if (Error e2 = replace(encTmp, enc)) return e2;
    return replace(pwdTmp, pwd);
  }
  Error e = done(util::WriteFile(encTmp, *text, 0600, true));
  Wipe(*text);
  if (e) return e;
  KeepMode(encTmp, enc);
  if (Error e2 = replace(encTmp, enc)) return e2;
  // A key left from a sealed past would no longer open the plain file.
  if (!FileExists(pwd)) return Error();
  Error removed = util::Remove(pwd);
  return done(removed ? removed : util::SyncDir(directory));
}

namespace {

// Fills maps from the decoded file; passwords are scrambled as they arrive.
Error finishInitialize(const json& root, AgentCommonConfig::Maps& m) {
  if (!root.is_object()) return errors::Errorf("secret store: an object expected, found {}", root.type_name());
  auto section = [&](const char* name) -> const json* {
    auto it = root.find(name);
    if (it == root.end() || it->is_null()) return nullptr;
    return &*it;
  };
  auto creds = [&](const char* name, std::map<std::string, Scrambled>& out) -> Error {
    const json* s = section(name);
    if (!s) return Error();
    if (!s->is_object()) return errors::Errorf("secret store: {}: an object expected, found {}", name, s->type_name());
    for (const auto& [k, v] : s->items()) {
      auto t = StringFromJSON(v, name);
      if (!t.ok()) return t.error();
      out[k] = Scrambled::Of(*t);
      Wipe(*t);
    }
    return Error();
  };
  if (Error e = creds("Admins", m.Admins)) return e;
  if (Error e = creds("Nodes", m.Nodes)) return e;
  for (auto [name, out] : {std::pair{"Parameters", &m.Parameters}, std::pair{"Extended", &m.Extended}}) {
    const json* s = section(name);
    if (!s) continue;
    if (!s->is_object()) return errors::Errorf("secret store: {}: an object expected, found {}", name, s->type_name());
    for (const auto& [k, v] : s->items()) (*out)[k] = ValueFromJSON(v);
  }
  if (auto it = m.Extended.find(kDBPassword); it != m.Extended.end()) {
    // A non-text "dbpw" is kept as it is; asking for it as text fails.
    if (auto* s = std::get_if<std::string>(&it->second)) {
      m.dbpw = Scrambled::Of(*s);
      Wipe(*s);
      m.Extended.erase(it);
    }
  }
  if (const json* s = section("RegistrationKeys")) {
    if (!s->is_object()) return errors::Errorf("secret store: RegistrationKeys: an object expected, found {}", s->type_name());
    for (const auto& [k, v] : s->items()) {
      auto t = TimeFromJSON(v, "RegistrationKeys");
      if (!t.ok()) return t.error();
      m.RegistrationKeys[k] = *t;
    }
  }
  if (const json* s = section("APIKeys")) {
    if (!s->is_object()) return errors::Errorf("secret store: APIKeys: an object expected, found {}", s->type_name());
    for (const auto& [k, v] : s->items()) {
      if (v.is_null()) continue;
      if (!v.is_object()) return errors::Errorf("secret store: API key {}: an object expected, found {}", k, v.type_name());
      auto key = std::make_shared<APIKey>();
      auto str = [&](const char* f, std::string& out) -> Error {
        auto it = v.find(f);
        if (it == v.end()) return Error();
        auto r = StringFromJSON(*it, f);
        if (!r.ok()) return r.error();
        out = std::move(r.value());
        return Error();
      };
      auto tm = [&](const char* f, util::Time& out) -> Error {
        auto it = v.find(f);
        if (it == v.end()) return Error();
        auto r = TimeFromJSON(*it, f);
        if (!r.ok()) return r.error();
        out = *r;
        return Error();
      };
      if (Error e = str("identifier", key->Identifier)) return e;
      if (Error e = str("key", key->Key)) return e;
      if (Error e = str("secret", key->Secret)) return e;
      if (Error e = tm("created", key->Created)) return e;
      if (Error e = tm("revoked", key->Revoked)) return e;
      if (Error e = str("hostname", key->Hostname)) return e;
      auto scrambled = SecObfuscateKey(key->Secret);
      Wipe(key->Secret);
      if (!scrambled.ok()) return errors::WithMessage(scrambled.error(), "API key " + k);
      key->Secret = std::move(scrambled.value());
      m.APIKeys[k] = std::move(key);
    }
  }
  return Error();
}

}  // namespace

Result<std::shared_ptr<AgentCommonConfig>> AgentCommonConfig::ReadFile(
    const std::string& directory, const std::string& filenameNoExt) {
  if (directory.empty()) return ErrNoDirectoryPath;
  if (filenameNoExt.empty()) return ErrNoFilename;
  std::string base = directory + "/" + filenameNoExt;
  std::string enc = base + ".enc", pwd = base + ".pwd", pwdTmp = pwd + ".tmp";

  auto content = util::ReadFile(enc);
  if (!content.ok()) return content.error();
  auto key = util::ReadFile(pwd);
  if (!key.ok() && !util::IsNotExist(key.error())) return key.error();
  bool sealed = key.ok();

  // The plain JSON text: the store file opened with its key, or, in the
  // window a crashed write leaves, with the pending key or as the plain file
  // that was to replace a sealed one.
  std::optional<std::string> text;
  bool usedPending = false;
  Error first;
  if (sealed) {
    auto r = DecryptAESBytes(*content, *key);
    if (r.ok()) text = std::move(r.value());
    else first = r.error();
  } else if (json::accept(*content)) {
    text = *content;
  }
  if (!text && FileExists(pwdTmp)) {
    if (auto k = util::ReadFile(pwdTmp); k.ok()) {
      if (auto r = DecryptAESBytes(*content, *k); r.ok()) {
        text = std::move(r.value());
        usedPending = true;
      }
      Wipe(*k);
    }
  }
  if (!text && sealed && json::accept(*content)) text = *content;
  if (key.ok()) Wipe(*key);
  if (!text) {
    if (first) return first;
    text = *content;  // let the decoder report what is wrong with it
  }
  Wipe(*content);

  auto store = New();
  try {
    json root = json::parse(*text);
    Wipe(*text);
    if (Error e = finishInitialize(root, *store->maps_)) return e;
  } catch (const std::exception& ex) {
    Wipe(*text);
    return JSONError(ex);
  }

  if (store->maps_->Extended.count(kTemporaryMark)) {
    if (Error e = util::Remove(enc)) return e;
    if (sealed)
      if (Error e = util::Remove(pwd)) return e;
    if (usedPending || FileExists(pwdTmp))
      if (Error e = util::Remove(pwdTmp)) return e;
    return store;
  }
  // Finish the interrupted write so that the pair opens on its own again.
  if (usedPending && !util::Rename(pwdTmp, pwd)) util::SyncDir(directory);
  store->directory_ = directory;
  store->filenameNoExt_ = filenameNoExt;
  return store;
}

}  // namespace jorv::sec
