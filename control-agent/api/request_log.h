// The access-log and recovery layers that the agent's REST servers put
// around their router (outside in: logging, recovery, router).
//
// The logging layer writes two Common Log Format lines per request through
// its writer, one when the request arrives (status 0, size 0) and one when
// it is answered (the status written, 200 when none, and the body's size):
//   ::1 - - [01/Mar/2026:17:05:09 +0100] "GET /api/v1beta/pool HTTP/1.1" 200 17
// The recovery layer turns an exception out of the layers inside it into
// status 500 (a status already written stands; no body is added) and logs
// the exception's text and the stack of the request's thread.
//
// Thread safety: the layers keep no state of their own; the writer must take
// lines from any number of requests at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/http/middleware.h"

namespace jorv::controlagent::api {

// The destination of the access log: one call a line, with its line end.
// Its failures are its own; the request goes on.
using LogWriter = std::function<void(std::string_view line)>;

struct LogFormatterParams {
  const http::Request* Request = nullptr;
  std::string URL;  // the request's target, copied before the handler ran
  std::chrono::system_clock::time_point TimeStamp;  // when the request arrived
  int StatusCode = 0;
  int64_t Size = 0;
};

using LogFormatter = std::function<void(const LogWriter&, const LogFormatterParams&)>;

// The line of buildCommonLogLine with a line end, in one write.
void writeLog(const LogWriter& writer, const LogFormatterParams& params);

// The line without its line end; ts in the local zone.
std::string buildCommonLogLine(const http::Request& req, std::chrono::system_clock::time_point ts, int status,
                               int64_t size, std::string_view url);

// Appends s escaped (no quotes around it): bytes that are no UTF-8 as \xNN,
// '"' and '\' with a backslash, printable characters as they are, \a \b \t
// \n \v \f \r, other controls below 32 as \xNN, other characters as \uNNNN
// or \UNNNNNNNN.
void appendQuoted(std::string& buf, std::string_view s);

// The logging layer around handler.
http::Handler LoggingHandler(LogWriter writer, http::Handler handler, LogFormatter formatter = writeLog);

// Where the account-marking logging layer writes: each line with the
// account of the request it logs ("" when no account took the request).
using AccountLogWriter = std::function<void(std::string_view line, const std::string& account)>;

// The logging layer that marks each line with the request's account. The
// arrival line is held until an authenticator names the account
// (SetLogAccount), or until the request is answered when none does; both
// lines then carry the account.
http::Handler AccountLoggingHandler(AccountLogWriter writer, http::Handler handler,
                                    LogFormatter formatter = writeLog);

// Names the account r is served for: the held arrival line is written now.
// Nothing when r does not pass an account-marking logging layer.
void SetLogAccount(http::Request& r, std::string account);

// Where the recovery layer logs; without one it writes to standard error,
// each entry behind the date and time.
class RecoveryHandlerLogger {
 public:
  virtual ~RecoveryHandlerLogger() = default;
  virtual void Println(std::string_view text) = 0;
};

struct recoveryHandler {
  http::Handler handler;
  std::shared_ptr<RecoveryHandlerLogger> logger;  // none: standard error
  bool printStack = false;
};

using RecoveryOption = std::function<void(recoveryHandler&)>;
RecoveryOption PrintRecoveryStack(bool print);
RecoveryOption RecoveryLogger(std::shared_ptr<RecoveryHandlerLogger> logger);

// A middleware making a recoveryHandler with the options applied in order.
http::Middleware RecoveryHandler(std::vector<RecoveryOption> options = {});

}  // namespace jorv::controlagent::api
