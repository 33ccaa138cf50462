// How administrator command texts are shown and quoted.
//
// sanitizeCommand is the form every command takes in a log record or an
// error text: upper-cased, trimmed, and the password word of the four
// password-bearing kinds replaced by "?***?". QuotedLiteral writes a value
// into a command as a quoted text literal, so that no value can change
// what a command does.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace jorv::controlagent::kuvo {

// What stands in the password's place.
inline constexpr std::string_view kPasswordMask = "?***?";

// Whether the command is one of the kinds that carry a password as their
// fourth word: "UPDATE NODE ", "UPDATE ADMIN", "REGISTER ADMIN",
// "REGISTER NODE" (any case, leading blanks ignored).
bool IsPasswordCommand(std::string_view command);

// The command upper-cased with surrounding white space removed; for the
// password-bearing kinds the words are joined by single blanks and the
// fourth one masked. One of those kinds with fewer than four words carries
// no password and comes back whole.
std::string sanitizeCommand(std::string_view command);

// value between single quotes, every single quote in it doubled:
// O'Brien -> 'O''Brien'.
std::string QuotedLiteral(std::string_view value);

}  // namespace jorv::controlagent::kuvo
