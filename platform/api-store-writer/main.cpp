// api-store-writer: writes entries into the primary's secret store
// (<secrets>/api.enc and api.pwd) while no control agent runs, as the
// administrator sync, the database password, key generation and
// registration will: see README.md.
//
// Secrets come from standard input only (one line, no echo on a terminal),
// never from the command line, where other users of the host could read
// them. An existing store is read and updated in place; a missing one is
// made empty and encrypted first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/util/time.h"
#include "control-agent/api/partner_certs.h"
#include "security/sec/cert.h"
#include "security/sec/pem.h"
#include "security/sec/password.h"
#include "security/sec/sec_errors.h"
#include "security/sec/secret_store.h"

namespace {

namespace sec = jorv::sec;
using jorv::Error;
using jorv::Result;
using jorv::util::Time;

constexpr const char* kProgram = "api-store-writer";
constexpr const char* kStoreName = "api";

void fail(const std::string& what) { std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str()); }

// One secret line from standard input; the prompt shows only on a terminal.
Result<std::string> readSecret(const std::string& what) {
  // With a pipe or file as input, the prompt is empty and the printer drops what it is given. On a
  // terminal the prompt goes to stderr, which leaves stdout free.
  const bool tty = ::isatty(STDIN_FILENO);
  auto toStderr = [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); };
  auto r = sec::SecurePromptFrom(STDIN_FILENO, tty ? "Enter the " + what + ": " : std::string(),
                                 tty ? sec::Printer(toStderr) : sec::Printer([](std::string_view) {}),
                                 sec::promptTimeout);
  if (r.ok()) return r;
  // Missing input gets a plain message; another failure keeps its own cause in the text.
  if (sec::IsError(r.error(), sec::ErrMissingCredentials)) return jorv::errors::New("no " + what + " on standard input");
  return jorv::errors::WithMessage(r.error(), "no " + what + " on standard input");
}

Result<Time> timeOption(const std::string& text, const char* name) {
  // An empty text stands for an option that was not given, so the current time is used. A text
  // that does not parse is an error that carries the option's name, not a fallback to now.
  if (text.empty()) return Time::Now();
  auto t = Time::ParseRFC3339(text);
  if (!t.ok()) return jorv::errors::WithMessagef(t.error(), "{}", name);
  return t;
}

// The store of the directory, bound to its files: read when there, else new,
// empty and encrypted.
Result<std::shared_ptr<sec::AgentCommonConfig>> openStore(const std::string& dir) {
  if (::access((dir + "/" + kStoreName + ".enc").c_str(), F_OK) == 0) return sec::ReadAgentCommonConfigurationFile(dir, kStoreName);
  // Only ENOENT means that there is no store yet. Any other failure, such as a directory that may
  // not be searched, has to end here, or an existing store would be taken for a missing one and a
  // new empty one set up in its place.
  if (errno != ENOENT) return jorv::errors::Errorf("{}/{}.enc: {}", dir, kStoreName, std::strerror(errno));
  auto store = sec::NewAgentCommonConfiguration();
  // The new store is tied to its directory and name here because main calls nothing but Add on it
  // afterwards; there is no separate save step.
  store->Encrypt().Bind(dir, kStoreName);
  return store;
}

// Files the certificate of certFile as CAs/<name>, paired with the account.
Error writePartnerCert(const std::string& dir, const std::string& name, const std::string& certFile,
                       const std::string& identifier) {
  std::ifstream in(certFile, std::ios::binary);
  if (!in) return jorv::errors::Errorf("{}: cannot be read", certFile);
  std::ostringstream ss;
  ss << in.rdbuf();
  auto certs = sec::CertificatesFromPEM(ss.str());
  // The certificate is read and parsed before the set is loaded, so a wrong file ends the command
  // before File is called.
  if (certs.empty()) return jorv::errors::Errorf("{}: no PEM certificate", certFile);
  auto set = jorv::controlagent::api::PartnerCertificates::Load(dir);
  if (!set.ok()) return set.error();
  // Only the first certificate of the file is used, in DER form; others that follow it in a chain
  // are ignored.
  return (*set)->File(name, sec::X509Der(certs.front().get()), identifier);
}

// Removes CAs/<name> and its pairing.
Error removePartnerCert(const std::string& dir, const std::string& name) {
  auto set = jorv::controlagent::api::PartnerCertificates::Load(dir);
  if (!set.ok()) return set.error();
  return (*set)->Remove(name);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Writes entries into the primary's secret store (api.enc, api.pwd) offline.", kProgram);
  // Exactly one subcommand must be given, so one branch below applies in each run.
  app.require_subcommand(1);
  std::string secrets;
  app.add_option("--secrets", secrets, "The secret directory of the primary")->required();
  // Lets --secrets also stand after the subcommand's name. Subcommands inherit this setting when
  // they are created, so the call has to come before the add_subcommand calls.
  app.fallthrough();

  std::string adminName = "VARNEL-JORV-ADMIN", setTime;
  auto* admin = app.add_subcommand("admin", "The administrator's password (standard input) and its set time");
  admin->add_option("--name", adminName, "The administrator's name")->capture_default_str();
  admin->add_option("--set-time", setTime, "When the password was set, RFC 3339 (default: now)");

  auto* dbpw = app.add_subcommand("dbpw", "The database password (standard input)");

  // These variables are shared: identifier also serves partner-cert, and created also serves
  // registration-key. They cannot clash, as only one subcommand is parsed per run.
  std::string identifier, key, hostname, created;
  auto* apiKey = app.add_subcommand("api-key", "An account's API key; its secret on standard input");
  apiKey->add_option("--identifier", identifier, "The account")->required();
  apiKey->add_option("--key", key, "The API key")->required();
  apiKey->add_option("--hostname", hostname, "The host the account registered from")->required();
  apiKey->add_option("--created", created, "When the key was made, RFC 3339 (default: now)");

  auto* regKey = app.add_subcommand("registration-key", "A registration key (standard input)");
  regKey->add_option("--created", created, "When the key was made, RFC 3339 (default: now)");

  std::string certName, certFile;
  bool removeCert = false;
  auto* partner = app.add_subcommand("partner-cert", "A partner's certificate in CAs/, accepted for one account");
  partner->add_option("--name", certName, "The certificate's file name in CAs/")->required();
  partner->add_option("--cert", certFile, "The PEM certificate to write");
  partner->add_option("--identifier", identifier, "The account it is accepted for");
  // Because removal needs only the name, --cert and --identifier are not marked as required; the
  // check after parsing asks for them when this flag is absent.
  partner->add_flag("--remove", removeCert, "Remove the certificate and its pairing instead");

  CLI11_PARSE(app, argc, argv);

  // Handled before openStore, so working on a partner's certificate neither reads the secret store
  // nor sets up a new one.
  if (partner->parsed()) {
    Error e;
    if (removeCert) e = removePartnerCert(secrets, certName);
    else if (certFile.empty() || identifier.empty()) e = jorv::errors::New("--cert and --identifier are required");
    else e = writePartnerCert(secrets, certName, certFile, identifier);
    if (e) {
      fail(e.Message());
      return 1;
    }
    return 0;
  }

  auto store = openStore(secrets);
  if (!store.ok()) {
    fail(store.error().Message());
    return 1;
  }
  sec::AgentCommonConfig& s = **store;
  Error err;
  if (admin->parsed()) {
    auto when = timeOption(setTime, "--set-time");
    // The time is parsed first, so a mistyped --set-time ends the command before anyone is asked
    // for the password. Its error travels on in place of the password, and *when is read only if
    // both succeeded. The api-key and registration-key branches work the same way.
    auto pw = when.ok() ? readSecret("administrator password") : Result<std::string>(when.error());
    if (!pw.ok()) err = pw.error();
    else if (!(err = s.Add(adminName, std::move(*pw), sec::AdminCredType)))
      err = s.Add(adminName + "_rotation_time", when->FormatRFC3339Local(), sec::ExtendedType);
  } else if (dbpw->parsed()) {
    auto pw = readSecret("database password");
    err = pw.ok() ? s.Add("dbpw", std::move(*pw), sec::ExtendedType) : pw.error();
  } else if (apiKey->parsed()) {
    auto when = timeOption(created, "--created");
    auto secret = when.ok() ? readSecret("API key secret") : Result<std::string>(when.error());
    if (!secret.ok()) {
      err = secret.error();
    } else if (secret->size() % 8 != 0) {
      // A secret of 42 bytes is refused, one of 40 is accepted. The refused one is not moved into
      // a record, so it is wiped here.
      sec::Wipe(*secret);
      err = jorv::errors::New("an API key secret's length must be a multiple of 8");
    } else {
      auto rec = std::make_shared<sec::APIKey>();
      rec->Identifier = identifier;
      rec->Key = key;
      rec->Secret = std::move(*secret);
      rec->Created = *when;
      // The new key is recorded as not revoked by placing its revocation at infinite time.
      rec->Revoked = sec::PlusInfiniteTime;
      rec->Hostname = hostname;
      // The entry is filed under the API key itself; the account is found only inside the record.
      err = s.Add(key, rec, sec::APIKeyType);
    }
  } else if (regKey->parsed()) {
    auto when = timeOption(created, "--created");
    auto k = when.ok() ? readSecret("registration key") : Result<std::string>(when.error());
    // The registration key read from standard input is itself the entry's name, and its creation
    // time is the value.
    err = k.ok() ? s.Add(*k, *when, sec::RegistrationKeyType) : k.error();
  }
  if (err) {
    fail(err.Message());
    return 1;
  }
  return 0;
}
