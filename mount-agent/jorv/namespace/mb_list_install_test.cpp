#include "mount-agent/jorv/namespace/mb_list_install.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace jorv::mountagent::jorv {
namespace {

constexpr uint64_t kStored = 11, kUploaded = 22, kOther = 33;

std::shared_ptr<api::MbList> ListOf(const std::map<int32_t, uint64_t>& ids) {
  auto l = std::make_shared<api::MbList>();
  for (const auto& [seq, id] : ids) l->Set(seq, id);
  return l;
}

void Set(inodeInfo& info, int32_t seq, uint64_t id) {
  std::unique_lock<std::mutex> g = holdMbListInstalls();
  setMegablockID(info, seq, id);
}

// A list read while queueings and uploads set ids on megablock 0 (before
// the read began, or while it ran, with the inode's list loaded or not):
// what the list stored says of megablock 0, and megablock 1 (set by nobody)
// keeps what the read found.
TEST(MbListInstall, IdsSetWhileTheListIsReadWinOverWhatTheReadFound) {
  struct Case {
    const char* name;
    bool loaded;                          // the inode has a list when the read begins
    std::function<void(inodeInfo&)> before, during;
    uint64_t read;                        // megablock 0 as the read found it
    uint64_t want;
  } cases[] = {
      {"queued again during the read", true, nullptr, [](inodeInfo& i) { Set(i, 0, 0); }, kStored, 0},
      {"queued again during the read, no list loaded", false, nullptr, [](inodeInfo& i) { Set(i, 0, 0); }, kStored, 0},
      {"uploaded during the read", true, [](inodeInfo& i) { Set(i, 0, 0); },
       [](inodeInfo& i) { Set(i, 0, kUploaded); }, 0, kUploaded},
      {"uploaded during the read, no list loaded", false, [](inodeInfo& i) { Set(i, 0, 0); },
       [](inodeInfo& i) { Set(i, 0, kUploaded); }, 0, kUploaded},
      {"queued and uploaded during the read", true, nullptr,
       [](inodeInfo& i) {
         Set(i, 0, 0);
         Set(i, 0, kUploaded);
       },
       kStored, kUploaded},
      {"queued before the read, stored since by the server", true,
       [](inodeInfo& i) {
         Set(i, 0, 0);
         Set(i, 0, kUploaded);
       },
       nullptr, kOther, kOther},
      {"queued before the read", true, [](inodeInfo& i) { Set(i, 0, 0); }, nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inodeInfo info;
    info.ID = 7;
    if (c.loaded) std::atomic_store(&info.MbList, ListOf({{0, kStored}, {1, kStored}}));
    if (c.before) c.before(info);
    const uint64_t since = mbListReadBegins();
    if (!c.loaded) std::atomic_store(&info.MbList, std::shared_ptr<api::MbList>());
    if (c.during) c.during(info);
    const std::shared_ptr<api::MbList> fresh = ListOf({{0, c.read}, {1, kOther}});
    installMbList(info, fresh, since);
    EXPECT_EQ(std::atomic_load(&info.MbList), fresh);
    EXPECT_EQ(fresh->Get(0), std::optional<uint64_t>(c.want));
    EXPECT_EQ(fresh->Get(1), std::optional<uint64_t>(kOther));
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
