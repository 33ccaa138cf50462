// Test support of the account pod tests: the stand-in in process on
// loopback with its state in a directory, so that it can be stopped and
// started again on the same port with the same accounts, certificates and
// restart date; its control interface; and the administrator the pods sign
// on as.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/testing_tls.h"
#include "common/logs/logtest.h"
#include "platform/storage-server/admin_engine.h"
#include "platform/storage-server/control.h"
#include "platform/storage-server/control_http_test_util.h"
#include "platform/storage-server/server.h"

namespace jorv::controlagent::pod::testing {

namespace ss = jorv::platform::storageserver;

inline constexpr const char* kAdmin = "VARNEL-JORV-ADMIN";
inline constexpr const char* kAdminPw = "adm-Pw_1";
inline constexpr const char* kOldRestart = "2024-05-23 08:17:00";

// Waits until cond holds; false after a generous limit.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class StandinHarness {
 public:
  StandinHarness() = default;
  ~StandinHarness() { Stop(); }

  // Starts the stand-in (first time: any port, the administrator and an old
  // restart date; later: the port it had, retried while the port is still
  // held by the closing sockets).
  ::testing::AssertionResult Start() {
    for (int attempt = 0; attempt < 600; ++attempt) {
      ss::ServerOptions o;
      o.onePort = true;
      o.stateDir = dir_.path();
      o.nodePort = port_;
      auto s = std::make_unique<ss::StandinServer>(o);
      if (Error err = s->Start()) {
        if (port_ == 0 || err.Message().find("in use") == std::string::npos)
          return ::testing::AssertionFailure() << "stand-in did not start: " << err.Message();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      server_ = std::move(s);
      if (port_ == 0) {
        port_ = server_->nodePort();
        server_->state().Write([](ss::State& st) {
          st.accounts.Put({kAdmin, ss::AccountKind::Admin, kAdminPw});
          st.server.restartDate = kOldRestart;
        });
      }
      control_ = std::make_unique<ss::ControlServer>(*server_);
      if (Error err = control_->Start(0)) return ::testing::AssertionFailure() << err.Message();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "port " << port_ << " stayed in use";
  }
  void Stop() {
    if (control_) control_->Stop();
    control_.reset();
    if (server_) server_->Stop();
    server_.reset();
  }

  uint16_t port() const { return port_; }
  uint16_t ControlPort() const { return control_ ? control_->port() : 0; }
  ss::StandinServer& server() { return *server_; }
  const std::string& trustPem() { return server_->identity().trustPem; }
  Result<sec::SSLCtxPtr> TLS() { return api::testing::TrustingTLS(trustPem()); }

  ss::testing::ControlReply Control(boost::beast::http::verb m, const std::string& target,
                                    const nlohmann::json& body = nullptr) {
    return ss::testing::ControlRequest(control_->port(), m, target, body);
  }

  // Administrator commands answered since this harness was made that
  // contain `text` (the command log is the process's).
  int Received(const std::string& text) {
    auto log = ss::DefaultAdminEngine().CommandLog();
    int n = 0;
    for (size_t i = logStart_; i < log.size(); ++i)
      if (log[i].text.find(text) != std::string::npos) ++n;
    return n;
  }
  // Whether every armed fault has fired (a delayed command is then held by
  // the stand-in: faults act on receipt).
  bool FaultsFired() { return server_->faults().List().empty(); }

 private:
  logs::testing::TempDir dir_;
  size_t logStart_ = ss::DefaultAdminEngine().CommandLog().size();
  uint16_t port_ = 0;
  std::unique_ptr<ss::StandinServer> server_;
  std::unique_ptr<ss::ControlServer> control_;
};

// The lines of a file logger's log; whether one holds text.
inline int CountLogged(const std::string& logFile, const std::string& text) {
  logs::DefaultLogger().Sync();
  int n = 0;
  for (const std::string& l : logs::testing::Lines(logs::testing::ReadFile(logFile)))
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace jorv::controlagent::pod::testing
