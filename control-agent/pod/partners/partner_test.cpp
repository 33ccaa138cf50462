// Partner records against the private MariaDB: the stored system record,
// the registry's copies and look-ups, the verifying locks, and the load at
// an account pod's start.
#include "control-agent/pod/partners/partner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "control-agent/db/handle.h"
#include "control-agent/db/testdb.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/partners/partner_test_util.h"

namespace jorv::controlagent::pod {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A system record as a partner's check fills it.
std::shared_ptr<SysInfo> PartnerSys(const std::string& server = "SRVB", const std::string& id = "acct1") {
  auto s = std::make_shared<SysInfo>();
  s->System.Version = "Server Version: 8.1.22.100; Build: 7; Commit: abc";
  s->System.ApiPort = 3338;
  s->NumProxies = 2;
  s->Kuvo = "10.0.0.2";
  s->KuvoPort = 1500;
  s->KuvoServerName = server;
  s->HuxIdentifier = id;
  s->StartTime = jorv::util::Time::Date(2026, 12, 1, 8, 30, 0, 250000000);
  return s;
}

std::shared_ptr<Partner> NewPartner(Pod& pod, int64_t id, std::string type = kPartnerTypeJorv) {
  auto p = std::make_shared<Partner>();
  p->pod = &pod;
  p->ID = id;
  p->Type = std::move(type);
  p->RemoteAddr = "siteb.example";
  p->RemotePort = 3337 + id;
  p->APIKey = "key-" + std::to_string(id);
  p->TimeCreated = p->TimeUpdated = jorv::util::Time::Date(2026, 12, 2, 9, 0, 0);
  p->SysPartner = PartnerSys();
  return p;
}

TEST(SysInfoRecord, StoredCompactWithItsKeysInOrder) {
  auto s = PartnerSys();
  auto text = SysInfoRowText(*s);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  for (const char* loose : {"\": ", ", \"", "\n"}) EXPECT_EQ(text->find(loose), std::string::npos) << loose;
  const std::vector<std::string> order = {
      "pod_name",     "pod_mode",   "max_connection", "api_version",     "api_port",  "version",
      "db_driver",    "db_instance", "db_alias",      "db_schema",       "db_host",   "db_schema_kuvo",
      "pwd_rotation_interval", "pwd_rotation_delay", "num_proxies", "kuvo_host", "kuvo_port",
      "kuvo_servername", "kuvo_guid", "kuvo_status", "hux_identifier", "hux_api_key", "start_time"};
  Json j = Json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, order);
  EXPECT_EQ(j["start_time"], "2026-12-01T08:30:00.25Z");

  // The stored text decodes into the same record.
  SysInfo back;
  ASSERT_FALSE(FromJSON(j, back));
  auto again = SysInfoRowText(back);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *text);
  EXPECT_EQ(back.KuvoServerName, "SRVB");
  EXPECT_EQ(back.System.Version, s->System.Version);

  // A wrong type is refused, naming its key.
  SysInfo bad;
  Error e = FromJSON(Json::parse(R"({"kuvo_servername": 7})"), bad);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Message().find("kuvo_servername"), std::string::npos) << e.Message();
}

TEST(SysInfoRecord, ARecordTheColumnCannotHoldIsRefused) {
  auto s = PartnerSys();
  auto base = SysInfoRowText(*s);
  ASSERT_TRUE(base.ok());
  // Exactly at the bound it is stored; one byte more is refused.
  s->System.PodName += std::string(kMaxSysInfoBytes - base->size(), 'x');
  auto full = SysInfoRowText(*s);
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(full->size(), kMaxSysInfoBytes);
  s->System.PodName += "x";
  auto over = SysInfoRowText(*s);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(errors::Code(over.error()), errors::GRC_SYSTEM_ERROR);
  // Escapes count as what is stored: a quote takes two bytes.
  s->System.PodName.resize(s->System.PodName.size() - 2);
  s->System.PodName += "\"";
  EXPECT_FALSE(SysInfoRowText(*s).ok());
}

class PartnerTest : public db::testing::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (HasFatalFailure()) return;
    auto p = NewPod("acct1");
    ASSERT_TRUE(p.ok());
    pod_ = *p;
    schema_ = NewSchema("partners");
    database_ = *db::DatabaseName(schema_);
    auto h = Open(schema_);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    pod_->DbHandle = *h;
    pod_->IsAccount = true;
    pod_->StartTime = jorv::util::Time::Now();
  }

  // A row as the creation writes it, stamped with starttime.
  void InsertRow(int64_t id, const std::string& sysinfo, db::Time starttime, const std::string& host = "sitea.example") {
    const db::Time t = db::testing::NowUTC();
    auto r = pod_->DbHandle->ExecStmt(
        nullptr, db::StmtInsertPartner,
        {"jorv", id, "siteb.example", 3338, t, t, starttime, "key-" + std::to_string(id), sysinfo, host});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::string StoredSys() { return *SysInfoRowText(*PartnerSys()); }

  std::shared_ptr<Pod> pod_;
  std::string schema_, database_;
};

TEST_F(PartnerTest, LoadRegistersEveryRowAndSweepsTheStaleOnes) {
  const db::Time now = db::testing::NowUTC();
  InsertRow(3, StoredSys(), now - 1h);
  InsertRow(4, StoredSys(), now - 24h, "");
  ASSERT_FALSE(LoadPartners(*pod_));

  EXPECT_EQ(pod_->PartnerHM.Size(), 2u);
  auto p = pod_->PartnerHM.Load(3);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Type, "jorv");
  EXPECT_EQ((*p)->RemoteAddr, "siteb.example");
  EXPECT_EQ((*p)->RemotePort, 3338);
  EXPECT_EQ((*p)->APIKey, "key-3");
  EXPECT_EQ((*p)->APISecret, "");
  EXPECT_EQ((*p)->HostName, "sitea.example");
  EXPECT_EQ((*p)->pod, pod_.get());
  ASSERT_TRUE((*p)->SysPartner);
  EXPECT_EQ((*p)->SysPartner->KuvoServerName, "SRVB");
  EXPECT_EQ((*p)->SysPartner->HuxIdentifier, "acct1");
  EXPECT_FALSE((*p)->TimeCreated.IsZero());
  EXPECT_EQ(pod_->PartnerHM.Load(4).value()->HostName, "");
  // Every kept row carries this start.
  EXPECT_EQ(Count(database_, "partners", "starttime < now() - interval 10 minute"), 0);
  EXPECT_EQ(Count(database_, "partners"), 2);
  EXPECT_TRUE(Logged("(acct1) loaded partner into memory"));

  // A row left by another run that this load did not keep goes: a second
  // pod start later, with a row of the table no load marked since.
  auto again = NewPod("acct1");
  ASSERT_TRUE(again.ok());
  (*again)->DbHandle = pod_->DbHandle;
  (*again)->StartTime = jorv::util::Time::FromUnix(jorv::util::Time::Now().Unix() + 5);
  ASSERT_FALSE(LoadPartners(**again));
  EXPECT_EQ((*again)->PartnerHM.Size(), 2u);
  EXPECT_EQ(Count(database_, "partners"), 2) << "rows re-stamped before the sweep stay";
}

TEST_F(PartnerTest, AnUndecodableSystemRecordEndsTheLoad) {
  InsertRow(5, "{not json", db::testing::NowUTC());
  Error e = LoadPartners(*pod_);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::Code(e), errors::GRC_NO_CODE_FOUND) << "the decoding error, without a code";
  EXPECT_FALSE(pod_->PartnerHM.Contains(5));
  // The transaction was rolled back: nothing swept or re-stamped.
  EXPECT_EQ(Count(database_, "partners"), 1);
}

TEST_F(PartnerTest, ADatabaseFailureIsCodeThree) {
  Sql(fmt::format("DROP TABLE `{}`.partners", database_));
  Error e = LoadPartners(*pod_);
  ASSERT_TRUE(e);
  EXPECT_EQ(errors::Code(e), errors::GRC_DB_ERROR);
}

TEST_F(PartnerTest, AnEarlierTableGetsTheHostNameColumn) {
  // A table as an earlier version made it, without the host name.
  const std::string schema = NewSchema("oldpartners");
  const std::string d = *db::DatabaseName(schema);
  Sql(fmt::format("CREATE DATABASE `{}`", d));
  Sql(testing::EarlierPartnersTableSql(d));
  Sql(fmt::format("INSERT INTO `{}`.partners VALUES ('jorv', 9, 'siteb.example', 3338, now(), now(), now(), 'k9', "
                  "'{}')",
                  d, StoredSys()));
  auto h = Open(schema);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(Count("information_schema", "columns",
                  fmt::format("table_schema='{}' and table_name='partners' and column_name='hostname'", d)),
            1);
  pod_->DbHandle = *h;
  ASSERT_FALSE(LoadPartners(*pod_));
  auto p = pod_->PartnerHM.Load(9);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->HostName, "") << "an earlier row has none";
  // Opening again changes nothing more.
  auto h2 = Open(schema);
  ASSERT_TRUE(h2.ok()) << h2.error().Message();
}

TEST_F(PartnerTest, GetPartnersCopiesWhatIsAsked) {
  EXPECT_TRUE(GetPartners(*pod_, 0, "").empty()) << "no partners";
  EXPECT_TRUE(GetPartners(*pod_, 7, "").empty()) << "an id that is not registered";
  for (int64_t id : {1, 2}) pod_->PartnerHM.Store(id, NewPartner(*pod_, id));
  pod_->PartnerHM.Store(3, NewPartner(*pod_, 3, "other"));

  const struct {
    int64_t id;
    std::string type;
    std::set<int64_t> want;
  } cases[] = {
      {0, "", {1, 2, 3}},  {0, "jorv", {1, 2}}, {0, "JORV", {}},  // the type counts byte for byte
      {0, "other", {3}},   {2, "", {2}},        {2, "other", {2}},  // an id wins over the type
      {9, "", {}},
  };
  for (const auto& c : cases) {
    std::set<int64_t> got;
    for (const auto& p : GetPartners(*pod_, c.id, c.type)) got.insert(p->ID);
    EXPECT_EQ(got, c.want) << c.id << " " << c.type;
  }
}

TEST_F(PartnerTest, ACopyIsDetachedFromItsSource) {
  auto src = NewPartner(*pod_, 1);
  pod_->PartnerHM.Store(1, src);
  auto copy = src->DeepCopy();
  ASSERT_NE(copy, src);
  ASSERT_NE(copy->SysPartner, src->SysPartner) << "a system record of its own";
  EXPECT_EQ(copy->rwMutex, src->rwMutex);
  EXPECT_EQ(copy->pod, src->pod);

  src->ChainLock();
  src->APIKey = "key-new";
  src->TimeUpdated = jorv::util::Time::Now();
  src->SysPartner->KuvoServerName = "SRVC";
  src->UnChainLock();
  EXPECT_EQ(copy->APIKey, "key-1");
  EXPECT_EQ(copy->TimeUpdated, jorv::util::Time::Date(2026, 12, 2, 9, 0, 0));
  EXPECT_EQ(copy->SysPartner->KuvoServerName, "SRVB");

  Json j = *copy;
  EXPECT_EQ(j.dump(),
            R"({"partner_type":"jorv","id":1,"remote_addr":"siteb.example","remote_port":3338,)"
            R"("time_created":"2026-12-02T09:00:00Z","time_updated":"2026-12-02T09:00:00Z","api_key":"key-1",)"
            R"("api_secret":""})");
  src->APISecret = "the-secret";
  EXPECT_EQ((Json(*src))["api_secret"], "") << "never in a reply";
}

TEST_F(PartnerTest, AVerifyingLockFailsOnceTheRecordIsDeleted) {
  auto p = NewPartner(*pod_, 1);
  pod_->PartnerHM.Store(1, p);
  ASSERT_TRUE(p->ChainLockAndVerify());
  // A second thread waits for the lock while the record is deleted.
  std::atomic<bool> waiting{false};
  auto other = std::async(std::launch::async, [&] {
    waiting = true;
    return p->ChainLockAndVerify();
  });
  while (!waiting) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);
  pod_->PartnerHM.Delete(1);
  p->UnChainLock();
  EXPECT_FALSE(other.get());
  EXPECT_TRUE(p->IsDeleted());
  EXPECT_TRUE(Logged("(acct1) Partner already deleted"));
  // The lock is free again, for both kinds of holder.
  EXPECT_FALSE(p->RChainLockAndVerify());
  ASSERT_TRUE(p->rwMutex);
  p->ChainLock();
  p->UnChainLock();
}

TEST_F(PartnerTest, CopiesAndListsGoOnWhileUpdatesAndDeletionsRun) {
  for (int64_t id = 1; id <= 8; ++id) pod_->PartnerHM.Store(id, NewPartner(*pod_, id));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop)
        for (const auto& p : GetPartners(*pod_, 0, kPartnerTypeJorv)) {
          // A copy is whole: key and time of one update together.
          EXPECT_EQ(p->APIKey.rfind("key-", 0), 0u);
          EXPECT_TRUE(p->SysPartner);
        }
    });
  // Updates under the exclusive lock, and deletions, as update and deletion do.
  for (int round = 0; round < 200; ++round) {
    const int64_t id = 1 + round % 8;
    auto p = pod_->PartnerHM.Load(id);
    if (!p) continue;
    if ((*p)->ChainLockAndVerify()) {
      (*p)->APIKey = "key-" + std::to_string(round);
      (*p)->TimeUpdated = jorv::util::Time::Now();
      if (round >= 190) pod_->PartnerHM.Delete(id);
      (*p)->UnChainLock();
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LE(pod_->PartnerHM.Size(), 8u);
}

TEST_F(PartnerTest, TheServersPartneredWithAreReadWithoutRecordLocks) {
  EXPECT_FALSE(PartneredWithServer(*pod_, "SRVB"));
  auto p = NewPartner(*pod_, 1);
  pod_->PartnerHM.Store(1, p);
  // An update holds the record's lock while it calls its partner, which
  // asks back: the answer must not wait for that lock.
  p->ChainLock();
  auto answer = std::async(std::launch::async, [&] {
    return std::pair{PartneredWithServer(*pod_, "SRVB"), PartneredWithServer(*pod_, "SRVC")};
  });
  const auto ready = answer.wait_for(30s);
  p->UnChainLock();
  EXPECT_EQ(ready, std::future_status::ready) << "the answer waited for the record's lock";
  EXPECT_EQ(answer.get(), (std::pair{true, false}));
}

}  // namespace
}  // namespace jorv::controlagent::pod
