// Tests' tools on one site of the two-site arrangement: its storage server's
// administrator tables and command log, a pool mounted through jorvmnt as
// one of the site's nodes (its password read from the site's secret store),
// and a volume of the site's pool written that way, snapshotted on the
// storage server and loaded by the primary.
//
// Needs root and /dev/fuse (jorvmnt mounts as root).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/testing_tls.h"
#include "control-agent/jorvctl/two_sites_test_util.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "security/sec/secret_store.h"

namespace jorv::controlagent::jorvctl::testing {

// One administrator command on the site's storage server (code 11
// tolerated): its reply, or the failure's text.
inline Result<kuvo::AdmResponse> ServerCommand(Site& s, const std::string& command) {
  auto tls = ::jorv::api::testing::TrustingTLS(ReadFile(s.Dir() + "/kuvo-trust.pem"));
  if (!tls.ok()) return tls.error();
  auto c = kuvo::NewKuvoAdmc(kAdmin, kAdminPw, "127.0.0.1", s.KuvoPort(), "", false, {}, 1, *tls);
  if (!c.ok()) return c.error();
  auto [r, e] = c->first->ExecSync(false, command, true, true, {::jorv::api::ADMCMDRC_ITEM_NOT_FOUND});
  if (e) return e;
  return r;
}

// Rows of an administrator SELECT on the site's storage server, every cell
// as text; none for return code 11.
inline std::vector<std::map<std::string, std::string>> ServerRows(Site& s, const std::string& select) {
  std::vector<std::map<std::string, std::string>> out;
  auto r = ServerCommand(s, select);
  EXPECT_TRUE(r.ok()) << select << ": " << (r.ok() ? "" : r.error().Message());
  if (r.ok() && r->Res && !r->Res->Tables.empty())
    for (const auto& row : r->Res->Tables[0].Rows) {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : row) m[k] = ::jorv::api::CellText(v);
      out.push_back(std::move(m));
    }
  return out;
}

// How many administrator commands the site's storage server answered hold
// text.
inline int CommandsWith(Site& s, const std::string& text) {
  auto r = ss::testing::ControlRequest(s.KuvoControlPort(), boost::beast::http::verb::get, "/commands");
  EXPECT_EQ(r.status, 200u) << r.body.dump();
  int n = 0;
  if (r.body.contains("commands"))
    for (const auto& c : r.body["commands"]) n += c.get<std::string>().find(text) != std::string::npos;
  return n;
}

// The password of one of the site's nodes, from the site's secret store.
inline Result<std::string> NodePassword(const Site& s, const std::string& node) {
  auto store = sec::AgentCommonConfig::ReadFile(s.SecretDir(), "api");
  if (!store.ok()) return store.error();
  return (*store)->UnwrapString(node, sec::NodeCredType);
}

// The site's pool mounted through jorvmnt as node, while the object lives.
class PoolMount {
 public:
  PoolMount(Site& site, std::string node) : site_(site), node_(std::move(node)) {}
  PoolMount(const PoolMount&) = delete;
  PoolMount& operator=(const PoolMount&) = delete;
  // A mount still running is stopped (a test that ended early).
  ~PoolMount() {
    if (agent_ && agent_->Running()) {
      EXPECT_TRUE(Stop());
    }
  }

  const std::string& Root() const { return mnt_; }

  // The node's password from the site's store, handed to jorvmnt through its
  // one-time store; returns once the mount's root answers.
  ::testing::AssertionResult Start() {
    auto pw = NodePassword(site_, node_);
    if (!pw.ok()) return Fail("the node's password: " + pw.error().Message());
    dir_ = site_.Dir() + "/jorvmnt-" + node_;
    mnt_ = dir_ + "/mnt";
    const std::string secrets = dir_ + "/secrets";
    std::error_code ec;
    std::filesystem::create_directories(secrets + "/CAs", ec);
    std::filesystem::create_directories(mnt_, ec);
    std::filesystem::create_directories(dir_ + "/cntr", ec);
    std::filesystem::copy_file(site_.Dir() + "/kuvo-trust.pem", secrets + "/CAs/kuvo-standin.pem",
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Fail("jorvmnt's directories: " + ec.message());
    // jorvmnt signs on to the site's MariaDB as the operating-system user.
    for (const std::string& q : {fmt::format("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '{}'", kMountDbPw),
                                 fmt::format("ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '{}'", kMountDbPw),
                                 std::string("GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1'")})
      site_.Database().Query(q);
    auto strap = sec::NewAgentCommonConfiguration();
    if (strap->Add(node_, *pw, sec::NodeCredType) || strap->Add("dbpw", std::string(kMountDbPw), sec::ExtendedType))
      return Fail("the mount store");
    strap->Temp();
    if (Error e = strap->WriteFile(secrets, "mountstrap")) return Fail("the mount store: " + e.Message());
    // Pool statistics and a policy in container storage for the node's writes.
    auto pools = ss::testing::ControlRequest(site_.KuvoControlPort(), boost::beast::http::verb::put,
                                             fmt::format("/stgpools/{}", site_.PoolId()),
                                             {{"numFiles", 0}, {"capacity", 1 << 30}, {"occupancy", 0},
                                              {"free", 1 << 30}, {"access", 0}, {"compress", 1}});
    if (pools.status >= 300) return Fail("stgpools: " + pools.body.dump());
    const std::string out = fmt::format("{}/jorvmnt{}.out", dir_, ++runs_), err = fmt::format("{}/jorvmnt{}.err", dir_, runs_);
    agent_ = std::make_unique<Process>(
        spawn({JORVMNT_PROGRAM, fmt::format("--agentport={}", unusedPort()), "--localmount=" + mnt_,
               "--kuvohost=127.0.0.1", fmt::format("--kuvoport={}", site_.KuvoPort()), "--kuvouserid=" + node_,
               fmt::format("--targetPoolID={}", site_.PoolId()), "--secrets=" + secrets, "--dbhost=127.0.0.1",
               fmt::format("--dbport={}", site_.Database().port()), "--cntrpoolpath=" + dir_ + "/cntr",
               "--cachesize=268435456", "--readAheadCacheSize=67108864", "--logdir=" + dir_ + "/logs"},
              dir_, out, err, RunAs{}),
        out, err);
    eventually([&] {
      struct stat st {};
      return !agent_->Running() || (::stat(mnt_.c_str(), &st) == 0 && st.st_ino == 1);
    });
    struct stat st {};
    if (!agent_->Running() || ::stat(mnt_.c_str(), &st) != 0 || st.st_ino != 1)
      return Fail("jorvmnt did not mount:\n" + agent_->Out() + agent_->Err());
    return ::testing::AssertionSuccess();
  }

  // Once nothing waits for the server (no megablock cached, no container
  // queued).
  ::testing::AssertionResult WaitUploaded() {
    const bool done = eventually(
        [&] {
          return !agent_->Running() ||
                 site_.Database().Query("SELECT (SELECT COUNT(*) FROM jorv.uploadcache) + (SELECT COUNT(*) FROM jorv.containers)") == "0";
        },
        600s);
    if (!done || !agent_->Running()) return Fail("uploads still queued:\n" + agent_->Err());
    return ::testing::AssertionSuccess();
  }

  // SIGTERM: jorvmnt unmounts and ends with status 0.
  ::testing::AssertionResult Stop() {
    if (!agent_) return ::testing::AssertionSuccess();
    auto a = std::move(agent_);
    if (!a->Running()) return Fail("jorvmnt had ended: " + a->Err());
    a->Signal(SIGTERM);
    const int status = a->Wait(120s);
    if (status != 0) return Fail(fmt::format("jorvmnt ended with {}: {}", status, a->Err()));
    return ::testing::AssertionSuccess();
  }

 private:
  static constexpr const char* kMountDbPw = "jorvmnt-site-db-pw";
  static ::testing::AssertionResult Fail(const std::string& why) { return ::testing::AssertionFailure() << why; }

  Site& site_;
  std::string node_, dir_, mnt_;
  std::unique_ptr<Process> agent_;
  int runs_ = 0;
};

// Files of a volume: path under the volume → content.
using VolumeFiles = std::map<std::string, std::string>;

// Every file of volume name of the site's pool as node reads it through
// jorvmnt (a replica node reads its copy).
inline Result<VolumeFiles> ReadVolume(Site& site, const std::string& node, const std::string& name) {
  PoolMount m(site, node);
  if (auto r = m.Start(); !r) return errors::New(r.message());
  const std::string root = m.Root() + "/" + name;
  std::error_code ec;
  std::filesystem::create_directory(root, ec);
  if (ec) return errors::Errorf("mkdir {}: {}", root, ec.message());
  VolumeFiles out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream f(it->path(), std::ios::binary);
    out[std::filesystem::relative(it->path(), root).string()] =
        std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (ec) return errors::Errorf("listing {}: {}", root, ec.message());
  if (auto r = m.Stop(); !r) return errors::New(r.message());
  return out;
}

// A volume of the site's pool, written through jorvmnt as the pool's node.
class SiteVolume {
 public:
  SiteVolume(Site& site, Site::Account account, std::string name)
      : site_(site), account_(std::move(account)), name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  const std::string& Node() const { return node_; }
  int64_t Id() const { return id_; }
  uint32_t Fsid() const { return fsid_; }
  // The primary's snapshots of the volume (its GET volume/{id}/snapshot).
  const nlohmann::json& Snapshots() const { return snapshots_; }

  // Writes files (replacing what was there) and removes paths, as the
  // pool's node through jorvmnt, and returns once all reached the server.
  ::testing::AssertionResult Write(const VolumeFiles& files, const std::vector<std::string>& removed = {}) {
    if (node_.empty())
      if (auto r = findNode(); !r) return r;
    PoolMount m(site_, node_);
    if (auto r = m.Start(); !r) return r;
    const std::string root = m.Root() + "/" + name_;
    std::error_code ec;
    // The volume's directory: its file space, made or attached again.
    std::filesystem::create_directory(root, ec);
    if (ec) return Fail("mkdir " + root + ": " + ec.message());
    for (const auto& [path, content] : files) {
      const std::filesystem::path p = root + "/" + path;
      std::filesystem::create_directories(p.parent_path(), ec);
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      f << content;
      f.close();
      if (!f) return Fail("writing " + p.string());
    }
    for (const auto& path : removed)
      if (!std::filesystem::remove_all(root + "/" + path, ec) || ec) return Fail("removing " + path);
    if (auto r = m.WaitUploaded(); !r) return r;
    return m.Stop();
  }

  // A snapshot of the volume's file space, taken on the storage server.
  ::testing::AssertionResult Snapshot(const std::string& desc) {
    if (!fsid_)
      if (auto r = findFilespace(); !r) return r;
    auto nodes = ServerRows(site_, fmt::format("SELECT NODE_ID FROM NODES WHERE NODE_NAME='{}'", node_));
    if (nodes.size() != 1) return Fail("no node " + node_);
    auto r = ServerCommand(site_, fmt::format("create snapshot nodeid={} fsid={} parentid=0 snaptype=0 desc=\"{}\"",
                                              nodes[0]["NODE_ID"], fsid_, desc));
    if (!r.ok()) return Fail("create snapshot: " + r.error().Message());
    return ::testing::AssertionSuccess();
  }

  // The primary, restarted on its port, loads the volume and its snapshots
  // from the storage server at its start; Id and Snapshots then hold them.
  ::testing::AssertionResult Load() {
    if (auto r = site_.StopPrimary(); !r) return r;
    if (auto r = site_.StartPrimary(true); !r) return r;
    Reply v = site_.Call("GET", "volume?name=" + name_, {Site::Bearer(account_)});
    auto list = nlohmann::json::parse(v.body, nullptr, false);
    if (v.status != 200 || !list.is_array()) return Fail(fmt::format("GET volume: {} {}", v.status, v.body));
    id_ = 0;
    for (const auto& e : list)
      if (!e.value("is_replica", false)) id_ = e["id"].get<int64_t>();
    if (!id_) return Fail("the primary did not load " + name_ + ": " + v.body);
    Reply s = site_.Call("GET", fmt::format("volume/{}/snapshot", id_), {Site::Bearer(account_)});
    snapshots_ = nlohmann::json::parse(s.body, nullptr, false);
    if (s.status == 404) snapshots_ = nlohmann::json::array();
    if (!snapshots_.is_array()) return Fail(fmt::format("GET snapshots: {} {}", s.status, s.body));
    return ::testing::AssertionSuccess();
  }

 private:
  static ::testing::AssertionResult Fail(const std::string& why) { return ::testing::AssertionFailure() << why; }

  // The pool's node, as the primary lists it; the pool is added (its node
  // made) when it has none yet.
  ::testing::AssertionResult findNode() {
    Reply r;
    for (int pass = 0; pass < 2 && node_.empty(); ++pass) {
      if (pass == 1) {
        Reply added = site_.Call("POST", fmt::format("pool/{}", site_.PoolId()), {Site::Bearer(account_)});
        if (added.status != 200 && added.status != 201) return Fail(fmt::format("POST pool: {} {}", added.status, added.body));
      }
      r = site_.Call("GET", "pool", {Site::Bearer(account_)});
      auto list = nlohmann::json::parse(r.body, nullptr, false);
      if (r.status == 200 && list.is_array())
        for (const auto& p : list)
          if (p.value("pool_id", int64_t{0}) == site_.PoolId()) node_ = p["node_credential"].value("kuvo_pool_node", "");
    }
    if (node_.empty()) return Fail(fmt::format("no node of pool {}: {} {}", site_.PoolId(), r.status, r.body));
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult findFilespace() {
    auto rows = ServerRows(site_, fmt::format("SELECT FILESPACE_ID FROM FILESPACES WHERE NODE_NAME='{}' AND FILESPACE_NAME='/{}'",
                                              node_, name_));
    if (rows.size() != 1) return Fail(fmt::format("{} file spaces /{} of {}", rows.size(), name_, node_));
    fsid_ = static_cast<uint32_t>(std::stoul(rows[0]["FILESPACE_ID"]));
    return ::testing::AssertionSuccess();
  }

  Site& site_;
  Site::Account account_;
  std::string name_, node_;
  int64_t id_ = 0;
  uint32_t fsid_ = 0;
  nlohmann::json snapshots_ = nlohmann::json::array();
};

}  // namespace jorv::controlagent::jorvctl::testing
