// Size changes through a real mount: truncate, ftruncate and open with
// O_TRUNC, shrinking and growing, with and without open handles, checked
// against a model of each file through fresh descriptors (the kernel's page
// cache dropped), and again after an unmount, a rebuild on reset tables and
// a mount. Needs root.
#include <sys/stat.h>

#include "mount-agent/jorv/write_mount_fixture.h"

namespace jorv::mountagent::jorv {
namespace {

using testing::WriteMount;
namespace ss = ::jorv::platform::storageserver;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, kMb = 128 * MiB;

// One step of a case, applied to the file and to its model.
struct Step {
  enum Kind {
    Write,      // a = offset, b = length, through the case's descriptor
    FTruncate,  // a = size, through the case's descriptor
    Truncate,   // a = size, by path (no handle)
    OpenTrunc,  // the case's descriptor is opened anew with O_TRUNC
    Close,      // the case's descriptor is closed
  } kind;
  uint64_t a = 0, b = 0;
};

struct Case {
  const char* name;
  uint64_t initial;  // bytes written and closed before the steps
  std::vector<Step> steps;
};

class SizeMount : public WriteMount {
 protected:
  // The file's size as a fresh stat sees it.
  uint64_t StatSize(const std::string& name) {
    struct stat st{};
    EXPECT_EQ(stat(Path(name).c_str(), &st), 0) << name << ": " << strerror(errno);
    return static_cast<uint64_t>(st.st_size);
  }
  // The size of the file's object on the stand-in.
  uint64_t ServerSize(const std::string& name) {
    return server_->state().Read([&](const ss::State& s) {
      for (const auto& [id, o] : s.objects.objects())
        if (!o.megablock && o.fsId == vol_.ID && o.ll == name) return o.size;
      return ~uint64_t{0};
    });
  }
};

TEST_F(SizeMount, ShrinkAndGrowReadTheModel) {
  const std::vector<Case> cases = {
      {"to zero", 3 * MiB, {{Step::FTruncate, 0}, {Step::Close}}},
      {"mid page", 3 * 4096 + 17, {{Step::Truncate, 5000}}},
      {"mid megablock", 3 * MiB, {{Step::FTruncate, 3 * MiB / 2}, {Step::Close}}},
      {"grow with a hole", 10000, {{Step::FTruncate, 3 * MiB}, {Step::Write, 2 * MiB, 5000}, {Step::Close}}},
      {"shrink then grow", 2 * MiB, {{Step::Truncate, 5000}, {Step::Truncate, 2 * MiB}}},
      {"shrink then grow through one descriptor",
       2 * MiB,
       {{Step::FTruncate, 100}, {Step::Write, 8000, 300}, {Step::FTruncate, 3 * MiB}, {Step::Close}}},
      {"shrink below an open writer",
       0,
       {{Step::Write, 0, 2 * MiB}, {Step::Truncate, 100000}, {Step::Write, MiB, 4096}, {Step::Close}}},
      {"open with O_TRUNC", 2 * MiB, {{Step::OpenTrunc}, {Step::Write, 0, 1000}, {Step::Close}}},
      {"not open", 3 * MiB, {{Step::Truncate, 7000}}},
      // Exactly at the end of the first megablock: the second one goes, the
      // first stays whole; then the second comes back as zeros but for a
      // write across the boundary.
      {"at a megablock boundary",
       kMb + 2 * MiB,
       {{Step::FTruncate, kMb}, {Step::FTruncate, kMb + 3 * MiB}, {Step::Write, kMb - 10, 20}, {Step::Close}}},
      {"grown to a megablock boundary, not open", 5000, {{Step::Truncate, kMb}, {Step::Truncate, kMb - 1}}},
  };
  std::map<std::string, std::string> model;
  uint64_t seed = 1;
  // Seeded before the first look-up: the mount lists the volume once.
  for (const Case& c : cases) Seed(c.name);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string& m = model[c.name];
    int fd = open(Path(c.name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    if (c.initial) {
      m = Bytes(c.initial, seed++);
      WriteAt(fd, 0, m);
      ASSERT_EQ(close(fd), 0) << strerror(errno);
      EXPECT_TRUE(Same(ReadFresh(c.name), m)) << "as written";
      fd = open(Path(c.name).c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << strerror(errno);
    }
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::Write: {
          const std::string d = Bytes(s.b, seed++);
          WriteAt(fd, s.a, d);
          Apply(m, s.a, d);
          break;
        }
        case Step::FTruncate:
          ASSERT_EQ(ftruncate(fd, static_cast<off_t>(s.a)), 0) << strerror(errno);
          m.resize(s.a, '\0');
          break;
        case Step::Truncate:
          ASSERT_EQ(truncate(Path(c.name).c_str(), static_cast<off_t>(s.a)), 0) << strerror(errno);
          m.resize(s.a, '\0');
          break;
        case Step::OpenTrunc:
          ASSERT_EQ(close(fd), 0) << strerror(errno);
          fd = open(Path(c.name).c_str(), O_RDWR | O_TRUNC);
          ASSERT_GE(fd, 0) << strerror(errno);
          m.clear();
          break;
        case Step::Close:
          ASSERT_EQ(close(fd), 0) << strerror(errno);
          fd = -1;
          break;
      }
      EXPECT_EQ(StatSize(c.name), m.size());
      EXPECT_TRUE(Same(ReadFresh(c.name), m));
    }
    if (fd >= 0) {
      ASSERT_EQ(close(fd), 0) << strerror(errno);
    }
    EXPECT_TRUE(Same(ReadFresh(c.name), m));
  }
  Drain();
  for (const auto& [name, m] : model) EXPECT_EQ(ServerSize(name), m.size()) << name;
  RemountRebuilt();
  for (const auto& [name, m] : model) {
    SCOPED_TRACE(name + " after a rebuild");
    EXPECT_EQ(StatSize(name), m.size());
    EXPECT_TRUE(Same(ReadFresh(name), m));
  }
}

}  // namespace
}  // namespace jorv::mountagent::jorv
