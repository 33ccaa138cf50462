/*
 * Builds the quoted text for keys in messages and the wording of path errors, where the system's
 * message gets a small first letter.
 */
#include "configstore/config_errors.h"

#include <cstring>

#include "common/errors/stack.h"

namespace jorv::configstore {

std::string Quote(std::string_view s) { return errors::QuoteText(s); }

std::string PathError::Message() const {
  std::string msg = std::strerror(errno_);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return op_ + " " + path_ + ": " + msg;
}

}  // namespace jorv::configstore
