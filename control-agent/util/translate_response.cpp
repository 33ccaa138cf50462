/*
 * Turns a peer's reply, or the failure to get one, into an Error or into none. The Result overload
 * splits its argument into a response pointer or a transport error; the other one lets status 200
 * and tolerated statuses pass and describes the rest in text, printing a JSON object with
 * PlainValueText. The error carries two codes, the peer's status inside and GRC_INTERNAL_ERROR
 * outside, and PeerStatusOf relies on that order to find the status again.
 */
#include "control-agent/util/translate_response.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "common/logs/logs.h"

namespace jorv::controlagent::util {
namespace {

using Json = nlohmann::ordered_json;

// Shortest digits; the exponent form when the exponent is below -4 or 6 and
// up.
std::string floatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  // The exponent is read back from the text: 404 gives "4.04e+02", so 2, and is written again as
  // "404"; 1000000 gives 6 and stays "1e+06".
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

void appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "<nil>";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers take the same way through double, so large ones show an exponent and may lose
      // digits.
      out += floatText(v.get<double>());
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::binary:
      out += "[]";
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += ' ';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      // By key; of repeated keys the last one counts.
      std::map<std::string, const Json*> members;
      // The map also sorts: {"b":1,"a":2} prints as map[a:2 b:1].
      for (auto it = v.begin(); it != v.end(); ++it) members[it.key()] = &it.value();
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : members) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        appendValue(out, *e);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

std::string PlainValueText(const Json& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

Error TranslateResponse(const http::ClientResponse* response, const Error& transportErr,
                        const std::vector<int>& toleratedStatusCodes) {
  // Without a response the status counts as 200, so the next test has to look at transportErr as
  // well.
  const int status = response ? response->status : 200;
  if (!transportErr && status == 200) return {};
  if (std::find(toleratedStatusCodes.begin(), toleratedStatusCodes.end(), status) !=
      toleratedStatusCodes.end()) {
    logs::LogDebug(logs::TrApi, "returned status code is tolerated", {logs::Int("status code", status)});
    return {};
  }
  std::string text = fmt::format("statuscode(proxy) {}", status);
  if (transportErr) {
    text += fmt::format(", error {}", transportErr);
  } else {
    // A reply without a body decodes as nothing, like any text that is not JSON.
    Json body = Json::parse(response->body, nullptr, false);
    if (body.is_discarded()) {
      text += ", error the reply body is not valid JSON";
    } else if (!body.is_object()) {
      text += fmt::format(", error the reply body is a JSON {}, not an object", body.type_name());
    } else {
      text += ", response " + PlainValueText(body);
    }
  }
  return errors::WithCode(errors::WithCode(errors::New(std::move(text)), status, false),
                          errors::GRC_INTERNAL_ERROR, true);
}

Error TranslateResponse(const Result<http::ClientResponse>& reply,
                        const std::vector<int>& toleratedStatusCodes) {
  return reply.ok() ? TranslateResponse(&*reply, Error(), toleratedStatusCodes)
                    : TranslateResponse(nullptr, reply.error(), toleratedStatusCodes);
}

int64_t PeerStatusOf(const Error& err) {
  bool outer = true;
  for (const Error* e = &err; e && *e; e = e->get()->Cause()) {
    if (auto c = e->get()->Code()) {
      // The first code met is the outer one and is skipped; the second is the peer's status. An
      // error with fewer than two codes gives GRC_NO_CODE_FOUND, and one more code put around a
      // translated error would make this return GRC_INTERNAL_ERROR.
      if (!outer) return *c;
      outer = false;
    }
  }
  return errors::GRC_NO_CODE_FOUND;
}

bool IsBenignStatusCode(const Error& err) {
  // Goes by the status the error translates to, not by the peer's status that PeerStatusOf finds.
  int s = errors::TranslateCodeToHTTPStatus(err);
  return s == 200 || s == 201;
}

}  // namespace jorv::controlagent::util
