/*
 * Offers the account and copy group data to administrator sessions as tables, and lets them change
 * passwords. The table functions turn a read-only State into rows of text, and UpdatePassword
 * makes one handler for each account kind. RegisterAccountCommands hands them all to the engine,
 * which calls them when a query or command arrives.
 */
#include "platform/storage-server/admin_accounts.h"

#include <sstream>

#include <fmt/format.h>

#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

// Rows come out in name order, because List walks a map sorted by kind and then name.
AdminTable NodesTable(const State& s) {
  AdminTable t;
  t.columns = {"NODE_NAME", "NODE_ID", "DOMAIN_NAME", "REPL_MODE"};
  for (const auto& a : s.accounts.List())
    if (a.kind == AccountKind::Node) t.rows.push_back({a.name, std::to_string(a.nodeId), a.domain, a.replMode});
  return t;
}

AdminTable AdminsTable(const State& s) {
  AdminTable t;
  t.columns = {"ADMIN_NAME"};
  for (const auto& a : s.accounts.List())
    if (a.kind == AccountKind::Admin) t.rows.push_back({a.name});
  return t;
}

AdminTable CopyGroupsTable(const State& s) {
  AdminTable t;
  t.columns = {"DOMAIN_NAME", "DESTINATION", "SET_NAME", "CLASS_NAME", "COPYGROUP_NAME"};
  for (const auto& r : s.copyGroups.rows)
    t.rows.push_back({r.domain, r.destination, r.setName, r.className, r.copyGroupName});
  return t;
}

AdminReply Message(uint16_t rc, std::string text) {
  AdminReply r;
  r.resultCode = rc;
  r.texts.push_back(std::move(text));
  return r;
}

// UPDATE NODE|ADMIN <name> <password>: words as written, split at blanks.
AdminCommandHandler UpdatePassword(AccountKind kind, const char* what) {
  // what is captured as a bare pointer, so it must outlive the handler; the string literals passed
  // below do.
  return [kind, what](const AdminRequest& rq, StateStore& store) -> AdminReply {
    std::istringstream in(rq.text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    // Four words exactly: "UPDATE NODE N1 pw" passes, while a missing password or a fifth word is
    // a syntax error.
    if (words.size() != 4)
      return Message(api::ADMCMDRC_SYNTAX_ERROR, fmt::format("KEZ2003E UPDATE {}: Invalid syntax.", what));
    const std::string& name = words[2];
    // Lookup and change happen within one Write, so the account cannot disappear in between. The
    // reply is put together afterwards from the returned flag.
    const bool found = store.Write([&](State& s) {
      Account* a = s.accounts.Find(kind, name);
      if (!a) return false;
      a->password = words[3];
      return true;
    });
    if (!found)
      return Message(api::ADMCMDRC_ITEM_NOT_FOUND, fmt::format("KEZ2061E UPDATE {}: {} {} is not registered.", what,
                                                               kind == AccountKind::Node ? "Node" : "Administrator",
                                                               name));
    return Message(api::ADMCMDRC_OK, fmt::format("KEZ2063I {} {} updated.",
                                                 kind == AccountKind::Node ? "Node" : "Administrator", name));
  };
}

}  // namespace

void RegisterAccountCommands(AdminEngine& e) {
  e.AddTable("NODES", NodesTable);
  e.AddTable("BU_COPYGROUPS", CopyGroupsTable);
  e.AddTable("ADMINS", AdminsTable);
  // The star takes in the name and the password together; the handler splits and counts the words
  // itself.
  e.AddCommand("UPDATE NODE *", UpdatePassword(AccountKind::Node, "NODE"));
  e.AddCommand("UPDATE ADMIN *", UpdatePassword(AccountKind::Admin, "ADMIN"));
}

}  // namespace jorv::platform::storageserver
