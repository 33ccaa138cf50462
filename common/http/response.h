// Response: the reply a handler writes, held in memory until the handler
// returns; the server then sends it whole.
//
// The first WriteHeader (or the first Write, which writes 200) fixes the
// status; later ones are ignored. A handler that writes nothing leaves status
// 0, sent as 200 with an empty body. When the server gave a default content
// type, the first write sets it unless the handler set one already.
//
// Thread safety: a Response belongs to the one handler that writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http/request.h"

namespace jorv::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

class Response {
 public:
  explicit Response(std::string defaultContentType = "")
      : defaultContentType_(std::move(defaultContentType)) {}

  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }
  void WriteHeader(int status);
  void Write(std::string_view data);

  // The status written, 0 when none.
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }
  uint64_t BytesWritten() const { return body_.size(); }

 private:
  std::string defaultContentType_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
};

// The error body {"Error":"<message>"}, escaped as the system's JSON
// encoder escapes text ("<", ">", "&" as \u003c, \u003e, \u0026).
std::string ErrorResponse(std::string_view message);
// Status, a JSON content type when none is set, and ErrorResponse(message).
void WriteError(Response& w, int status, std::string_view message);
// A JSON content type when none is set, then the text as the body (status
// 200 unless one was written).
void WriteJSON(Response& w, std::string_view json);

}  // namespace jorv::http
