/*
 * Pins the JSON form of the records by exact text. RoundTrip encodes a record, compares the text,
 * decodes that same text and encodes again, so a non-zero member that is read under a wrong key
 * shows up as a difference. The other two tests feed DecodeRecord bodies written by hand: first
 * those it must accept although keys are missing, null or unknown, then those it must refuse.
 */
#include "control-agent/util/records.h"

#include <gtest/gtest.h>

namespace jorv::controlagent::util {
namespace {

using jorv::util::Time;

// The record's text has exactly the keys in field order, and reads back to
// the same text.
template <class T>
void RoundTrip(const T& r, const std::string& text) {
  EXPECT_EQ(EncodeRecord(r), text);
  auto back = DecodeRecord<T>(text);
  // ASSERT returns from this helper only; the calling test goes on with its next record.
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(EncodeRecord(*back), text);
}

TEST(Records, KeysAndRoundTrips) {
  // 500000000 nanoseconds are half a second, written as .5 without trailing zeros.
  RoundTrip(SysReq{true, false, Time::Date(2026, 12, 16, 17, 0, 0, 500000000), "/mnt/b"},
            R"({"init":true,"cleanup":false,"syncup_time":"2026-12-16T17:00:00.5Z","bound_path":"/mnt/b"})");
  RoundTrip(PoolReq{},
            R"({"pool_id":null,"pool_name":null,"domain_name":null,"node_name":null,"node_pwd":null,"node_id":null})");
  RoundTrip(PoolReq{1, "p", "JORV.D", "JORV.N", "s3cret", 9},
            R"({"pool_id":1,"pool_name":"p","domain_name":"JORV.D","node_name":"JORV.N","node_pwd":"s3cret","node_id":9})");
  // Both 32-bit limits have to pass unchanged.
  RoundTrip(VolReq{-1, "v1", "filesystem", 2, 3, 2147483647, -2147483648},
            R"({"volume_id":-1,"volume_name":"v1","volume_type":"filesystem","pool_id":2,"snapshot_id":3,)"
            R"("snapshot_kuvoid":2147483647,"parent_volume_kuvoid":-2147483648})");
  RoundTrip(SnapReq{4, "s"}, R"({"snapshot_id":4,"snapshot_name":"s"})");
  RoundTrip(ShareReq{3, "nfs4", {true, {"h1", "10.0.0.0/8"}}},
            R"({"share_id":3,"share_type":"nfs4","share_options":{"read_only":true,"allowed_hosts":["h1","10.0.0.0/8"]}})");
  RoundTrip(SharedOptions{}, R"({"read_only":false,"allowed_hosts":[]})");
  RoundTrip(PoolCredUpdateVote{true}, R"({"vote":true})");
  RoundTrip(TraceRecord{"api,lock", "/var/log/j", "*", "10.1.1.1", "centra_ca"},
            R"({"trace_classes":"api,lock","log_path":"/var/log/j","hux_identifier":"*","host_addr":"10.1.1.1","type":"centra_ca"})");
  RoundTrip(VGReq{5, "JORV.N", "srv"}, R"({"remote_pool_id":5,"node_name":"JORV.N","server_name":"srv"})");
  RoundTrip(UpdatePartner{"k", "s"}, R"({"api_key":"k","api_secret":"s"})");
  // snapB is listed first but the map sorts by name, so snapA leads the text; a default Time is
  // written as year 1.
  RoundTrip(RemoteCopies{{"snapB", {6, Time()}}, {"snapA", {5, Time::Date(2026, 1, 2, 3, 4, 5)}}},
            R"({"snapA":{"id":5,"repl_time":"2026-01-02T03:04:05Z"},"snapB":{"id":6,"repl_time":"0001-01-01T00:00:00Z"}})");
}

TEST(Records, DecodingTakesMissingAndNullAsZeroAndIgnoresUnknownKeys) {
  // pool_id is null and volume_id missing: both end as 0. The unknown "extra" must not stop the
  // read of snapshot_kuvoid after it.
  auto v = DecodeRecord<VolReq>(R"({"volume_name":"v","pool_id":null,"extra":[1,2],"snapshot_kuvoid":7})");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->Name, "v");
  EXPECT_EQ(v->PoolId, 0);
  EXPECT_EQ(v->SnapKuvoID, 7);
  EXPECT_EQ(v->VolId, 0);

  auto p = DecodeRecord<PoolReq>(R"({"node_pwd":"n","pool_id":null})");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->NodePass, "n");
  EXPECT_FALSE(p->PoolId.has_value());
  EXPECT_FALSE(p->NodeName.has_value());

  auto s = DecodeRecord<SysReq>(R"({"syncup_time":"2026-03-04T05:06:07.25+01:00"})");
  ASSERT_TRUE(s.ok());
  // 05:06:07.25 at +01:00 is 04:06:07.25 in UTC, with the fraction as 250000000 nanoseconds.
  EXPECT_EQ(s->Time, Time::Date(2026, 3, 4, 4, 6, 7, 250000000));
}

TEST(Records, DecodingRefusesWrongTypesAndRanges) {
  // The out-of-range integers lie one step outside their type, such as 2147483648 for 32 bits; 1.0
  // is refused although it is whole, and [] parses but is not an object. mentions is the part the
  // message must contain.
  struct Case {
    const char* body;
    const char* mentions;
  } cases[] = {
      {R"({"snapshot_kuvoid":2147483648})", "snapshot_kuvoid"},
      {R"({"parent_volume_kuvoid":-2147483649})", "parent_volume_kuvoid"},
      {R"({"volume_id":"1"})", "volume_id"},
      {R"({"volume_id":1.0})", "volume_id"},
      {R"({"volume_id":9223372036854775808})", "volume_id"},
      {R"({"volume_name":5})", "volume_name"},
      {"[]", "object"},
      {"{", "JSON"},
      {"", "JSON"},
  };
  for (const Case& c : cases) {
    auto r = DecodeRecord<VolReq>(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_NE(r.error().Message().find(c.mentions), std::string::npos) << r.error().Message();
  }
  EXPECT_FALSE(DecodeRecord<SysReq>(R"({"init":"yes"})").ok());
  EXPECT_FALSE(DecodeRecord<SysReq>(R"({"syncup_time":"yesterday"})").ok());
  auto nested = DecodeRecord<ShareReq>(R"({"share_options":{"allowed_hosts":["a",1]}})");
  ASSERT_FALSE(nested.ok());
  // The error has to name the outer key and the inner one.
  EXPECT_NE(nested.error().Message().find("share_options"), std::string::npos) << nested.error().Message();
  EXPECT_NE(nested.error().Message().find("allowed_hosts"), std::string::npos) << nested.error().Message();
  EXPECT_FALSE(DecodeRecord<RemoteCopies>(R"({"s":{"id":"x"}})").ok());
}

}  // namespace
}  // namespace jorv::controlagent::util
