#include "service/key_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

#include "common/logs/logs.h"
#include "common/util/file.h"
#include "security/sec/sec_errors.h"
#include "control-agent/pod/pod.h"
#include "control-agent/pod/secret_store.h"
#include "control-agent/pod/store_lock.h"
#include "security/sec/obfuscate.h"
#include "security/sec/password.h"
#include "service/settings.h"

namespace jorv::service {

namespace {

constexpr int kRegistrationKeyLength = 40;

// Reads the command's configuration into the common pod; its secret
// directory is then CommonPod->Secret.
Error readConfig() {
  controlagent::pod::Pod& common = *controlagent::pod::CommonPod;
  common.ConfigPath = GlobalSettings().Service.ConfigPath;
  if (Error e = common.ReadConfigSetlore()) {
    logs::LogErrorWithMsg("Encountered error reading config file.", {logs::Err(e)});
    return e;
  }
  return Error();
}

// The store's lock, or the answer for a store that a running agent owns:
// the commands' route through the agent is not part of this build.
Result<controlagent::pod::StoreLock> lockOffline(const std::string& command) {
  auto lock = controlagent::pod::TryLockSecretStore(controlagent::pod::CommonPod->Secret);
  if (!lock.ok() && sec::IsError(lock.error(), controlagent::pod::ErrStoreLocked))
    return errors::New("service " + command + " through a running control agent is not available yet");
  return lock;
}

std::string secondsText(const util::Time& t) { return util::Time::FromUnix(t.Unix()).FormatRFC3339Nano(); }

// Cells end at tabs; the cells of one column in consecutive lines are padded
// to the widest of them, at least minWidth. A line with fewer cells ends the
// column's run, as does an empty line.
std::string alignColumns(const std::string& text, size_t minWidth) {
  std::vector<std::vector<std::string>> lines;  // terminated cells, then the rest
  {
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      std::vector<std::string> cells;
      size_t c = 0;
      for (size_t tab; (tab = line.find('\t', c)) != std::string::npos; c = tab + 1) cells.push_back(line.substr(c, tab - c));
      cells.push_back(line.substr(c));
      lines.push_back(std::move(cells));
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
  }
  std::vector<std::vector<size_t>> width(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) width[i].assign(lines[i].size(), 0);
  size_t maxCols = 0;
  for (const auto& l : lines) maxCols = std::max(maxCols, l.size());
  for (size_t col = 0; col + 1 < maxCols; ++col) {
    for (size_t i = 0; i < lines.size();) {
      if (lines[i].size() <= col + 1) {
        ++i;
        continue;
      }
      size_t j = i, w = minWidth;
      for (; j < lines.size() && lines[j].size() > col + 1; ++j) w = std::max(w, lines[j][col].size());
      for (size_t k = i; k < j; ++k) width[k][col] = w;
      i = j;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t col = 0; col < lines[i].size(); ++col) {
      out += lines[i][col];
      if (col + 1 < lines[i].size()) out.append(width[i][col] - lines[i][col].size(), ' ');
    }
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// A field quoted as CSV writers do: when it holds the separator, a quote or
// a line end, or starts with a blank.
std::string csvField(const std::string& f, char sep) {
  bool quote = !f.empty() && (f.find(sep) != std::string::npos || f.find_first_of("\"\r\n") != std::string::npos ||
                              f.front() == ' ' || f.front() == '\t');
  if (!quote) return f;
  std::string q = "\"";
  for (char c : f) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

Result<AllKeys> readKeys() {
  AllKeys keys;
  const std::string dir = controlagent::pod::CommonPod->Secret;
  struct stat st;
  if (::stat((dir + "/" + controlagent::pod::kAPIStoreFile).c_str(), &st) != 0) {
    if (errno == ENOENT) return keys;  // no store yet: nothing to list
    return jorv::util::MakePathError("stat", dir + "/" + controlagent::pod::kAPIStoreFile, errno);
  }
  auto store = sec::ReadAgentCommonConfigurationFile(dir, controlagent::pod::kAPIStoreName);
  if (!store.ok()) return store.error();
  keys.RegistrationKeys = (*store)->GetAllRegistrationKeys();
  keys.APIKeys = (*store)->GetAllAPIKeys();
  return keys;
}

}  // namespace

Error GenerateRegistrationKey(std::ostream& out) {
  if (Error e = readConfig()) {
    logs::LogErrorWithMsg("Error preparing pre-requisites", {logs::Err(e)});
    return e;
  }
  auto lock = lockOffline("gen-key");
  if (!lock.ok()) {
    logs::LogErrorWithMsg("Failed to generate registration key", {logs::Err(lock.error())});
    return lock.error();
  }
  const std::string dir = controlagent::pod::CommonPod->Secret;
  Error e = controlagent::pod::CreateOrReadAPIKeyStore(controlagent::pod::kAPIStoreFile, dir, false);
  std::string key;
  if (!e) {
    auto drawn = sec::GenerateSecret(kRegistrationKeyLength, sec::kAlphanumeric);
    if (!drawn.ok())
      e = drawn.error();
    else if (!(e = sec::GlobalAgentCommonConfig()->Add(*drawn, util::Time::Now(), sec::RegistrationKeyType)))
      key = *drawn;
  }
  if (e) {
    logs::LogErrorWithMsg("Failed to generate registration key", {logs::Err(e)});
    return e;
  }
  out << key << "\n";
  out.flush();
  return Error();
}

void PrintAllKeysTab(const AllKeys& keys, bool omitHeader, std::ostream& out) {
  std::string text;
  for (const auto& [k, rec] : keys.APIKeys) {
    if (omitHeader) {
      text += rec->Hostname + "\n" + rec->Identifier + "\nAPI Key\n" + rec->Key + "\n" + secondsText(rec->Created) + "\n";
      if (rec->IsRevoked()) text += secondsText(rec->Revoked);
    } else {
      text += "Hostname:\t\t" + rec->Hostname + "\nIdentifier:\t\t" + rec->Identifier + "\nType:\t\tAPI Key\nKey:\t\t" +
              rec->Key + "\nCreation Time:\t\t" + secondsText(rec->Created) + "\n";
      if (rec->IsRevoked()) text += "Revocation Time\t\t" + secondsText(rec->Revoked) + "\n";
    }
    text += "\n\n";
  }
  for (const auto& [k, created] : keys.RegistrationKeys) {
    if (omitHeader)
      text += "Open Registration Key\n" + k + "\n" + secondsText(created);
    else
      text += "Hostname:\nIdentifier:\nType:\t\tOpen Registration Key\nKey:\t\t" + k + "\nCreation Time:\t\t" +
              secondsText(created);
    text += "\n\n";
  }
  out << alignColumns(text, 10);
}

void PrintAllKeysCsv(const AllKeys& keys, const std::string& separator, bool omitHeader, std::ostream& out) {
  if (separator.empty()) return;
  const char sep = separator.front();
  auto row = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) out << (i ? std::string(1, sep) : "") << csvField(fields[i], sep);
    out << "\n";
  };
  if (!omitHeader) row({"Hostname", "Identifier", "Type", "Key", "Creation Time", "Revocation Time"});
  for (const auto& [k, rec] : keys.APIKeys)
    row({rec->Hostname, rec->Identifier, "API Key", rec->Key, secondsText(rec->Created),
         rec->IsRevoked() ? secondsText(rec->Revoked) : ""});
  for (const auto& [k, created] : keys.RegistrationKeys) row({"", "", "Open Registration Key", k, secondsText(created), ""});
}

Error ListAllKeys(std::ostream& out) {
  const ControlAgentService& c = GlobalSettings().Service;
  if (Error e = readConfig()) {
    logs::LogErrorWithMsg("Failed to collect startup information", {logs::Err(e)});
    return e;
  }
  // The lock only tells whether an agent owns the store; reading needs none.
  auto lock = lockOffline("ls-keys");
  if (!lock.ok()) {
    logs::LogErrorWithMsg("Failed to read the secret store", {logs::Err(lock.error())});
    return lock.error();
  }
  auto keys = readKeys();
  if (!keys.ok()) {
    logs::LogErrorWithMsg("Failed to read the secret store", {logs::Err(keys.error())});
    return keys.error();
  }
  std::ostringstream text;
  if (c.TableSep == "tab")
    PrintAllKeysTab(*keys, c.OmitHeader, text);
  else
    PrintAllKeysCsv(*keys, c.TableSep, c.OmitHeader, text);
  if (c.OutputFile.empty()) {
    out << text.str();
    out.flush();
    return Error();
  }
  Error e = jorv::util::WriteFile(c.OutputFile, text.str(), 0600);
  // An existing file keeps its mode on open; the listing is the user's alone.
  if (!e && ::chmod(c.OutputFile.c_str(), 0600) != 0) e = jorv::util::MakePathError("chmod", c.OutputFile, errno);
  if (e) {
    logs::LogErrorWithMsg("Error saving output file", {logs::Err(e)});
    return e;
  }
  return Error();
}

Error RevokeKey() {
  const std::string key = GlobalSettings().Service.KeyToDelete;
  if (Error e = readConfig()) {
    logs::LogErrorWithMsg("Failed to collect startup information", {logs::Err(e)});
    return e;
  }
  auto lock = lockOffline("rm-key");
  Error e = lock.error();
  if (!e) e = controlagent::pod::CreateOrReadAPIKeyStore(controlagent::pod::kAPIStoreFile,
                                                        controlagent::pod::CommonPod->Secret, true);
  if (!e) {
    auto store = sec::GlobalAgentCommonConfig();
    auto apiKeys = store->GetAllAPIKeys();
    if (auto it = apiKeys.find(key); it != apiKeys.end()) {
      // A new record in place of the live one: the store scrambles the
      // secret of what it is given, so it gets the plain secret back.
      auto revoked = std::make_shared<sec::APIKey>(*it->second);
      auto plain = sec::SecUnObfuscateKey(revoked->Secret);
      if (!plain.ok()) {
        e = plain.error();
      } else {
        revoked->Secret = *plain;
        revoked->Revoked = util::Time::Now();
        e = store->Add(key, revoked, sec::APIKeyType);
      }
    } else if (store->Exists(key, sec::RegistrationKeyType)) {
      e = store->Remove(key, sec::RegistrationKeyType);
    }
  }
  if (e) {
    logs::LogErrorWithMsg("Failed to revoke key", {logs::Err(e)});
    return e;
  }
  return Error();
}

}  // namespace jorv::service
