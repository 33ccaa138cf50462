// The REST API of jorvmnt as a real process, called over mutual TLS as the
// proxy calls it: the start-up gate while the start is held with its file
// system built but not yet served; a scripted peer's heartbeats, clone
// mount, clone page views and dismounts, flushes of an idle and of a busy
// volume (polls shortened by a test setting), and a credential rotation
// (pause, then the new password) as the stand-in sees it. Needs root.
#include <sys/xattr.h>

#include <algorithm>
#include <future>
#include <map>

#include <nlohmann/json.hpp>

#include "common/util/hex.h"
#include "mount-agent/api/testing_api.h"
#include "mount-agent/jorvmnt/agent_process_test_util.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using namespace testing;
using json = nlohmann::json;
using Reply = std::pair<int, std::string>;
namespace rest = ::jorv::mountagent::api;

// An environment variable of the test process, and so of the agents it
// starts, for the life of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class JorvmntRest : public JorvmntStart {
 protected:
  // Starts the agent and waits for its mount.
  std::unique_ptr<Agent> StartMounted(std::vector<std::string> extra = {}) {
    WriteMountstrap(kNodePassword);
    auto a = std::make_unique<Agent>(work_.path(), Args(std::move(extra)));
    if (HasFailure()) return a;
    EXPECT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a->Running(); }, 120s)) << a->Err();
    EXPECT_TRUE(a->Running()) << a->Err();
    return a;
  }
  std::string Log() { return ReadFile(work_.path() + "/logs/ma.log"); }

  json Control(http method, const std::string& path, const json& body = nullptr) {
    auto r = ss::testing::ControlRequest(server_->controlPort(), method, path, body);
    EXPECT_LT(r.status, 300u) << path << ": " << r.body.dump();
    return r.body;
  }
  uint64_t SignOns() { return Control(http::get, "/status")["signOns"].get<uint64_t>(); }
  // The agent's signed-on sessions by connection.
  std::map<uint64_t, json> AgentSessions() {
    std::map<uint64_t, json> out;
    const json all = Control(http::get, "/sessions");
    for (const auto& s : all["sessions"])
      if (s["account"] == "NODE1" && s["signedOn"] == true) out[s["connection"].get<uint64_t>()] = s;
    return out;
  }

  // The volume's file-space id, as the proxy reads it.
  uint32_t FsID(const std::string& dir) {
    unsigned char buf[10] = {};
    ssize_t n = ::getxattr(dir.c_str(), "fsid", buf, sizeof buf);
    EXPECT_EQ(n, 4) << dir << ": " << std::strerror(errno);
    return uint32_t{buf[0]} << 24 | uint32_t{buf[1]} << 16 | uint32_t{buf[2]} << 8 | buf[3];
  }
  uint64_t Inode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st.st_ino;
  }
  std::future<Reply> Later(const char* method, std::string route, std::string body = "") {
    return std::async(std::launch::async, [this, method, route, body] { return Rest(method, route, body); });
  }
};

// Held after the file system is built and before it is served: every route
// that needs it answers "Agent still starting", the heartbeat 1, the thread
// dump works; once released the agent mounts and reports healthy.
TEST_F(JorvmntRest, StartupGateWhileHeldBeforeServing) {
  const std::string hold = work_.path() + "/hold";
  std::ofstream(hold) << "held";
  ScopedEnv env("JORVMNT_TEST_HOLD_FILE", hold);
  WriteMountstrap(kNodePassword);
  Agent a(work_.path(), Args());
  ASSERT_TRUE(eventually([&] { return Log().find("start-up held by a test setting") != std::string::npos || !a.Running(); },
                         120s))
      << a.Err();
  ASSERT_TRUE(a.Running()) << a.Err();
  for (const auto& row : rest::testing::RouteTable()) {
    SCOPED_TRACE(fmt::format("{} {}", row.method, row.path));
    Reply r = Rest(row.method, row.path);
    switch (row.gate) {
      case rest::testing::Gate::Heartbeat:
        EXPECT_EQ(r, (Reply{200, R"({"Status":1})"}));
        break;
      case rest::testing::Gate::None:
        EXPECT_EQ(r.first, 200);
        EXPECT_NE(r.second.find("thread "), std::string::npos) << r.second.substr(0, 300);
        break;
      default:
        EXPECT_EQ(r, (Reply{500, R"({"Error":"Agent still starting"})"}));
    }
  }
  EXPECT_FALSE(mountedAt(mnt_)) << "not mounted while held";

  std::filesystem::remove(hold);
  ASSERT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a.Running(); }, 120s)) << a.Err();
  EXPECT_EQ(Heartbeat(), R"({"Status":0})");
  EXPECT_EQ(Rest("GET", "volume"), (Reply{200, "null"}));
  a.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(120s), 0) << a.Err();
}

// A credential rotation as the proxy drives it, then a pause that is
// lifted: with the new password installed the sessions of the old one are
// retired and new ones sign on with it; while paused no sign-on starts,
// though one is wanted.
TEST_F(JorvmntRest, CredentialUpdateAndPauseAsTheStandInSeesThem) {
  auto a = StartMounted();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Heartbeat(), R"({"Status":0})");

  // Paused, the password changed on the server, then handed to the agent.
  const std::map<uint64_t, json> old = AgentSessions();
  ASSERT_FALSE(old.empty());
  const uint64_t nodeSignOns = Control(http::get, "/accounts/node/NODE1")["signOns"].get<uint64_t>();
  ASSERT_EQ(Rest("POST", "credential/pause"), (Reply{200, ""}));
  Control(http::put, "/accounts/node/NODE1", {{"password", "node-pw-2-rotated"}});
  ASSERT_EQ(Rest("POST", "credential", R"({"node":"NODE1","password":"node-pw-2-rotated"})", "application/json"),
            (Reply{200, ""}));
  // Sessions come back from use, without error, and those of the old
  // credential are closed and replaced (by the agent's own 10-second health
  // check, by the upload of a file). Only the enhanced pair that the start
  // used once for the pool's name idles on, until its idle time-out.
  const std::string vol = mnt_ + "/rotation";
  ASSERT_EQ(::mkdir(vol.c_str(), 0777), 0) << std::strerror(errno);
  {
    std::ofstream f(vol + "/file");
    f << std::string(100000, 'r');
  }
  auto oldLeft = [&] {
    std::map<uint64_t, json> left;
    for (auto& [c, s] : AgentSessions())
      if (old.contains(c)) left[c] = s;
    return left;
  };
  auto idlePairOnly = [](const std::map<uint64_t, json>& left) {
    if (left.size() > 2) return false;
    for (auto& [c, s] : left) {
      bool paired = s["parentAffinityID"] != 0;
      for (auto& [d, t] : left) paired = paired || t["parentAffinityID"] == s["srvSessNum"];
      if (!paired) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually([&] { return idlePairOnly(oldLeft()) && AgentSessions().size() > oldLeft().size(); }, 120s))
      << "old sessions still open: " << json(oldLeft()).dump() << "\nof: " << json(old).dump();
  EXPECT_GT(Control(http::get, "/accounts/node/NODE1")["signOns"].get<uint64_t>(), nodeSignOns)
      << "signed on with the new password";
  EXPECT_EQ(Heartbeat(), R"({"Status":0})");
  EXPECT_EQ(Log().find("node-pw-2-rotated"), std::string::npos) << "the password is never logged";

  // The pause: sessions given back with an error are retired, so after as
  // many downloads of a chunk the server lacks as there are sessions, the
  // next needs a sign-on.
  ASSERT_EQ(Rest("POST", "credential/pause"), (Reply{200, ""}));
  const uint64_t before = SignOns();
  auto sessions = json::parse(Rest("GET", "service/show/sessions").second);
  const int64_t open = sessions["NumSessions"].get<int64_t>() + sessions["NumEnhancedSessions"].get<int64_t>();
  std::vector<std::future<Reply>> downloads;
  for (int64_t i = 0; i <= open; ++i)
    downloads.push_back(Later("GET", "service/show/chunkdownload?digest=" + std::string(40, '0') + "&size=10"));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(SignOns(), before) << "no sign-on while paused";
  size_t waiting = 0;
  for (auto& d : downloads) waiting += d.wait_for(0s) == std::future_status::timeout;
  EXPECT_GE(waiting, 1u) << "a borrower waits for the pause to end";
  EXPECT_EQ(Heartbeat(), R"({"Status":0})") << "the heartbeat does not wait";
  ASSERT_EQ(Rest("DELETE", "credential/pause"), (Reply{200, ""}));
  for (auto& d : downloads) {
    ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(d.get().first, 500) << "the chunk is missing, yet the call had its session";
  }
  EXPECT_GT(SignOns(), before) << "signed on once the pause ended";
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(120s), 0) << a->Err();
  EXPECT_TRUE(eventually([&] { return liveSessions() == 0; }));
}

// The proxy's volume calls: a clone mounted, written and shown page by
// page, then dismounted; an idle volume flushed (then read-only), a busy one
// refused after its polls while heartbeats go on (then writable again).
TEST_F(JorvmntRest, ScriptedPeerClonesFlushesAndDismounts) {
  // Ten seconds of polls: on loaded cores the refusal and the heartbeats
  // below took longer than three.
  ScopedEnv polling("JORVMNT_TEST_FLUSH_POLLING", "40x250");
  auto a = StartMounted();
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Heartbeat(), R"({"Status":0})");
  const std::string vola = mnt_ + "/vola", volb = mnt_ + "/volb";
  ASSERT_EQ(::mkdir(vola.c_str(), 0777), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir(volb.c_str(), 0777), 0) << std::strerror(errno);
  const uint32_t fa = FsID(vola), fb = FsID(volb);
  ASSERT_NE(fa, fb);
  auto volumes = json::parse(Rest("GET", "volume").second);
  ASSERT_EQ(volumes.size(), 2u);

  // A writable clone of a snapshot of vola.
  Reply r = Rest("POST", "volume/clone", fmt::format("f={}&s=1", fa));
  ASSERT_EQ(r.first, 200) << r.second;
  auto clone = json::parse(r.second);
  ASSERT_EQ(clone["Err"], "") << r.second;
  const uint64_t cloneInode = clone["InodeID"];
  EXPECT_EQ(clone["Path"], fmt::format("/clones/{}", cloneInode));
  const std::string cloneDir = mnt_ + clone["Path"].get<std::string>();
  EXPECT_EQ(Inode(cloneDir), cloneInode);
  const std::string data = "bytes of one clone page";
  const std::string cloneFile = cloneDir + "/written";
  {
    int fd = ::open(cloneFile.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(::close(fd), 0);
  }
  const uint64_t fileInode = Inode(cloneFile);
  EXPECT_TRUE(eventually([&] {
    auto pages = json::parse(Rest("GET", "service/show/snappages").second, nullptr, false);
    auto key = std::to_string(cloneInode);
    return pages.is_object() && pages.contains(key) && pages[key]["SnapPageCount"].get<int64_t>() >= 1;
  })) << Rest("GET", "service/show/snappages").second;
  Reply page;
  EXPECT_TRUE(eventually([&] {
    page = Rest("GET", fmt::format("service/show/snappagecontentdump?inode={}&page=0", fileInode));
    return page.first == 200;
  })) << page.second;
  auto content = json::parse(page.second, nullptr, false);
  ASSERT_TRUE(content.is_object()) << page.second;
  const std::string dataHex =
      util::HexEncodeUpper(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  EXPECT_EQ(content["HexString"].get<std::string>().rfind(dataHex, 0), 0u) << page.second.substr(0, 200);
  EXPECT_EQ(content["XxHashString"].get<std::string>().size(), 16u);
  EXPECT_EQ(Rest("GET", fmt::format("service/show/snappagecontentdump?inode={}&page=9", fileInode)).first, 500)
      << "a page never written";
  EXPECT_EQ(Rest("DELETE", fmt::format("volume/{}", cloneInode)), (Reply{200, R"({"Err":null})"}));
  struct stat st {};
  EXPECT_NE(::stat(cloneDir.c_str(), &st), 0) << "the clone is gone";

  // An idle volume: read-only from the reply on.
  EXPECT_EQ(Rest("POST", "volume/flush", fmt::format("f={}", fb)), (Reply{200, ""}));
  EXPECT_EQ(::open((volb + "/new").c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EROFS);

  // A busy one: a handle that has written stays open through every poll of
  // three flushes, while fifty heartbeats are answered.
  int busy = ::open((vola + "/busy").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(busy, 0) << std::strerror(errno);
  const std::string block(1 << 20, 'b');
  ASSERT_EQ(::write(busy, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ASSERT_EQ(::fsync(busy), 0) << std::strerror(errno);
  std::vector<std::future<Reply>> flushes;
  for (int i = 0; i < 3; ++i) flushes.push_back(Later("POST", "volume/flush", fmt::format("f={}", fa)));
  int refusedErrno = 0, tries = 0;
  ASSERT_TRUE(eventually(
      [&] {
        int fd = ::open(fmt::format("{}/refused-{}", vola, ++tries).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) return ::close(fd), false;
        refusedErrno = errno;
        return true;
      },
      10s))
      << "writes are refused while flushing";
  EXPECT_EQ(refusedErrno, EROFS);
  int whilePolling = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(Heartbeat(), R"({"Status":0})") << i;
    if (std::all_of(flushes.begin(), flushes.end(),
                    [](auto& f) { return f.wait_for(0s) == std::future_status::timeout; }))
      ++whilePolling;
  }
  EXPECT_GT(whilePolling, 0) << "heartbeats are answered while the flushes poll";
  for (auto& f : flushes) EXPECT_EQ(f.get(), (Reply{500, R"({"Error":"volume is in-use, try again later"})"}));
  EXPECT_EQ(::write(busy, block.data(), block.size()), static_cast<ssize_t>(block.size())) << std::strerror(errno);
  EXPECT_EQ(::close(busy), 0);
  int more = ::open((vola + "/more").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(more, 0) << "writable again: " << std::strerror(errno);
  if (more >= 0) ::close(more);
  EXPECT_NE(Log().find("volume is in-use, try again later"), std::string::npos);

  // The read-only volume dismounted.
  EXPECT_EQ(Rest("DELETE", fmt::format("volume/{}", Inode(volb))), (Reply{200, R"({"Err":null})"}));
  EXPECT_NE(::stat(volb.c_str(), &st), 0) << "the volume is gone from the mount";
  volumes = json::parse(Rest("GET", "volume").second);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0]["ID"], fa);

  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(180s), 0) << a->Err();
  EXPECT_FALSE(mountedAt(mnt_));
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
