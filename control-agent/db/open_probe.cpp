// A program that opens a handle as the agent does and ends as the agent
// does when that fails: for the tests of the fatal ends, which must not end
// the test binary.
//   open_probe <host> <port> <password> <account schema>
#include <cstdio>
#include <cstdlib>

#include "common/logs/logs.h"
#include "control-agent/db/fatal.h"
#include "control-agent/db/handle.h"
#include "security/sec/secret_store.h"

int main(int argc, char** argv) {
  using namespace jorv::controlagent::db;
  if (argc != 5) {
    std::fprintf(stderr, "usage: open_probe <host> <port> <password> <account schema>\n");
    return 2;
  }
  jorv::logs::SetupConsoleLogger();
  auto store = jorv::sec::AgentCommonConfig::New();
  if (store->Add("dbpw", std::string(argv[3]), jorv::sec::ExtendedType)) return 2;
  store->Globalize();
  DBSettings s;
  s.DBHost = argv[1];
  s.DBPort = std::atoi(argv[2]);
  DBHandleReq req = DBHandleReq::From(s, argv[4]);
  req.Start.PingInterval = std::chrono::milliseconds(20);
  auto h = NewDBHanlde(req);
  if (!h.ok()) {
    ExitIfFatal(h.error());
    std::fprintf(stderr, "not fatal: %s\n", h.error().Message().c_str());
    return 3;
  }
  return 0;
}
