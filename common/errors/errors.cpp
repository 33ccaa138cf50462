/*
 * Implements the error kinds as layers: a fundamental error holds text and a stack, and the others
 * wrap an error to add a stack, a message or a code. Rendering passes down through the wrapped
 * errors, each layer adding its part, while Code follows the causes from the outside in. Layers
 * are not changed once built, so wrapping leaves the original error as it was. The package logger,
 * shared by all threads, is guarded by a mutex.
 */
#include "common/errors/errors.h"

#include <mutex>
#include <optional>

#include "common/logs/logs.h"

namespace jorv::errors {

std::string ErrorBase::Quoted() const { return QuoteText(Message()); }

std::string ErrorBase::Format(char verb, bool plus) const {
  switch (verb) {
    case 'v':
      return plus ? Verbose() : Message();
    case 's':
      return Message();
    case 'q':
      return Quoted();
    default:
      return std::string();
  }
}

namespace {

class Fundamental final : public ErrorBase, public HasStack {
 public:
  Fundamental(std::string msg, Stack st) : msg_(std::move(msg)), stack_(std::move(st)) {}
  std::string Message() const override { return msg_; }
  std::string Verbose() const override { return msg_ + FormatStack(stack_, 'v', true); }
  const Stack& RawStack() const override { return stack_; }

 private:
  std::string msg_;
  Stack stack_;
};

// Invisible in the plain text; the verbose text has the wrapped error's first and this stack after
// it.
class WithStackKind final : public ErrorBase, public HasStack {
 public:
  WithStackKind(Error err, Stack st) : err_(std::move(err)), stack_(std::move(st)) {}
  std::string Message() const override { return err_.Message(); }
  std::string Verbose() const override { return err_.Verbose() + FormatStack(stack_, 'v', true); }
  const Error* Cause() const override { return &err_; }
  const Stack& RawStack() const override { return stack_; }

 private:
  Error err_;
  Stack stack_;
};

class WithMessageKind final : public ErrorBase {
 public:
  WithMessageKind(Error cause, std::string msg) : cause_(std::move(cause)), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_ + ": " + cause_.Message(); }
  std::string Verbose() const override { return msg_ + ": " + cause_.Verbose(); }
  // Unlike the other kinds, the message form is not quoted.
  std::string Quoted() const override { return Message(); }
  const Error* Cause() const override { return &cause_; }

 private:
  Error cause_;
  std::string msg_;
};

// The code shows only in the verbose text: "disk full" with code 3 becomes "disk full, agent code:
// 3".
class WithCodeKind final : public ErrorBase {
 public:
  WithCodeKind(Error err, int64_t code) : err_(std::move(err)), code_(code) {}
  std::string Message() const override { return err_.Message(); }
  std::string Verbose() const override {
    return err_.Verbose() + fmt::format(", agent code: {}", code_);
  }
  const Error* Cause() const override { return &err_; }
  std::optional<int64_t> Code() const override { return code_; }

 private:
  Error err_;
  int64_t code_;
};

std::mutex loggerMu;
std::optional<logs::Logger> packageLogger;  // guarded by loggerMu

// Returns a copy, so the lock is not held while a record is written. Until SetLogger has run, each
// call asks for the default logger again.
logs::Logger CurrentLogger() {
  std::lock_guard<std::mutex> g(loggerMu);
  if (packageLogger) return *packageLogger;
  return logs::DefaultLogger().WithCaller(true);
}

}  // namespace

namespace internal {
// Takes a finished stack because the Errorf template captures it in its own frame, which keeps the
// skip count of 1 right.
Error MakeFundamental(std::string message, Stack st) {
  return Error::Make<Fundamental>(std::move(message), std::move(st));
}
}  // namespace internal

Error New(std::string message) {
  return Error::Make<Fundamental>(std::move(message), CaptureStack(1));
}

// Builds two layers, the message inside and the stack outside. Wrapping "refused" with "connect"
// reads "connect: refused", and the verbose text ends with the stack taken here.
Error Wrap(const Error& err, std::string message) {
  if (!err) return Error();
  Stack st = CaptureStack(1);
  return Error::Make<WithStackKind>(Error::Make<WithMessageKind>(err, std::move(message)),
                                    std::move(st));
}

Error WithMessage(const Error& err, std::string message) {
  if (!err) return Error();
  return Error::Make<WithMessageKind>(err, std::move(message));
}

// The new code becomes the outermost, so Code finds it before any code deeper in the chain. The
// records are written from err as it came in, with the code as a separate field.
Error WithCode(const Error& err, int64_t code, bool isPrint, std::source_location loc) {
  if (!err) return Error();
  if (isPrint) {
    logs::Logger l = CurrentLogger();
    logs::Fields f{logs::NamedError("error", err), logs::Int("grc code", code)};
    l.Write(logs::Level::Warn, "", f, loc);
    l.Write(logs::Level::Error, "", f, loc);
  }
  return Error::Make<WithCodeKind>(err, code);
}

void SetLogger() {
  logs::Logger l = logs::DefaultLogger().WithCaller(true);
  std::lock_guard<std::mutex> g(loggerMu);
  packageLogger = std::move(l);
}

// The outermost code wins. The walk ends at a kind without a cause or at an empty Error, so no
// error at all also gives GRC_NO_CODE_FOUND.
int64_t Code(const Error& err) {
  const Error* e = &err;
  while (e && *e) {
    if (auto c = e->get()->Code()) return *c;
    e = e->get()->Cause();
  }
  return GRC_NO_CODE_FOUND;
}

// The ranges rely on the numeric order of the constants: 6 to 10 give 404, 12 to 16 give 201 and
// 17 to 23 give 406, with 11 handled alone as 503. A constant renumbered or inserted there changes
// its status. The rest, such as 3 or a chain without a code (-1000), end as 500.
int TranslateCodeToHTTPStatus(const Error& err) {
  if (!err) return 200;
  int64_t c = Code(err);
  if (c == GRC_OKAY) return 200;
  if (c == GRC_NOT_SUPPORTED) return 400;
  if (c >= GRC_OBJECT_NOT_FOUND && c <= GRC_SNAPSHOT_NOT_FOUND) return 404;
  if (c == GRC_TARGET_SERVER_NOT_FOUND) return 503;
  if (c >= GRC_OBJECT_EXISTS && c <= GRC_SNAPSHOT_EXISTS) return 201;
  if (c >= GRC_DEPENDENT_OBJECT_NOT_FOUND && c <= GRC_DEPENDENT_RELATION_NOT_FOUND) return 406;
  return 500;
}

}  // namespace jorv::errors
