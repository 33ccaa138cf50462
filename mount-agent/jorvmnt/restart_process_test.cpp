// A start after jorvmnt was killed while the server refused its container
// uploads: what close acknowledged is uploaded by the next run, and what
// cannot be (its container gone) is named and reads EIO. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mount-agent/jorvmnt/agent_process_test_util.h"

namespace jorv::mountagent::jorvmnt {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr size_t kFileBlock = 1 << 20;

class JorvmntRestart : public JorvmntStart {
 protected:
  // An agent started from the configuration file, its volume attached.
  std::unique_ptr<Agent> StartServing(const std::vector<std::string>& args) {
    WriteMountstrap(kNodePassword);
    auto a = std::make_unique<Agent>(work_.path(), args);
    EXPECT_TRUE(eventually([&] { return rootIsInodeOne(mnt_) || !a->Running(); }, 120s)) << a->Err();
    EXPECT_TRUE(a->Running()) << a->Err();
    return a;
  }
  // Blocks first..first+count of the file, each written and the file closed
  // (acknowledged): true when every call returned success.
  bool WriteFile(const std::string& path, uint64_t first, uint64_t count) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<char> block(kFileBlock);
    bool ok = true;
    for (uint64_t i = 0; i < count && ok; ++i) {
      fillBlock(first + i, block);
      ok = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i * kFileBlock)) == static_cast<ssize_t>(kFileBlock);
    }
    ok = ::fsync(fd) == 0 && ok;
    return ::close(fd) == 0 && ok;
  }
  // How the file's blocks read back: "" when all match.
  std::string ReadBack(const std::string& path, uint64_t first, uint64_t count) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return fmt::format("open: {}", std::strerror(errno));
    std::vector<char> want(kFileBlock), got(kFileBlock);
    std::string out;
    for (uint64_t i = 0; i < count && out.empty(); ++i) {
      fillBlock(first + i, want);
      ssize_t n = ::pread(fd, got.data(), got.size(), static_cast<off_t>(i * kFileBlock));
      if (n < 0) out = fmt::format("block {}: {}", i, std::strerror(errno));
      else if (n != static_cast<ssize_t>(kFileBlock) || got != want) out = fmt::format("block {} differs (read {})", i, n);
    }
    ::close(fd);
    return out;
  }
  uint64_t AddFault(const nlohmann::json& f) {
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::post, "/faults", f);
    EXPECT_EQ(r.status, 201u) << r.body.dump();
    return r.body.value("id", uint64_t{0});
  }
  int64_t Fired(uint64_t id) {
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::get, "/faults");
    for (const auto& f : r.body["faults"])
      if (f.value("id", uint64_t{0}) == id) return f.value("fired", int64_t{0});
    return -1;
  }
  nlohmann::json DbStatus() {
    auto [status, body] = Rest("GET", "service/show/dbstatus");
    if (status != 200) return {{"error", fmt::format("status {}: {}", status, body)}};
    return nlohmann::json::parse(body, nullptr, false);
  }
  std::string Log() { return ReadFile(work_.path() + "/logs/ma.log"); }
  // The main objects (no megablocks) the stand-in holds in the file space
  // of that name, as "hl ll".
  std::vector<std::string> MainObjects(const std::string& fsName) {
    std::vector<std::string> out;
    auto r = ss::testing::ControlRequest(server_->controlPort(), http::get, "/filespaces");
    for (const auto& fs : r.body)
      if (fs.value("name", std::string()) == fsName)
        for (const auto& o : fs["objects"])
          if (!o.value("megablock", false))
            out.push_back(o.value("hl", std::string()) + " " + o.value("ll", std::string()));
    return out;
  }
  void Kill(Agent& a) {
    a.Signal(SIGKILL);
    EXPECT_EQ(a.Wait(30s), 128 + SIGKILL);
  }
};

// One file's container was refused once and is closed, the other's still
// open when the agent is killed: the next run uploads both, its stop says
// all is uploaded, and a third run reads them from the server.
TEST_F(JorvmntRestart, AKilledAgentsAcknowledgedWritesAreUploadedByTheNextStart) {
  const std::string first = mnt_ + "/vol/first", second = mnt_ + "/vol/second";
  {
    auto a = StartServing(Args());
    ASSERT_TRUE(a->Running());
    ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << std::strerror(errno);
    const uint64_t refused = AddFault({{"verb", "VB_PaUploadContainerIdent"}, {"result", 2}});
    ASSERT_TRUE(WriteFile(first, 0, 6)) << std::strerror(errno);
    ASSERT_TRUE(eventually([&] { return Fired(refused) >= 1; }, 120s)) << "the first container is tried";
    ASSERT_TRUE(WriteFile(second, 100, 3)) << std::strerror(errno);
    Kill(*a);
  }
  ASSERT_EQ(ss::testing::ControlRequest(server_->controlPort(), http::delete_, "/faults").status, 200u);
  {
    auto b = StartServing({});
    ASSERT_TRUE(b->Running());
    EXPECT_NE(Log().find("the previous run left uploads queued"), std::string::npos);
    // Served under its old number, as the rows name it, without a mkdir.
    struct stat fst {};
    EXPECT_EQ(::stat(first.c_str(), &fst), 0) << std::strerror(errno);
    nlohmann::json st;
    EXPECT_TRUE(eventually([&] {
      st = DbStatus();
      return st.value("UcCount", int64_t{-1}) == 0;
    }, 180s)) << st.dump();
    EXPECT_TRUE(st["LostAtStart"].empty()) << st.dump();
    b->Signal(SIGTERM);
    EXPECT_EQ(b->Wait(300s), 0) << "all data uploaded: " << b->Err();
  }
  auto c = StartServing({});
  ASSERT_TRUE(c->Running());
  ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << "the volume re-attaches: " << std::strerror(errno);
  EXPECT_EQ(ReadBack(first, 0, 6), "");
  EXPECT_EQ(ReadBack(second, 100, 3), "");
  c->Signal(SIGTERM);
  EXPECT_EQ(c->Wait(300s), 0) << c->Err();
}

// The killed agent's containers are gone before the next start: it names
// the file it cannot upload in its log and status, and the file reads EIO,
// not zeros.
TEST_F(JorvmntRestart, WritesWhoseContainerIsLostAreNamedAndReadEio) {
  const std::string file = mnt_ + "/vol/lost";
  {
    auto a = StartServing(Args());
    ASSERT_TRUE(a->Running());
    ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << std::strerror(errno);
    AddFault({{"verb", "VB_PaUploadContainerIdent"}, {"result", 2}});
    ASSERT_TRUE(WriteFile(file, 0, 2)) << std::strerror(errno);
    Kill(*a);
  }
  size_t removed = 0;
  for (const auto& e : std::filesystem::directory_iterator(cntr_))
    if (e.path().extension() == ".dcf") removed += std::filesystem::remove(e.path());
  ASSERT_GT(removed, 0u);
  ASSERT_EQ(ss::testing::ControlRequest(server_->controlPort(), http::delete_, "/faults").status, 200u);

  auto b = StartServing({});
  ASSERT_TRUE(b->Running());
  const std::string log = Log();
  EXPECT_NE(log.find("a write of the previous run cannot be uploaded: its container is lost"), std::string::npos);
  // Its volume is attached at the start, its files under their numbers.
  struct stat fst {};
  if (::stat(file.c_str(), &fst) != 0) {
    ADD_FAILURE() << "the volume is attached at the start: " << std::strerror(errno);
    ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::stat(file.c_str(), &fst), 0) << std::strerror(errno);
  }
  const nlohmann::json st = DbStatus();
  const nlohmann::json lost = st.value("LostAtStart", nlohmann::json::array());
  EXPECT_EQ(lost.size(), 1u) << st.dump();
  for (const auto& l : lost) {
    EXPECT_EQ(l.value("InodeID", uint64_t{0}), fst.st_ino) << st.dump();
    EXPECT_EQ(l.value("MbSeq", -1), 0) << st.dump();
  }
  EXPECT_NE(log.find(fmt::format(R"("inodeID": {})", fst.st_ino)), std::string::npos) << "the file is named";
  int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  std::vector<char> got(kFileBlock);
  errno = 0;
  const ssize_t n = ::pread(fd, got.data(), got.size(), 0);
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(n, -1) << "a lost write reads as an error, not as " << n << " bytes";
  EXPECT_EQ(err, EIO);
  Kill(*b);
}

// A file whose close cannot store its writes (every object update loses its
// connection) is named at the status while its released handle waits, and a
// stop that cannot store it either says so: the log names it as lost, and
// the agent exits 3.
TEST_F(JorvmntRestart, AClosedFileTheStopCannotStoreIsNamedAndTheStopExitsThree) {
  const std::string file = mnt_ + "/vol/d/unstored";
  auto a = StartServing(Args());
  ASSERT_TRUE(a->Running());
  ASSERT_EQ(::mkdir((mnt_ + "/vol").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_EQ(::mkdir((mnt_ + "/vol/d").c_str(), 0755), 0) << std::strerror(errno);
  AddFault({{"verb", "VB_BackUpdObjById"}, {"drop", true}});
  EXPECT_FALSE(WriteFile(file, 0, 2)) << "the sync and the close could not store the bytes";
  struct stat fst {};
  ASSERT_EQ(::stat(file.c_str(), &fst), 0) << std::strerror(errno);
  nlohmann::json st;
  EXPECT_TRUE(eventually([&] {
    st = DbStatus();
    return !st.value("NotStored", nlohmann::json::array()).empty();
  }, 60s)) << st.dump();
  const nlohmann::json unstored = st.value("NotStored", nlohmann::json::array());
  ASSERT_EQ(unstored.size(), 1u) << st.dump();
  EXPECT_EQ(unstored[0].value("InodeID", uint64_t{0}), fst.st_ino) << st.dump();
  EXPECT_EQ(unstored[0].value("Path", std::string()), "/d/unstored") << st.dump();
  EXPECT_FALSE(unstored[0].value("Reason", std::string()).empty()) << st.dump();
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(300s), 3) << "the stop could not store the file: " << a->Err();
  const std::string log = Log();
  EXPECT_NE(log.find("unable to upload file HL /d/ LL unstored: the writes of a closed file are lost at the stop"),
            std::string::npos);
  EXPECT_NE(log.find(R"("all data uploaded": false)"), std::string::npos);
}

// A file unlinked while open is moved aside until its last close; the agent
// is killed first. When the next run attaches the volume, the object goes.
TEST_F(JorvmntRestart, AFileUnlinkedWhileOpenWhenTheAgentDiedGoesWhenItsVolumeIsNextAttached) {
  const std::string vol = mnt_ + "/vol", file = vol + "/open-unlinked";
  std::string aside;
  {
    auto a = StartServing(Args());
    ASSERT_TRUE(a->Running());
    ASSERT_EQ(::mkdir(vol.c_str(), 0755), 0) << std::strerror(errno);
    ASSERT_EQ(::mkdir((vol + "/kept").c_str(), 0755), 0) << std::strerror(errno);
    const int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    aside = "/.jorv-unlinked/ " + std::to_string(st.st_ino);
    ASSERT_EQ(::unlink(file.c_str()), 0) << std::strerror(errno);
    const std::vector<std::string> objects = MainObjects("/vol");
    EXPECT_NE(std::find(objects.begin(), objects.end(), aside), objects.end()) << "moved aside while open";
    Kill(*a);
    ::close(fd);  // on the dead mount: nothing reaches an agent
  }
  const std::vector<std::string> left = MainObjects("/vol");
  ASSERT_NE(std::find(left.begin(), left.end(), aside), left.end()) << "the killed agent left it";
  auto b = StartServing({});
  ASSERT_TRUE(b->Running());
  // Attached again by the mkdir, or already at the start for queued uploads.
  ASSERT_TRUE(::mkdir(vol.c_str(), 0755) == 0 || errno == EEXIST) << std::strerror(errno);
  EXPECT_EQ(MainObjects("/vol"), std::vector<std::string>{"/ kept"});
  EXPECT_NE(Log().find("deleted an unlinked file an earlier mount left open"), std::string::npos);
  struct stat st {};
  EXPECT_EQ(::stat((vol + "/kept").c_str(), &st), 0) << std::strerror(errno);
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(300s), 0) << b->Err();
}

}  // namespace
}  // namespace jorv::mountagent::jorvmnt
