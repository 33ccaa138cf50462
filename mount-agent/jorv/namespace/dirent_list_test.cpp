#include "mount-agent/jorv/namespace/dirent_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace jorv::mountagent::jorv {
namespace {

using fuse::fuseutil::Dirent;

// What a walk of the plain list finds: the first entry in listing order.
std::optional<size_t> WalkName(const std::vector<Dirent>& v, const std::string& name) {
  auto it = std::find_if(v.begin(), v.end(), [&](const Dirent& d) { return d.Name == name; });
  return it == v.end() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(it - v.begin()));
}
std::optional<size_t> WalkInode(const std::vector<Dirent>& v, uint64_t inode) {
  auto it = std::find_if(v.begin(), v.end(), [&](const Dirent& d) { return d.Inode == inode; });
  return it == v.end() ? std::nullopt : std::optional<size_t>(static_cast<size_t>(it - v.begin()));
}

void ExpectSame(const DirentList& got, const std::vector<Dirent>& want, int names, int inodes, const std::string& at) {
  ASSERT_EQ(got.size(), want.size()) << at;
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].Offset, want[i].Offset) << at;
    ASSERT_EQ(got[i].Inode, want[i].Inode) << at;
    ASSERT_EQ(got[i].Name, want[i].Name) << at;
  }
  for (int n = 0; n < names; ++n) {
    const std::string name = "n" + std::to_string(n);
    ASSERT_EQ(got.positionOfName(name), WalkName(want, name)) << at << " name " << name;
    const Dirent* d = got.findName(name);
    ASSERT_EQ(d == nullptr, !WalkName(want, name).has_value()) << at;
  }
  for (int i = 0; i < inodes; ++i) {
    ASSERT_EQ(got.positionOfInode(static_cast<uint64_t>(i)), WalkInode(want, static_cast<uint64_t>(i)))
        << at << " inode " << i;
  }
}

// Seeded runs of appends, erases, renames and inode changes across the size
// from which the list keeps its indexes, with names and inodes repeated:
// every look-up answers as the walk of the plain list does.
TEST(DirentList, FindsWhatAWalkFindsThroughChanges) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    const int names = 40 + static_cast<int>(rng() % 200), inodes = 40 + static_cast<int>(rng() % 200);
    DirentList got;
    std::vector<Dirent> want;
    uint64_t offset = 0;
    for (int step = 0; step < 1500; ++step) {
      const unsigned op = rng() % 10;
      const std::string at = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (op < 6 || want.empty()) {
        offset += 1 + rng() % 3;
        Dirent d{offset, rng() % static_cast<unsigned>(inodes), "n" + std::to_string(rng() % static_cast<unsigned>(names)), 8};
        got.push_back(d);
        want.push_back(d);
      } else {
        const size_t pos = rng() % want.size();
        if (op < 8) {
          got.eraseAt(pos);
          want.erase(want.begin() + static_cast<std::ptrdiff_t>(pos));
        } else if (op == 8) {
          std::string name = "n" + std::to_string(rng() % static_cast<unsigned>(names));
          got.renameAt(pos, name);
          want[pos].Name = name;
        } else {
          const uint64_t inode = rng() % static_cast<unsigned>(inodes);
          got.setInodeAt(pos, inode);
          want[pos].Inode = inode;
        }
      }
      if (step % 25 == 0 || step == 1499) ExpectSame(got, want, names, inodes, at);
      if (HasFatalFailure()) return;
    }
    // A copy and a list assigned whole answer alike.
    DirentList copy = got;
    ExpectSame(copy, want, names, inodes, "copy, seed " + std::to_string(seed));
    DirentList assigned;
    assigned = want;
    ExpectSame(assigned, want, names, inodes, "assigned, seed " + std::to_string(seed));
  }
}

// A list whose offsets do not rise (no writer makes one) is walked: its
// look-ups still find the first entry.
TEST(DirentList, AListWithoutRisingOffsetsIsWalked) {
  std::vector<Dirent> v;
  for (uint64_t i = 0; i < 3 * DirentList::kIndexFrom; ++i) v.push_back({1000 - i, i, "n" + std::to_string(i % 50), 8});
  DirentList assigned(v);
  ExpectSame(assigned, v, 50, static_cast<int>(v.size()), "assigned");
  DirentList pushed;
  for (const Dirent& d : v) pushed.push_back(d);
  ExpectSame(pushed, v, 50, static_cast<int>(v.size()), "pushed");
  // An entry out of order after many in order: the indexes give way.
  DirentList late;
  std::vector<Dirent> w;
  for (uint64_t i = 1; i <= 2 * DirentList::kIndexFrom; ++i) w.push_back({i, i, "n" + std::to_string(i), 8});
  w.push_back({5, 999, "n5", 8});
  for (const Dirent& d : w) late.push_back(d);
  ExpectSame(late, w, static_cast<int>(w.size()), 1000, "late");
  EXPECT_EQ(late.findName("n5")->Inode, 5u);
}

}  // namespace
}  // namespace jorv::mountagent::jorv
