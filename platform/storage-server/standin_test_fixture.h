// Test fixture: an in-process stand-in on loopback ports with a few
// accounts, and clients that dial it over real TLS.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/storage-server/server.h"
#include "platform/storage-server/standin_client.h"

namespace jorv::platform::storageserver {

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    server_ = std::make_unique<StandinServer>(Options());
    ASSERT_FALSE(server_->Start()) << "stand-in did not start";
    server_->state().Write([](State& s) {
      s.accounts.Put({"NODE1", AccountKind::Node, "node-pw-1"});
      s.accounts.Put({"NODE2", AccountKind::Node, "node-pw-2"});
      s.accounts.Put({"ADMIN1", AccountKind::Admin, "admin-pw"});
      s.accounts.Put({"REPLNODE", AccountKind::Server, "repl-pw"});
      s.accounts.Put({"PARTNER", AccountKind::Server, ""});
    });
  }
  void TearDown() override { server_->Stop(); }

  virtual ServerOptions Options() { return {}; }

  std::string NodeEndpoint() const { return "127.0.0.1:" + std::to_string(server_->nodePort()); }
  std::string AdminEndpoint() const { return "127.0.0.1:" + std::to_string(server_->adminPort()); }

  std::shared_ptr<api::StrivelClient> Identity(std::string node, std::string password, std::string srv = "PARTNER") {
    return api::NewStrivelClient(std::move(node), std::move(srv), password, NodeEndpoint(), false, AdminEndpoint());
  }

  std::unique_ptr<StandinClient> Dial(bool admin = false) {
    auto c = StandinClient::Connect(admin ? server_->adminPort() : server_->nodePort(),
                                    ClientTls{server_->identity().trustPem});
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? std::move(*c) : nullptr;
  }

  // Waits until cond holds (the server notices a closed connection on its
  // own thread); false after a generous limit.
  static bool Eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
  }

  std::unique_ptr<StandinServer> server_;
};

}  // namespace jorv::platform::storageserver
