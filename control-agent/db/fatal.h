// Failures after which the control agent must not go on.
//
// The database code returns them as errors (FatalError, usually under an
// agent code) rather than ending the process itself, so that the one place
// that ends it is the caller's ExitIfFatal and tests can read the texts.
//
// Thread safety: FatalError is immutable; ExitIfFatal may run in any thread.
#pragma once

#include <source_location>
#include <string>

#include "common/errors/errors.h"
#include "common/logs/logs.h"

namespace jorv::controlagent::db {

class FatalError final : public errors::ErrorBase {
 public:
  FatalError(std::string text, logs::Fields fields) : text_(std::move(text)), fields_(std::move(fields)) {}
  // The text of the fatal record, which is also the error's text.
  std::string Message() const override { return text_; }
  const logs::Fields& Fields() const { return fields_; }

 private:
  std::string text_;
  logs::Fields fields_;
};

Error Fatal(std::string text, logs::Fields fields = {});
// The fatal failure along err's chain, or nullptr.
inline const FatalError* AsFatal(const Error& err) { return err.As<FatalError>(); }

// Writes the fatal record of err (its text and fields) and ends the process
// with status 1 when err is fatal; returns otherwise.
void ExitIfFatal(const Error& err, std::source_location loc = std::source_location::current());

}  // namespace jorv::controlagent::db
