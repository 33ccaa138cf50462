#include "common/errors/errors.h"

#include <execinfo.h>

#include "common/errors/stack.h"
#include "common/logs/logs.h"

namespace jorv::errors {

std::string ErrorBase::Quoted() const { return QuoteText(Message()); }

namespace {

class Fundamental final : public ErrorBase, public HasStack {
 public:
  Fundamental(std::string msg, Stack st) : msg_(std::move(msg)), stack_(std::move(st)) {}
  std::string Message() const override { return msg_; }
  std::string Verbose() const override { return msg_ + RenderStackVerbose(stack_); }
  const Stack& StackTrace() const override { return stack_; }

 private:
  std::string msg_;
  Stack stack_;
};

class WithStackKind final : public ErrorBase, public HasStack {
 public:
  WithStackKind(Error err, Stack st) : err_(std::move(err)), stack_(std::move(st)) {}
  std::string Message() const override { return err_.Message(); }
  std::string Verbose() const override { return err_.Verbose() + RenderStackVerbose(stack_); }
  const Error* Cause() const override { return &err_; }
  const Stack& StackTrace() const override { return stack_; }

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

}  // namespace

namespace internal {
Error NewSkip(std::string message, int skip) {
  return Error::Make<Fundamental>(std::move(message), CaptureStack(skip + 1));
}
}  // namespace internal

Error New(std::string message) { return internal::NewSkip(std::move(message), 1); }

Error Wrap(const Error& err, std::string message) {
  if (!err) return Error();
  return Error::Make<WithStackKind>(Error::Make<WithMessageKind>(err, std::move(message)),
                                    CaptureStack(1));
}

Error WithMessage(const Error& err, std::string message) {
  if (!err) return Error();
  return Error::Make<WithMessageKind>(err, std::move(message));
}

Error WithCode(const Error& err, int64_t code, bool isPrint) {
  if (!err) return Error();
  if (isPrint) {
    logs::ErrorsPackageLog(logs::Level::Warn, err, code);
    logs::ErrorsPackageLog(logs::Level::Error, err, code);
  }
  return Error::Make<WithCodeKind>(err, code);
}

int64_t Code(const Error& err) {
  const Error* e = &err;
  while (e && *e) {
    if (auto c = e->get()->Code()) return *c;
    e = e->get()->Cause();
  }
  return GRC_NO_CODE_FOUND;
}

int TranslateCodeToHTTPStatus(const Error& err) {
  if (!err) return 200;
  int64_t c = Code(err);
  if (c == 0) return 200;
  if (c == 4) return 400;
  if (c >= 6 && c <= 10) return 404;
  if (c == 11) return 503;
  if (c >= 12 && c <= 16) return 201;
  if (c >= 17 && c <= 23) return 406;
  return 500;
}

}  // namespace jorv::errors
