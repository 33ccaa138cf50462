/*
 * Fills the in-memory reply and builds JSON replies on top of it. WriteHeader is where the status
 * and the default content type are settled, and Write goes through it when no status is set.
 */
#include "common/http/response.h"

#include "common/logs/json_string.h"

namespace jorv::http {

void Response::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  if (!defaultContentType_.empty() && !headers_.Has("Content-Type"))
    headers_.Set("Content-Type", defaultContentType_);
}

void Response::Write(std::string_view data) {
  // Calls WriteHeader rather than setting status_, so the default content type is applied here
  // too.
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
}

std::shared_ptr<TakenConnection> Response::TakeOver() {
  if (taken_ || !takeOver_) return nullptr;
  auto c = takeOver_();
  // A null connection leaves taken_ false, so a failed attempt does not mark the reply as taken
  // over.
  taken_ = c != nullptr;
  return c;
}

std::string ErrorResponse(std::string_view message) {
  std::string out = "{\"Error\":";
  logs::AppendJSONString(out, message, {.escape_html_and_line_separators = true});
  out += '}';
  return out;
}

namespace {
void SetJSONType(Response& w) {
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", std::string(kJSONContentType));
}
}  // namespace

void WriteError(Response& w, int status, std::string_view message) {
  // Must come before WriteHeader, which would otherwise fill in the Response's default type and
  // leave no room for the JSON one.
  SetJSONType(w);
  w.WriteHeader(status);
  w.Write(ErrorResponse(message));
}

void WriteJSON(Response& w, std::string_view json) {
  SetJSONType(w);
  w.Write(json);
}

}  // namespace jorv::http
