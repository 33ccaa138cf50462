/*
 * Holds the sign-on accounts in a map ordered by kind and then name, and answers lookups, listings
 * and password checks from it. Put is where node ids are handed out, while Load takes the ids as
 * the text gives them. Save and Load are a pair: what one writes the other reads, with kinds
 * turned to words and back by the two functions at the top. Load fills a separate map first, so a
 * refused text leaves the accounts as they were.
 */
#include "platform/storage-server/accounts.h"

#include <algorithm>

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

const char* AccountKindName(AccountKind k) {
  switch (k) {
    case AccountKind::Node: return "node";
    case AccountKind::Admin: return "admin";
    case AccountKind::Server: return "server";
  }
  // Reached only for a value outside the three enumerators. The switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return "node";
}

std::optional<AccountKind> ParseAccountKind(std::string_view s) {
  if (s == "node") return AccountKind::Node;
  if (s == "admin") return AccountKind::Admin;
  if (s == "server") return AccountKind::Server;
  return std::nullopt;
}

// The pointer leads into the map. It outlives additions of other accounts, but not the removal of
// this one or a successful Load.
const Account* Accounts::Find(AccountKind kind, const std::string& name) const {
  auto it = accounts_.find({kind, name});
  return it == accounts_.end() ? nullptr : &it->second;
}

Account* Accounts::Find(AccountKind kind, const std::string& name) {
  auto it = accounts_.find({kind, name});
  return it == accounts_.end() ? nullptr : &it->second;
}

void Accounts::Put(Account a) {
  auto key = std::make_pair(a.kind, a.name);
  if (a.kind == AccountKind::Node && a.nodeId == 0) {
    if (auto it = accounts_.find(key); it != accounts_.end() && it->second.nodeId != 0) {
      a.nodeId = it->second.nodeId;
    } else {
      // The highest id in use plus one: with ids 1, 2 and 5 the new node gets 6, and the first
      // node gets 1. Gaps are not filled.
      uint64_t top = 0;
      for (auto& [k, o] : accounts_) top = std::max(top, o.nodeId);
      a.nodeId = top + 1;
    }
  }
  // The whole account is replaced, including locked, passwordExpired and signOns. A caller that
  // means to change one field has to start from the existing account.
  accounts_[key] = std::move(a);
}

bool Accounts::Remove(AccountKind kind, const std::string& name) { return accounts_.erase({kind, name}) > 0; }

std::vector<Account> Accounts::List() const {
  std::vector<Account> out;
  for (auto& [k, a] : accounts_) out.push_back(a);
  return out;
}

uint16_t Accounts::Authenticate(AccountKind kind, const std::string& name,
                                const std::string& password) const {
  const Account* a = Find(kind, name);
  if (!a) return kAuthFailure;
  // A node without a password (a replica whose password is not set yet)
  // signs on with none.
  if (a->kind == AccountKind::Node && a->password.empty()) return kAuthFailure;
  // Constant time over the stored length, so the answer's timing does not
  // leak how much of a guess matched.
  bool match = a->password.size() == password.size() &&
               CRYPTO_memcmp(a->password.data(), password.data(), password.size()) == 0;
  if (!match) return kAuthFailure;
  // Asked only after the password matched, so a wrong password for a locked account is a plain
  // failure. An account both locked and expired answers locked.
  if (a->locked) return kAuthIDLocked;
  if (a->passwordExpired) return kAuthPasswordExpired;
  return kAuthSuccess;
}

// signOns is left out, so the count begins at 0 again after a Load.
std::string Accounts::Save() const {
  nlohmann::json j = nlohmann::json::array();
  for (auto& [k, a] : accounts_)
    j.push_back({{"name", a.name},
                 {"kind", AccountKindName(a.kind)},
                 {"password", a.password},
                 {"locked", a.locked},
                 {"passwordExpired", a.passwordExpired},
                 {"nodeId", a.nodeId},
                 {"domain", a.domain},
                 {"replMode", a.replMode}});
  return StateText(std::move(j));
}

Error Accounts::Load(const std::string& text) {
  auto j = ParseStateText(text);
  if (!j.is_array()) return errors::New("accounts: not a JSON array");
  std::map<std::pair<AccountKind, std::string>, Account> loaded;
  for (auto& e : j) {
    if (!e.is_object() || !e.contains("name") || !e["name"].is_string())
      return errors::New("accounts: entry without a name");
    Account a;
    a.name = e["name"].get<std::string>();
    auto kind = ParseAccountKind(e.value("kind", "node"));
    if (!kind) return errors::Errorf("accounts: {}: unknown kind", a.name);
    a.kind = *kind;
    a.password = e.value("password", "");
    a.locked = e.value("locked", false);
    a.passwordExpired = e.value("passwordExpired", false);
    a.nodeId = e.value("nodeId", uint64_t{0});
    a.domain = e.value("domain", "");
    a.replMode = e.value("replMode", a.replMode);
    // If two entries share kind and name, the later one wins.
    loaded[{a.kind, a.name}] = std::move(a);
  }
  accounts_ = std::move(loaded);
  return {};
}

}  // namespace jorv::platform::storageserver
