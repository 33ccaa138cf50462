// Test helpers of replication: a partner site played by a scripted HTTPS
// server over mutual TLS, registered in an account pod as a partner's
// creation leaves it, its leaf filed as that partner's pin; and rows of a
// SELECT on the storage server. For tests only.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/server.h"
#include "common/logs/logtest.h"
#include "control-agent/db/handle.h"
#include "control-agent/db/schema.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner.h"
#include "control-agent/pod/partners/partner_check.h"
#include "security/https/https.h"
#include "security/sec/agent_security.h"
#include "security/sec/ossl.h"

namespace jorv::controlagent::pod::testing {

class ScriptedPartner {
 public:
  // secret: the directory of this agent's identity, made the process's
  // again once the partner trusts it. The partner answers every call with
  // the scripted status and body and records "<target> <body>". Check
  // HasFatalFailure after.
  void Start(Pod& pod, const std::string& secret, int64_t id, const std::string& serverName) {
    auto b = sec::AgentSecurityConfig::New(dir_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    const std::string leaf = sec::X509Der((*b)->GetX509Certificate());
    auto a = sec::AgentSecurityConfig::New(secret, "", {"127.0.0.1"}, false);
    ASSERT_TRUE(a.ok()) << a.error().Message();
    (*a)->Globalize();
    ASSERT_FALSE((*b)->OutputCertToCAs(sec::X509Der((*a)->GetX509Certificate()), "a.crt"));
    b = sec::AgentSecurityConfig::New(dir_.path(), "", {"127.0.0.1"}, false);
    ASSERT_TRUE(b.ok());
    auto tls = (*b)->ServerTLSConfig();
    ASSERT_TRUE(tls.ok());
    auto so = https::ServerOptions(sec::AgentHTTPServerConfig("127.0.0.1:0", *tls));
    ASSERT_TRUE(so.ok());
    auto srv = ::jorv::http::Server::Start(*so, [this](::jorv::http::Request& r, ::jorv::http::Response& w) {
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(r.target + " " + r.body);
      std::pair<int, std::string> answer{status_, body_};
      if (auto it = routes_.find(r.target.substr(0, r.target.find('?'))); it != routes_.end() && !it->second.empty()) {
        answer = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      w.WriteHeader(answer.first);
      w.Write(answer.second);
    });
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server_ = std::move(*srv);
    Register(pod, id, serverName);
    // Filed as the exchange files it: calls to the partner take that leaf.
    ASSERT_FALSE(sec::GlobalAgentSecurityConfig()->OutputCertToCAs(leaf, PartnerPinName(pod, "127.0.0.1", port())));
  }
  // Start, after the partner's row as a creation leaves it.
  void StartWithRow(Pod& pod, const std::string& secret, int64_t id, const std::string& serverName) {
    SysInfo sys;
    sys.KuvoServerName = serverName;
    auto text = SysInfoRowText(sys);
    ASSERT_TRUE(text.ok());
    const db::Time t = ::jorv::db::Now();
    auto row = pod.DbHandle->ExecStmt(nullptr, db::StmtInsertPartner,
                                      {"jorv", id, "127.0.0.1", 3338, t, t, t, "key", *text, "sitea.example"});
    ASSERT_TRUE(row.ok()) << row.error().Message();
    Start(pod, secret, id, serverName);
  }
  void Stop() { server_.reset(); }

  // The partner's registry entry, reached here, its storage server named
  // serverName.
  void Register(Pod& pod, int64_t id, const std::string& serverName) {
    auto p = std::make_shared<Partner>();
    p->pod = &pod;
    p->ID = id;
    p->Type = kPartnerTypeJorv;
    p->RemoteAddr = "127.0.0.1";
    p->RemotePort = port();
    p->SysPartner = std::make_shared<SysInfo>();
    p->SysPartner->KuvoServerName = serverName;
    pod.PartnerHM.Store(p->ID, p);
  }
  void Script(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Answers of one path ("/api/v1beta/internal/refresh"), in turn, the
  // last one from then on; other paths get Script's.
  void Route(const std::string& path, std::vector<std::pair<int, std::string>> answers) {
    std::lock_guard<std::mutex> l(mu_);
    routes_[path] = std::deque<std::pair<int, std::string>>(answers.begin(), answers.end());
  }
  // The calls seen on one path.
  int Calls(const std::string& path) {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& s : seen_)
      if (s.compare(0, path.size(), path) == 0 && (s.size() == path.size() || s[path.size()] == '?' || s[path.size()] == ' ')) ++n;
    return n;
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  logs::testing::TempDir dir_;
  std::unique_ptr<::jorv::http::Server> server_;
  std::mutex mu_;
  int status_ = 201;
  std::string body_ = R"({"pool_name":"PB"})";
  std::vector<std::string> seen_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> routes_;
};

// Rows of a SELECT on the pod's storage server, every cell as text; none
// for return code 11.
inline std::vector<std::map<std::string, std::string>> ServerRows(Pod& pod, const std::string& select) {
  auto [r, e] = pod.Admc->ExecSync(false, select, true, true, {::jorv::api::ADMCMDRC_ITEM_NOT_FOUND});
  EXPECT_FALSE(e) << e.Message();
  std::vector<std::map<std::string, std::string>> out;
  if (r.Res && !r.Res->Tables.empty())
    for (const auto& row : r.Res->Tables[0].Rows) {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : row) m[k] = ::jorv::api::CellText(v);
      out.push_back(std::move(m));
    }
  return out;
}

}  // namespace jorv::controlagent::pod::testing
