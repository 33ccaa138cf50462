// The stand-in's account table: the nodes, administrators and partner
// servers that may sign on, with passwords that may change at run time.
//
// A session type picks the kind of account it signs on as: node and agent
// sessions (4, 27) a node, administrator sessions (7) an administrator,
// server-to-server sessions (26) a server. Not thread-safe by itself: it is
// reached only through StateStore, whose lock guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "platform/storage-server/state_component.h"

namespace jorv::platform::storageserver {

enum class AccountKind { Node, Admin, Server };

const char* AccountKindName(AccountKind k);  // "node", "admin", "server"
std::optional<AccountKind> ParseAccountKind(std::string_view s);

struct Account {
  std::string name;
  AccountKind kind = AccountKind::Node;
  std::string password;
  bool locked = false;           // authentication answers authIDLocked
  bool passwordExpired = false;  // authentication answers authPasswordExpired
  uint64_t signOns = 0;          // completed sign-ons since start
  // Nodes only, as the NODES table shows them: NODE_ID (given by Put when
  // 0), DOMAIN_NAME and REPL_MODE.
  uint64_t nodeId = 0;
  std::string domain{};
  std::string replMode = "NONE";
};

// What an authentication attempt concluded, as an AuthResultCode value.
inline constexpr uint16_t kAuthSuccess = 1, kAuthFailure = 2, kAuthPasswordExpired = 4,
                          kAuthIDLocked = 8;

class Accounts final : public StateComponent {
 public:
  std::string Name() const override { return "accounts"; }
  std::string Save() const override;
  Error Load(const std::string& json) override;

  // Accounts are keyed by kind and name: a node and an administrator may
  // share a name, as they do on a real server.
  const Account* Find(AccountKind kind, const std::string& name) const;
  Account* Find(AccountKind kind, const std::string& name);
  // Adds or replaces the account of that kind and name. A node without a
  // node id keeps the one it had, or gets the next free one.
  void Put(Account a);
  // Removes the account; false when there is none.
  bool Remove(AccountKind kind, const std::string& name);
  std::vector<Account> List() const;

  // Checks a password: success, failure, expired or locked. An unknown name
  // fails like a wrong password, so the answer does not reveal which it was.
  uint16_t Authenticate(AccountKind kind, const std::string& name,
                        const std::string& password) const;

 private:
  std::map<std::pair<AccountKind, std::string>, Account> accounts_;
};

}  // namespace jorv::platform::storageserver
