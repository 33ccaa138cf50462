/*
 * Creates, lists and revokes the keys of the control agent from the command line. Each command
 * reads the configuration and then tries the store's lock, which decides the path: if the lock is
 * taken, an agent is running and the request goes to its HTTPS key route with the owner's
 * credentials; otherwise the command works on the store file itself and keeps the lock until it
 * returns. The configuration must be read first, because the lock, the certificates and the port
 * all come from CommonPod. Listings from either path arrive as the same AllKeys and share the two
 * printers.
 */
#include "service/key_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <fstream>
#include <ostream>
#include <sstream>
#include <vector>

#include <openssl/x509v3.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/http/request.h"
#include "common/logs/logs.h"
#include "common/util/file.h"
#include "control-agent/pod/core/config_checks.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/core/store_lock.h"
#include "control-agent/pod/credentials/secret_store.h"
#include "control-agent/util/package_values.h"
#include "security/sec/agent_security.h"
#include "security/sec/base64.h"
#include "security/sec/obfuscate.h"
#include "security/sec/password.h"
#include "security/sec/sec_errors.h"
#include "security/sec/tls.h"
#include "service/settings.h"

namespace jorv::service {

namespace {

constexpr const char* kKeyRoute = "internal/registration/key";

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

// The store's lock while no agent runs; none while a running primary holds
// it (the command then goes through that agent).
Result<std::optional<controlagent::pod::StoreLock>> lockUnlessRunning() {
  auto lock = controlagent::pod::TryLockSecretStore(controlagent::pod::CommonPod->Secret);
  if (!lock.ok() && sec::IsError(lock.error(), controlagent::pod::ErrStoreLocked))
    return std::optional<controlagent::pod::StoreLock>();
  if (!lock.ok()) return lock.error();
  return std::optional<controlagent::pod::StoreLock>(std::move(*lock));
}

struct Prereqs {
  std::string user, password;
};

// CollectKeyPrereqs: the instance owner's OS credentials for the running
// agent. Without an agent nothing checks them, so nothing is asked.
Result<Prereqs> collectKeyPrereqs(bool running) {
  Prereqs p;
  p.user = GlobalSettings().Service.InstanceUser;
  // The two erases trim blanks and tabs, so "  ann " becomes "ann". For a name of blanks alone the
  // first find gives npos and everything is erased; the second then gives npos + 1, which is 0,
  // and erases nothing more.
  p.user.erase(0, p.user.find_first_not_of(" \t"));
  p.user.erase(p.user.find_last_not_of(" \t") + 1);
  if (!running) return p;
  // With a configured user only the password is asked for; otherwise the prompt asks for both.
  if (!p.user.empty()) {
    auto pwd = sec::OSSecurePrompt();
    if (!pwd.ok()) {
      logs::LogErrorWithMsg("Encountered error while prompting for admin password.", {logs::Err(pwd.error())});
      return pwd.error();
    }
    p.password = std::move(*pwd);
    return p;
  }
  auto both = sec::OSPrompt();
  if (!both.ok()) {
    logs::LogErrorWithMsg("Encountered error while prompting for admin password.", {logs::Err(both.error())});
    return both.error();
  }
  p.user = std::move(both->user);
  p.password = std::move(both->password);
  return p;
}

// PrepareCerts: the agent's identity as the running agent keeps it, read
// only: the command contacts no server and makes no file.
std::shared_ptr<sec::AgentSecurityConfig> prepareCerts() {
  auto identity = sec::AgentSecurityConfig::Open(controlagent::pod::CommonPod->Secret, "");
  // The dereference that follows relies on LogFatal not returning, as a failed result has no
  // identity to give.
  if (!identity.ok()) logs::LogFatal("Failed to prepare certificates", {logs::Err(identity.error())});
  return *identity;
}

std::vector<std::string> dnsNames(X509* cert) {
  std::vector<std::string> out;
  // Returns a decoded copy that belongs to this function, or null when the certificate has no such
  // extension. The loop condition and GENERAL_NAMES_free both accept null.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* d = n->d.dNSName;
    // The length is passed explicitly because an ASN.1 string is counted and need not end in a
    // zero byte.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(d)), ASN1_STRING_length(d));
  }
  GENERAL_NAMES_free(names);
  return out;
}

// GenerateURL: this host as the agent's certificate names it, and the API
// port.
std::string generateURL(const sec::AgentSecurityConfig& identity) {
  X509* cert = identity.GetX509Certificate();
  if (!cert) {
    logs::LogErrorWithMsg("Failed to acquire cert.");
    logs::LogFatal("failed to generate url", {logs::Err(errors::New("cant get cert"))});
  }
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if
  // gethostname cuts off a long name.
  std::string host = ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
  // Takes the first DNS name of the certificate that contains the host name: for host "node1" and
  // the names "localhost" and "node1.lan" it is "node1.lan". With no match the bare host name
  // stays. An empty host name is excluded because it would be found in every name.
  for (const std::string& n : dnsNames(cert))
    if (!host.empty() && n.find(host) != std::string::npos && controlagent::pod::IsValidHost(n)) {
      host = n;
      break;
    }
  std::string url = host + ":" + std::to_string(controlagent::pod::CommonPod->S.ApiPort);
  logs::LogDebug(logs::TrApi, "url to acess", {logs::String("url", url)});
  return url;
}

// One call of the key route on the running agent, with its peer TLS
// configuration and the instance owner's credentials.
Result<http::ClientResponse> callAgent(const std::string& method, const std::string& suffix, const std::string& body,
                                       const Prereqs& p) {
  auto identity = prepareCerts();
  const std::string hostPort = generateURL(*identity);
  auto tls = identity->PeerAgentTLSConfig();
  if (!tls.ok()) return tls.error();
  http::ClientOptions o;
  o.tls = *tls;
  o.namePeer = [](SSL* ssl, std::string_view host) { return sec::SetPeerHost(ssl, host); };
  // Past the agent's own request time-out an answer no longer comes.
  o.timeout = std::chrono::seconds(600);
  http::Client client(std::move(o));
  http::ClientRequest req;
  req.method = method;
  req.url = "https://" + hostPort + std::string(controlagent::util::API_PREFIX) + kKeyRoute + suffix;
  req.headers.Add("Authorization", "Basic " + sec::Base64Encode(p.user + ":" + p.password));
  // The process makes a single call, so there is no use in keeping the connection open.
  req.headers.Add("Connection", "close");
  // An empty body is sent without a content type; that is how a key for no particular account is
  // requested, and how the listing and the revocation are sent.
  if (!body.empty()) {
    req.headers.Add("Content-Type", "application/json");
    req.body = body;
  }
  return client.Do(req);
}

// Going through whole Unix seconds drops the fraction, so a time of 10:15:30.75 is listed as
// 10:15:30.
std::string secondsText(const util::Time& t) { return util::Time::FromUnix(t.Unix()).FormatRFC3339Nano(); }

// Cells end at tabs; the cells of one column in consecutive lines are padded
// to the widest of them, at least minWidth. A line with fewer cells ends the
// column's run, as does an empty line.
std::string alignColumns(const std::string& text, size_t minWidth) {
  std::vector<std::vector<std::string>> lines;  // terminated cells, then the rest
  {
    size_t pos = 0;
    // The comparison includes the end of the text, so a final newline yields one last empty line
    // and the output ends in a newline as well.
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
      // The last cell of a line is not ended by a tab, so a line takes part in a column only if
      // another cell follows.
      if (lines[i].size() <= col + 1) {
        ++i;
        continue;
      }
      size_t j = i, w = minWidth;
      // j stops at the first line without this column, and the widest cell in between sets the
      // width for lines i to j - 1. Separate key blocks are therefore aligned independently.
      for (; j < lines.size() && lines[j].size() > col + 1; ++j) w = std::max(w, lines[j][col].size());
      for (size_t k = i; k < j; ++k) width[k][col] = w;
      i = j;
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t col = 0; col < lines[i].size(); ++col) {
      out += lines[i][col];
      // Every cell followed by another got a width of at least its own size above, so the
      // subtraction cannot wrap around. Last cells get no padding, which avoids trailing blanks.
      if (col + 1 < lines[i].size()) out.append(width[i][col] - lines[i][col].size(), ' ');
    }
    if (i + 1 < lines.size()) out += '\n';
  }
  return out;
}

// A field quoted as CSV writers do: when it holds the separator, a quote or
// a line end, or starts with a blank.
std::string csvField(const std::string& f, char sep) {
  // Quotes inside the field are doubled: say "hi" becomes "say ""hi""". With ';' as separator a;b
  // is quoted, but a,b is not. An empty field stays empty.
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

// Reads the store file directly. ListAllKeys calls it while holding the store's lock, so no agent
// changes the file meanwhile.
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

// GenerateRegistrationKeyRest: POST on the key route, with the account the
// key is made for.
Result<std::string> generateRegistrationKeyRest(const Prereqs& p, const std::string& account) {
  auto r = callAgent("POST", "", account.empty() ? "" : nlohmann::json{{"identifier", account}}.dump(), p);
  if (!r.ok()) return r.error();
  // Refused credentials keep an error value of their own, so that a caller can tell them from
  // other failures.
  if (r->status == 401) return controlagent::util::ErrBadAuth;
  if (r->status != 200) {
    logs::LogErrorWithMsg("Online control agent failed to process request, check online control agent log",
                          {logs::Int("status", r->status)});
    return errors::Errorf("the control agent answered {}", r->status);
  }
  // With exceptions turned off, a body that is not JSON parses to a discarded value; that is no
  // object, so the same test catches it.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) {
    logs::LogErrorWithMsg("Failed to unmarshal response from online control agent");
    return errors::New("the control agent's answer holds no key");
  }
  return j["key"].get<std::string>();
}

// The listing through the running agent.
Result<AllKeys> listAllKeysRest(const Prereqs& p) {
  auto r = callAgent("GET", "", "", p);
  // Folds a failed call and a refused login into one error, logged in one place. Other statuses
  // are handled below, with their number.
  Error e = !r.ok() ? r.error() : r->status == 401 ? controlagent::util::ErrBadAuth : Error();
  if (e) {
    logs::LogErrorWithMsg("Failed to contact online control agent", {logs::Err(e)});
    return e;
  }
  if (r->status != 200) {
    logs::LogErrorWithMsg("Online control agent failed to process request, check online control agent log",
                          {logs::Int("status", r->status)});
    return errors::Errorf("the control agent answered {}", r->status);
  }
  auto keys = controlagent::api::AllKeysFromJSON(r->body);
  if (!keys.ok())
    logs::LogErrorWithMsg("Failed to unmarshal response from online control agent", {logs::Err(keys.error())});
  return keys;
}

}  // namespace

Error GenerateRegistrationKey(std::ostream& out) {
  const std::string account = GlobalSettings().Service.KeyAccount;
  if (Error e = readConfig()) {
    logs::LogErrorWithMsg("Error preparing pre-requisites", {logs::Err(e)});
    return e;
  }
  // Checked before the lock and the prompt, so a mistyped account fails without asking for a
  // password.
  if (!account.empty() && !controlagent::pod::IsAccountIdentifier(account)) {
    Error e = errors::Errorf("account {} is no account identifier", account);
    logs::LogErrorWithMsg("Error preparing pre-requisites", {logs::Err(e)});
    return e;
  }
  auto lock = lockUnlessRunning();
  if (!lock.ok()) {
    logs::LogErrorWithMsg("Failed to generate registration key", {logs::Err(lock.error())});
    return lock.error();
  }
  // An empty optional means that an agent holds the lock.
  const bool running = !lock->has_value();
  auto prereqs = collectKeyPrereqs(running);
  if (!prereqs.ok()) {
    logs::LogErrorWithMsg("Error preparing pre-requisites", {logs::Err(prereqs.error())});
    return prereqs.error();
  }
  std::string key;
  if (running) {
    auto got = generateRegistrationKeyRest(*prereqs, account);
    if (!got.ok()) {
      logs::LogErrorWithMsg("Failed to obtain registration key from running agent", {logs::Err(got.error())});
      return got.error();
    }
    key = *got;
  } else {
    const std::string dir = controlagent::pod::CommonPod->Secret;
    // Must succeed before the global store configuration is used on the next lines. Its error and
    // that of the key generation share the log message below.
    Error e = controlagent::pod::CreateOrReadAPIKeyStore(controlagent::pod::kAPIStoreFile, dir, false);
    if (!e) {
      auto made = controlagent::pod::GenerateRegistrationKeyInternal(*sec::GlobalAgentCommonConfig(), account);
      if (made.ok())
        key = made->Key;
      else
        e = made.error();
    }
    if (e) {
      logs::LogErrorWithMsg("Failed to generate registration key", {logs::Err(e)});
      return e;
    }
  }
  // Reached only on success, and nothing else is written to out, so a script can capture the line
  // as the key.
  out << key << "\n";
  out.flush();
  return Error();
}

void PrintAllKeysTab(const AllKeys& keys, bool omitHeader, std::ostream& out) {
  std::string text;
  for (const auto& [k, rec] : keys.APIKeys) {
    // Without labels the text has no tabs, so alignColumns returns it unchanged and a value is
    // known by its line. An API key takes six lines, the sixth holding the revocation time or
    // nothing; a registration key takes three.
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
  // A registration key belongs to no host yet, so its labelled block leaves Hostname and
  // Identifier blank.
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
  // Also guards front() below, which is undefined on an empty string. Only the first character
  // counts, so ";;" separates with one ';'.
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
  // Fills the unused fields with empty strings, so these rows have the same six columns as the
  // header and the API keys.
  for (const auto& [k, created] : keys.RegistrationKeys) row({"", "", "Open Registration Key", k, secondsText(created), ""});
}

Error ListAllKeys(std::ostream& out) {
  const ControlAgentService& c = GlobalSettings().Service;
  if (Error e = readConfig()) {
    logs::LogErrorWithMsg("Failed to collect startup information", {logs::Err(e)});
    return e;
  }
  // The lock tells whether an agent owns the store; then the listing comes
  // from that agent, which may hold changes the file does not yet show.
  auto lock = lockUnlessRunning();
  if (!lock.ok()) {
    logs::LogErrorWithMsg("Failed to read the secret store", {logs::Err(lock.error())});
    return lock.error();
  }
  const bool running = !lock->has_value();
  auto prereqs = collectKeyPrereqs(running);
  if (!prereqs.ok()) {
    logs::LogErrorWithMsg("Failed to collect startup information", {logs::Err(prereqs.error())});
    return prereqs.error();
  }
  auto keys = running ? listAllKeysRest(*prereqs) : readKeys();
  if (!keys.ok()) {
    // listAllKeysRest has already logged its own failure, so only the local path logs here.
    if (!running) logs::LogErrorWithMsg("Failed to read the secret store", {logs::Err(keys.error())});
    return keys.error();
  }
  // The listing is built completely in memory before the destination is chosen, so both
  // destinations get the same text.
  std::ostringstream text;
  // Only the exact word "tab" selects the aligned layout. Any other value is taken as a CSV
  // separator, and an empty one gives an empty listing.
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
  auto lock = lockUnlessRunning();
  // Holds no error when the lock attempt succeeded, also when an agent is running. The steps below
  // run only while e is clear, so a lock failure falls through to the common message at the end.
  Error e = lock.error();
  const bool running = lock.ok() && !lock->has_value();
  // Starts as an empty success and is replaced once the credentials have been collected.
  Result<Prereqs> prereqs = Prereqs{};
  if (!e) {
    prereqs = collectKeyPrereqs(running);
    if (!prereqs.ok()) {
      logs::LogErrorWithMsg("Failed to collect startup information", {logs::Err(prereqs.error())});
      return prereqs.error();
    }
  }
  if (!e && running) {
    // A revocation that did not happen is a failure, also when the agent
    // could not be reached.
    auto r = callAgent("DELETE", "/" + http::QueryEscape(key), "", *prereqs);
    if (!r.ok()) {
      logs::LogErrorWithMsg("Failed to contact online control agent", {logs::Err(r.error())});
      return r.error();
    }
    // Unlike the other two commands, a refused login is not singled out here: a 401 is reported by
    // its number like any other status.
    if (r->status != 200) {
      logs::LogErrorWithMsg("Online control agent failed to revoke key, check main control agent log",
                            {logs::Int("status", r->status)});
      return errors::Errorf("the control agent answered {}", r->status);
    }
    return Error();
  }
  if (!e)
    e = controlagent::pod::CreateOrReadAPIKeyStore(controlagent::pod::kAPIStoreFile,
                                                   controlagent::pod::CommonPod->Secret, true);
  // Works on the global configuration, so it may run only after the store was opened without
  // error.
  if (!e) e = controlagent::pod::RevokeStoredKey(*sec::GlobalAgentCommonConfig(), key);
  if (e) {
    logs::LogErrorWithMsg("Failed to revoke key", {logs::Err(e)});
    return e;
  }
  return Error();
}

}  // namespace jorv::service
