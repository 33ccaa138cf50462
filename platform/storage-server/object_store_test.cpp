// The object store's indexes against a plain walk of every object, under a
// seeded run of changes (through PutObject, RemoveObject and the changing
// pointers, before and after their reindex, on copies that share content);
// the state directory's journal of object changes, its replay and its fold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/storage-server/object_index.h"
#include "platform/storage-server/object_store.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

// Of the stored shape and of one so small that the tree grows many levels
// deep and shrinks back as entries go.
template <class Set>
void AgreesWithASetAndCopiesStayAsTheyWere() {
  std::mt19937_64 rng(7);
  Set s;
  std::set<std::pair<int, int>> model;
  std::vector<std::pair<Set, std::set<std::pair<int, int>>>> copies;
  for (int step = 0; step < 20000; ++step) {
    const std::pair<int, int> k{static_cast<int>(rng() % 40), static_cast<int>(rng() % 500)};
    if (rng() % 3 == 0) {
      s.Erase(k);
      model.erase(k);
    } else {
      s.Insert(k);
      model.insert(k);
    }
    if (step % 2500 == 0) copies.emplace_back(s, model);
  }
  // Most entries go again, in a run of their own.
  for (int step = 0; step < 15000; ++step) {
    const std::pair<int, int> k{static_cast<int>(rng() % 40), static_cast<int>(rng() % 500)};
    s.Erase(k);
    model.erase(k);
    if (step % 5000 == 0) copies.emplace_back(s, model);
  }
  auto check = [](const Set& got, const std::set<std::pair<int, int>>& want) {
    ASSERT_EQ(got.size(), want.size());
    std::vector<std::pair<int, int>> all;
    got.ForEachFrom({INT32_MIN, INT32_MIN}, [&](const auto& k) {
      all.push_back(k);
      return true;
    });
    EXPECT_TRUE(std::equal(all.begin(), all.end(), want.begin(), want.end()));
    for (int first : {-1, 0, 17, 39, 40}) {
      std::vector<std::pair<int, int>> range, expected;
      got.ForEachFrom({first, 0}, [&](const auto& k) {
        if (k.first != first) return false;
        range.push_back(k);
        return true;
      });
      for (auto it = want.lower_bound({first, 0}); it != want.end() && it->first == first; ++it)
        expected.push_back(*it);
      EXPECT_EQ(range, expected) << first;
    }
  };
  check(s, model);
  for (const auto& [copy, at] : copies) check(copy, at);
}

TEST(SharedSortedSet, AgreesWithASetAndCopiesStayAsTheyWere) {
  AgreesWithASetAndCopiesStayAsTheyWere<SharedSortedSet<std::pair<int, int>>>();
  AgreesWithASetAndCopiesStayAsTheyWere<SharedSortedSet<std::pair<int, int>, 1, 2>>();
}

// What each query answers, from a walk of every object.
struct Walk {
  const ObjectStore& st;
  std::vector<uint64_t> names(uint32_t fs, const std::string& hl, const std::string& ll) const {
    std::vector<uint64_t> out;
    for (const auto& [id, o] : st.objects())
      if (!o.megablock && o.fsId == fs && WildcardMatch(hl, o.hl) && WildcardMatch(ll, o.ll)) out.push_back(id);
    return out;
  }
  std::vector<uint64_t> parent(uint32_t fs, uint64_t p) const {
    std::vector<uint64_t> out;
    for (const auto& [id, o] : st.objects())
      if (!o.megablock && o.fsId == fs && o.parentObjId == p) out.push_back(id);
    return out;
  }
  std::vector<uint64_t> group(uint64_t g) const {
    std::vector<uint64_t> out;
    for (const auto& [id, o] : st.objects())
      if (o.id == g || o.groupId == g) out.push_back(id);
    return out;
  }
  std::vector<uint64_t> filespace(uint32_t fs) const {
    std::vector<uint64_t> out;
    for (const auto& [id, o] : st.objects())
      if (o.fsId == fs) out.push_back(id);
    return out;
  }
  uint64_t activeBytes(uint32_t fs) const {
    uint64_t n = 0;
    for (const auto& [id, o] : st.objects())
      if (!o.megablock && o.fsId == fs && o.state == kStateActive) n += o.size;
    return n;
  }
  int32_t refs(uint64_t mb) const {
    int32_t n = 0;
    for (const auto& [id, o] : st.objects())
      for (const auto& [seq, m] : o.megablocks) n += m == mb;
    return n;
  }
};

std::vector<uint64_t> Ids(const std::vector<const StoredObject*>& v) {
  std::vector<uint64_t> out;
  for (const auto* o : v) out.push_back(o->id);
  return out;
}

void ExpectQueriesAgree(const ObjectStore& st, std::mt19937_64& rng) {
  const Walk w{st};
  const std::vector<std::string> hls = {"/a", "/b", "/a/c", "\x18", "/a\x18", ""};
  const std::vector<std::string> lls = {"/x", "/y", "/x1", "\x18", "/x\x18", "\x18" "1", ""};
  for (uint32_t fs : {1u, 2u}) {
    for (const auto& hl : hls)
      for (const auto& ll : lls) ASSERT_EQ(Ids(st.ByNames(fs, hl, ll)), w.names(fs, hl, ll)) << fs << hl << ll;
    for (uint64_t p = 0; p < 6; ++p) ASSERT_EQ(Ids(st.ByParent(fs, p)), w.parent(fs, p)) << fs << " " << p;
    ASSERT_EQ(st.ObjectIDsOf(fs), w.filespace(fs)) << fs;
    ASSERT_EQ(st.ActiveBytes(fs), w.activeBytes(fs)) << fs;
  }
  for (int i = 0; i < 8; ++i) {
    const uint64_t id = 1000 + rng() % 64;
    ASSERT_EQ(Ids(st.ByGroup(id)), w.group(id)) << id;
    ASSERT_EQ(st.MegablockReferences(id), w.refs(id)) << id;
  }
}

TEST(ObjectStoreIndexes, AnswerAsAWalkOfEveryObjectThroughChanges) {
  std::mt19937_64 rng(11);
  ObjectStore st;
  st.AddFilespace({0, "node1", "/fs1", "API:Jorv", "", '/', 0});
  st.AddFilespace({0, "node1", "/fs2", "API:Jorv", "", '/', 0});
  const std::vector<std::string> hls = {"/a", "/b", "/a/c"};
  const std::vector<std::string> lls = {"/x", "/y", "/x1", "/y1"};
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<ObjectStore> kept;  // copies, each with the walk's answers then
  std::vector<std::string> keptText;
  for (int step = 0; step < 3000; ++step) {
    const uint64_t id = 1000 + rng() % 64;
    switch (rng() % 6) {
      case 0:
      case 1: {
        StoredObject o;
        o.id = id;
        o.fsId = 1 + rng() % 2;
        o.megablock = rng() % 5 == 0;
        o.hl = pick(hls);
        o.ll = pick(lls);
        o.parentObjId = rng() % 6;
        o.size = rng() % 1000;
        o.groupId = rng() % 4 == 0 ? 1000 + rng() % 64 : 0;
        if (rng() % 2) o.megablocks[static_cast<int32_t>(rng() % 3)] = 1000 + rng() % 64;
        st.PutObject(std::move(o));
        break;
      }
      case 2:
        st.RemoveObject(id);
        break;
      default:
        // Through the changing pointer: indexed fields move, then a query or
        // a reindex follows.
        if (StoredObject* o = st.FindObject(id)) {
          if (rng() % 2) o->ll = pick(lls);
          if (rng() % 2) o->parentObjId = rng() % 6;
          if (rng() % 3 == 0) o->groupId = rng() % 2 ? 0 : 1000 + rng() % 64;
          if (rng() % 3 == 0) o->megablocks[static_cast<int32_t>(rng() % 3)] = 1000 + rng() % 64;
          if (rng() % 4 == 0) o->megablocks.clear();
          if (rng() % 4 == 0) o->state = o->state == kStateActive ? kStateInactive : kStateActive;
          if (rng() % 4 == 0) o->size = rng() % 1000;
        }
        if (rng() % 2) st.Reindex();
    }
    if (step % 97 == 0) {
      SCOPED_TRACE(step);
      ExpectQueriesAgree(st, rng);
      kept.push_back(st);
      keptText.push_back(st.Save());
    }
  }
  // The active objects of one exact name, as a put deactivates them.
  for (uint32_t fs : {1u, 2u})
    for (const auto& hl : hls)
      for (const auto& ll : lls) {
        std::vector<uint64_t> want, got;
        for (const auto& [id, o] : st.objects())
          if (!o.megablock && o.fsId == fs && o.state == kStateActive && o.hl == hl && o.ll == ll) want.push_back(id);
        for (const StoredObject* o : st.ActiveByName(fs, hl, ll)) got.push_back(o->id);
        EXPECT_EQ(got, want) << fs << hl << ll;
      }
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kept[i].Save(), keptText[i]) << "a copy stays as it was";
    ExpectQueriesAgree(kept[i], rng);
  }
  st.RemoveFilespace(1);
  for (const auto& [id, o] : st.objects()) EXPECT_NE(o.fsId, 1u);
  ExpectQueriesAgree(st, rng);
}

class StateJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("standin-journal-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Put(StateStore& store, uint64_t id, const std::string& ll) {
    store.Write([&](State& s) {
      StoredObject o;
      o.id = id;
      o.fsId = 1;
      o.hl = "/d";
      o.ll = ll;
      s.objects.PutObject(std::move(o));
    });
  }
  std::filesystem::path dir_;
};

TEST_F(StateJournal, WritesLogTheirObjectsAndTheLogFoldsIntoTheFile) {
  std::string whole;
  {
    StateStore store(dir_.string());
    ASSERT_FALSE(store.Open());
    store.Write([](State& s) {
      s.objects.AddFilespace({0, "node1", "/fs", "API:Jorv", "", '/', 0});
      s.objects.AddFilespace({0, "node1", "/other", "API:Jorv", "", '/', 0});
    });
    const std::string first = Read(dir_ / "objects.json");
    for (uint64_t id = 1000; id < 1050; ++id) Put(store, id, "/f" + std::to_string(id));
    store.Write([](State& s) {
      s.objects.RemoveObject(1003);
      s.objects.FindObject(1004)->ll = "/moved";
      s.objects.inodeHwm["node1"] = 77;
    });
    EXPECT_EQ(Read(dir_ / "objects.json"), first) << "a write does not save every object";
    const std::string journal = Read(dir_ / "objects.journal");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 52) << "one line a write";
    size_t filespacesLogged = 0;
    for (size_t at = journal.find("\"paType\""); at != std::string::npos; at = journal.find("\"paType\"", at + 1))
      ++filespacesLogged;
    EXPECT_EQ(filespacesLogged, 2u) << "a write logs only the file spaces it changed";
    whole = store.Read([](const State& s) { return s.objects.Save(); });
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "objects.journal")) << "folded when the store goes";
  StateStore again(dir_.string());
  ASSERT_FALSE(again.Open());
  EXPECT_EQ(again.Read([](const State& s) { return s.objects.Save(); }), whole);
  again.Read([](const State& s) {
    EXPECT_EQ(s.objects.FindObject(1003), nullptr);
    EXPECT_EQ(Ids(s.objects.ByNames(1, "/d", "/moved")), std::vector<uint64_t>{1004});
    EXPECT_EQ(s.objects.inodeHwm.at("node1"), 77u);
  });
}

// A process that ended without its fold (killed) leaves the journal: the next
// start replays it over the file, a line cut short by the kill dropped. A
// directory from before journals (a file, no journal) loads as it is.
TEST_F(StateJournal, AStartReplaysWhatAKilledStandinLoggedAndOldDirectoriesLoad) {
  std::string whole, journal;
  {
    StateStore store(dir_.string());
    ASSERT_FALSE(store.Open());
    store.Write([](State& s) { s.objects.AddFilespace({0, "node1", "/fs", "API:Jorv", "", '/', 0}); });
    for (uint64_t id = 1000; id < 1010; ++id) Put(store, id, "/f" + std::to_string(id));
    whole = store.Read([](const State& s) { return s.objects.Save(); });
    journal = Read(dir_ / "objects.journal");
  }
  ASSERT_FALSE(journal.empty());
  const std::string folded = Read(dir_ / "objects.json");
  // As a killed process leaves it: the file of the start, the journal since.
  {
    StateStore empty(dir_.string() + "-start");
    ASSERT_FALSE(empty.Open());
    empty.Write([](State& s) { s.objects.AddFilespace({0, "node1", "/fs", "API:Jorv", "", '/', 0}); });
  }
  std::filesystem::copy_file(dir_.string() + "-start/objects.json", dir_ / "objects.json",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove_all(dir_.string() + "-start");
  std::ofstream(dir_ / "objects.journal", std::ios::binary) << journal << "{\"put\":[{\"id\":";
  {
    StateStore store(dir_.string());
    ASSERT_FALSE(store.Open());
    EXPECT_EQ(store.Read([](const State& s) { return s.objects.Save(); }), whole);
  }
  // A journal line that is not the last and does not parse is damage.
  std::ofstream(dir_ / "objects.journal", std::ios::binary) << "{\"put\":[{\"id\":\n" << journal;
  {
    StateStore store(dir_.string());
    EXPECT_TRUE(store.Open());
  }
  std::filesystem::remove(dir_ / "objects.journal");
  std::ofstream(dir_ / "objects.json", std::ios::binary) << folded;
  StateStore old(dir_.string());
  ASSERT_FALSE(old.Open());
  EXPECT_EQ(old.Read([](const State& s) { return s.objects.Save(); }), whole);
}

// Every component as it saves, and what the indexes answer: what a restart
// must give back exactly.
std::string Everything(const State& s) {
  std::string out;
  for (const StateComponent* c : s.Components()) out += c->Name() + "=" + c->Save() + "\n";
  std::mt19937_64 rng(3);
  ExpectQueriesAgree(s.objects, rng);
  for (const auto& [id, fs] : s.objects.filespaces()) {
    const StoredFilespace* found = s.objects.FindFilespace(fs.node, fs.name);
    EXPECT_TRUE(found && found->id == id) << fs.name;
    out += fmt::format("fs {} {} bytes={} objects={}\n", id, fs.name, s.objects.ActiveBytes(id),
                       s.objects.ObjectIDsOf(id).size());
  }
  // No name a file space left behind (renamed or removed) is still found.
  const auto named = s.objects.MatchFilespaces("node1", "\x18");
  EXPECT_EQ(named.size(), s.objects.filespaces().size());
  for (const auto* fs : named) {
    const StoredFilespace* stored = s.objects.FindFilespace(fs->id);
    EXPECT_TRUE(stored && stored->name == fs->name) << fs->name;
  }
  for (const auto* fs : s.objects.MatchFilespaces("node1", "/fs\x18")) out += fmt::format("match {}\n", fs->id);
  return out;
}

// A seeded run of every kind of change a stand-in's writes make (objects
// put, renamed and moved, deactivated, resized, removed; file spaces added,
// changed and removed with their objects; chunks added and refreshed, chunk
// ids handed out; snapshots, marks, accounts), each a write of its own:
// a start from the directory a killed stand-in left (its journals) and one
// from the folded files both give back the same state, and the writes
// never rewrote the growing components' files.
TEST_F(StateJournal, ARestartAfterManyChangesOfEachKindGivesBackTheSameState) {
  std::mt19937_64 rng(23);
  std::string live;
  const std::filesystem::path killed = dir_.string() + "-killed";
  {
    StateStore store(dir_.string());
    ASSERT_FALSE(store.Open());
    store.Write([](State& s) {
      s.objects.AddFilespace({0, "node1", "/fs1", "API:Jorv", "", '/', 0});
      s.objects.AddFilespace({0, "node1", "/fs2", "API:Jorv", "", '/', 0});
    });
    const std::string objectsFile = Read(dir_ / "objects.json"), chunksFile = Read(dir_ / "chunks.json");
    uint32_t fsMade = 2;
    for (int step = 0; step < 1500; ++step) {
      const uint64_t id = 1000 + rng() % 200;
      const unsigned kind = static_cast<unsigned>(rng() % 12);
      store.Write([&](State& s) {
        std::vector<uint32_t> fss;
        for (const auto& [fid, fs] : s.objects.filespaces()) fss.push_back(fid);
        const uint32_t fsId = fss.empty() ? 0 : fss[rng() % fss.size()];
        switch (kind) {
          case 0:
          case 1:
          case 2: {
            if (!fsId) break;
            StoredObject o;
            o.id = id;
            o.fsId = fsId;
            o.megablock = rng() % 6 == 0;
            o.hl = "/d" + std::to_string(rng() % 5);
            o.ll = "/f" + std::to_string(rng() % 20);
            o.parentObjId = rng() % 5;
            o.size = rng() % 100000;
            o.objInfo = std::string(rng() % 40, static_cast<char>(rng()));
            if (rng() % 3 == 0) o.megablocks[0] = 1000 + rng() % 200;
            s.objects.PutObject(std::move(o));
            break;
          }
          case 3:
            if (StoredObject* o = s.objects.FindObject(id)) {  // a rename and a move
              o->ll = "/r" + std::to_string(rng() % 20);
              o->parentObjId = rng() % 5;
            }
            break;
          case 4:
            if (StoredObject* o = s.objects.FindObject(id)) {
              o->state = kStateInactive;
              o->size = rng() % 100;
            }
            break;
          case 5:
            s.objects.RemoveObject(id);
            break;
          case 6:
            if (rng() % 8 == 0 && fsId) {
              s.objects.RemoveFilespace(fsId);
              s.snapshots.byFilespace.erase(fsId);
            } else if (rng() % 4 == 0) {
              // A new name, or one a removed or renamed file space had.
              const std::string name = "/fs" + std::to_string(rng() % 2 ? ++fsMade : rng() % (fsMade + 1));
              if (!s.objects.FindFilespace("node1", name))
                s.objects.AddFilespace({0, "node1", name, "API:Jorv", "", '/', 0});
            } else if (fsId && rng() % 3 == 0) {
              const std::string name = "/fs" + std::to_string(rng() % (fsMade + 1));
              if (!s.objects.FindFilespace("node1", name))
                s.objects.ChangeFilespace(fsId, [&](StoredFilespace& fs) { fs.name = name; });
            } else if (fsId) {
              const auto paType = static_cast<uint16_t>(rng() % 3);
              s.objects.ChangeFilespace(fsId, [&](StoredFilespace& fs) { fs.paType = paType; });
            }
            break;
          case 7:
          case 8: {
            std::string data(64 + rng() % 64, static_cast<char>(rng()));
            s.chunks.Put(Sha1(data), data, static_cast<uint32_t>(rng() % 9));
            break;
          }
          case 9: {
            std::string data(64 + rng() % 64, static_cast<char>(rng()));
            if (!s.chunks.Refresh(Sha1(data), static_cast<uint32_t>(data.size()), static_cast<int64_t>(step)))
              s.chunks.NextChunkID();
            break;
          }
          case 10:
            if (fsId) {
              const int64_t snap = s.snapshots.NewSnapshotID();
              s.snapshots.byFilespace[fsId][snap] = {snap, "d", std::to_string(s.objects.ActiveBytes(fsId)),
                                                     "2026-01-01 00:00:00", std::nullopt, std::nullopt};
            }
            break;
          default:
            s.objects.inodeHwm["node" + std::to_string(rng() % 3)] = rng() % 1000;
            s.accounts.Put({"NODE" + std::to_string(rng() % 4), AccountKind::Node, "pw"});
        }
      });
      if (step == 1000) {  // the directory as a kill would leave it
        std::filesystem::copy(dir_, killed, std::filesystem::copy_options::recursive);
        ASSERT_TRUE(std::filesystem::exists(killed / "objects.journal"));
        ASSERT_TRUE(std::filesystem::exists(killed / "chunks.journal"));
        live = store.Read([](const State& s) { return Everything(s); });
      }
    }
    EXPECT_EQ(Read(dir_ / "objects.json"), objectsFile) << "writes append to the journal";
    EXPECT_EQ(Read(dir_ / "chunks.json"), chunksFile) << "writes append to the journal";
    {
      StateStore restarted(killed.string());
      ASSERT_FALSE(restarted.Open());
      EXPECT_EQ(restarted.Read([](const State& s) { return Everything(s); }), live);
    }
    live = store.Read([](const State& s) { return Everything(s); });
  }
  std::filesystem::remove_all(killed);
  StateStore again(dir_.string());
  ASSERT_FALSE(again.Open());
  EXPECT_EQ(again.Read([](const State& s) { return Everything(s); }), live);
}

}  // namespace
}  // namespace jorv::platform::storageserver
