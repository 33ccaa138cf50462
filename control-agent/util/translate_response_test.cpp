#include "control-agent/util/translate_response.h"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/http/response.h"
#include "control-agent/util/records.h"
#include "control-agent/util/respond.h"

namespace jorv::controlagent::util {
namespace {

http::ClientResponse Reply(int status, std::string body) {
  http::ClientResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(TranslateResponse, Cases) {
  struct Case {
    const char* what;
    std::optional<http::ClientResponse> reply;
    Error transport;
    std::vector<int> tolerated;
    const char* want;  // nullptr: no error
  } cases[] = {
      {"200", Reply(200, ""), {}, {}, nullptr},
      {"tolerated 404", Reply(404, "{}"), {}, {404}, nullptr},
      {"500 with an error reply", Reply(500, R"({"error":"x"})"), {}, {404},
       "statuscode(proxy) 500, response map[error:x]"},
      {"members by key, nested", Reply(409, R"({"b":2,"a":"x y","c":{"z":null,"k":[1,true]},"d":1000000,"e":1.5})"),
       {}, {}, "statuscode(proxy) 409, response map[a:x y b:2 c:map[k:[1 true] z:<nil>] d:1e+06 e:1.5]"},
      {"201 is not 200", Reply(201, "{}"), {}, {}, "statuscode(proxy) 201, response map[]"},
      {"body not JSON", Reply(503, "Service Unavailable"), {}, {},
       "statuscode(proxy) 503, error the reply body is not valid JSON"},
      {"body not an object", Reply(400, "[1,2]"), {}, {},
       "statuscode(proxy) 400, error the reply body is a JSON array, not an object"},
      {"no reply", std::nullopt, errors::New("connection refused"), {},
       "statuscode(proxy) 200, error connection refused"},
      {"no reply, 200 tolerated", std::nullopt, errors::New("connection refused"), {200}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = TranslateResponse(c.reply ? &*c.reply : nullptr, c.transport, c.tolerated);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(errors::Code(err), errors::GRC_INTERNAL_ERROR);
    EXPECT_EQ(PeerStatusOf(err), c.reply ? c.reply->status : 200);
  }
  // The same through a client call's outcome.
  Result<http::ClientResponse> refused = errors::New("refused");
  EXPECT_EQ(TranslateResponse(refused, {}).Message(), "statuscode(proxy) 200, error refused");
  Result<http::ClientResponse> ok = Reply(200, "");
  EXPECT_FALSE(TranslateResponse(ok, {}));
}

TEST(TranslateResponse, DefaultTextOfNumbers) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"},        {5, "5"},           {-2.5, "-2.5"},  {123456, "123456"}, {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {1e21, "1e+21"}, {0.1, "0.1"}};
  for (const Case& c : cases) EXPECT_EQ(PlainValueText(nlohmann::ordered_json(c.v)), c.want) << c.v;
}

TEST(TranslateResponse, BenignStatusCodes) {
  EXPECT_TRUE(IsBenignStatusCode(Error()));
  EXPECT_TRUE(IsBenignStatusCode(errors::WithCode(errors::New("made"), errors::GRC_OBJECT_EXISTS, false)));
  EXPECT_FALSE(IsBenignStatusCode(errors::WithCode(errors::New("x"), errors::GRC_INTERNAL_ERROR, false)));
  EXPECT_FALSE(IsBenignStatusCode(errors::WithCode(errors::New("x"), errors::GRC_VOLUME_NOT_FOUND, false)));
}

TEST(RespondWithJSON, IndentedBodyJSONTypeAndStatus) {
  http::Response w;
  SysReq r;
  r.Init = true;
  r.BoundPath = "<a&b>";
  RespondWithJSON(w, 201, nlohmann::ordered_json(r));
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.Body(),
            "{\n"
            "  \"init\": true,\n"
            "  \"cleanup\": false,\n"
            "  \"syncup_time\": \"0001-01-01T00:00:00Z\",\n"
            "  \"bound_path\": \"\\u003ca\\u0026b\\u003e\"\n"
            "}");

  http::Response list;
  RespondWithJSON(list, 200, nlohmann::ordered_json::array({nlohmann::ordered_json(TraceRecord{"api", "/l", "*", "h", "ma"}),
                                                          nlohmann::ordered_json::object(),
                                                          nlohmann::ordered_json::array()}));
  EXPECT_EQ(list.Body(),
            "[\n"
            "  {\n"
            "    \"trace_classes\": \"api\",\n"
            "    \"log_path\": \"/l\",\n"
            "    \"hux_identifier\": \"*\",\n"
            "    \"host_addr\": \"h\",\n"
            "    \"type\": \"ma\"\n"
            "  },\n"
            "  {},\n"
            "  []\n"
            "]");

  // What cannot be encoded leaves the body empty; the status still goes out.
  http::Response bad;
  RespondWithJSON(bad, 200, nlohmann::ordered_json{{"v", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(bad.Status(), 200);
  EXPECT_EQ(bad.Body(), "");
}

}  // namespace
}  // namespace jorv::controlagent::util
