// Response: the reply a handler writes, held in memory until the handler
// returns; the server then sends it whole.
//
// The first WriteHeader (or the first Write, which writes 200) fixes the
// status; later ones are ignored. A handler that writes nothing leaves status
// 0, sent as 200 with an empty body. When the server gave a default content
// type, the first write sets it unless the handler set one already.
//
// A handler may take its connection over (a websocket, for one): the server
// then sends no reply and the request time-out no longer applies.
//
// Thread safety: a Response belongs to the one handler that writes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "common/http/request.h"

namespace jorv::http {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// A connection a handler took over. One Read and one Write may run at once
// (from two threads); Close, from any thread, ends both. The connection
// closes at the latest when the last reference goes; a server's shutdown
// closes it too.
class TakenConnection {
 public:
  virtual ~TakenConnection() = default;
  // Blocks until some bytes came (what the client sent after the request
  // first); an error once the connection ended.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
  // Blocks until every byte is written.
  virtual Error Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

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

  // The connection, for the handler alone; null when it cannot be taken
  // (the time-out answered already, the connection closed, or no server
  // offers it). What was written to this Response is not sent.
  std::shared_ptr<TakenConnection> TakeOver();
  bool TakenOver() const { return taken_; }

  // For the server: how TakeOver reaches the connection.
  using TakeOverFunc = std::function<std::shared_ptr<TakenConnection>()>;
  void SetTakeOver(TakeOverFunc f) { takeOver_ = std::move(f); }

 private:
  TakeOverFunc takeOver_;
  bool taken_ = false;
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
