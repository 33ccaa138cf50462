// mountstrap-writer: leaves the one-time hand-over store "mountstrap" for
// the next start of a mount agent, as its supervisor does.
//
//   printf '%s\n%s\n' "$NODE_PW" "$DB_PW" | mountstrap-writer --secrets DIR --node NODE1
//
// Reads the node password and then the database password, one line each,
// from standard input (never from the command line, where other users could
// read them), and writes <DIR>/mountstrap.enc, sealed, marked temporary: the
// agent deletes it once read. An empty database password line leaves the
// agent's default.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "security/sec/secret_store.h"

namespace {
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Writes the one-time credential hand-over of a mount agent.", "mountstrap-writer");
  std::string secrets, node;
  app.add_option("--secrets", secrets, "The agent's secrets directory")->required();
  app.add_option("--node", node, "The node name, as the agent signs on")->required();
  CLI11_PARSE(app, argc, argv);

  std::string nodePassword, dbPassword;
  if (!std::getline(std::cin, nodePassword) || nodePassword.empty()) {
    std::fputs("mountstrap-writer: no node password on standard input\n", stderr);
    return 1;
  }
  std::getline(std::cin, dbPassword);
  for (auto& c : node) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto store = jorv::sec::NewAgentCommonConfiguration();
  jorv::Error err = store->Add(node, nodePassword, jorv::sec::NodeCredType);
  if (!err && !dbPassword.empty()) err = store->Add("dbpw", dbPassword, jorv::sec::ExtendedType);
  wipe(nodePassword);
  wipe(dbPassword);
  if (!err) err = store->Temp().Encrypt().WriteFile(secrets, "mountstrap");
  if (err) {
    std::fprintf(stderr, "mountstrap-writer: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
