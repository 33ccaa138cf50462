/*
 * Makes fatal errors and, when asked, logs the one found in an error's chain, which ends the
 * process.
 */
#include "control-agent/db/fatal.h"

namespace jorv::controlagent::db {

Error Fatal(std::string text, logs::Fields fields) {
  return Error::Make<FatalError>(std::move(text), std::move(fields));
}

void ExitIfFatal(const Error& err, std::source_location loc) {
  if (const FatalError* f = AsFatal(err)) logs::LogFatal(f->Message(), f->Fields(), loc);
}

}  // namespace jorv::controlagent::db
