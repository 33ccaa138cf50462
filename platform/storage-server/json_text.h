// JSON text as the stand-in writes and reads it.
//
// Names that reach the stand-in (node names in verbs, account names in
// control paths) are bytes, not necessarily UTF-8, while the JSON library
// refuses to write text that is not UTF-8. Replies therefore replace such
// bytes, and the state files keep them byte for byte.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace jorv::platform::storageserver {

// j as reply text (indent as for nlohmann's dump); every byte that is not
// part of valid UTF-8 becomes U+FFFD.
std::string ReplyText(const nlohmann::json& j, int indent = 2);

// j as the text of a state file. A string or object key that is not valid
// UTF-8 is written as "\u0000hex:" and its bytes in hexadecimal (and so is
// one that already starts with that mark), so ParseStateText gives back
// exactly the bytes it had.
std::string StateText(nlohmann::json j, int indent = 2);
// The JSON value of a state file's text; a discarded value when the text is
// not JSON or holds a malformed mark.
nlohmann::json ParseStateText(const std::string& text);

// Bytes as lower-case hexadecimal, the form state files give blobs and
// digests, and back; none when hex is not pairs of hexadecimal digits.
std::string HexOf(std::string_view bytes);
std::optional<std::string> BytesOfHex(std::string_view hex);

// Whether s is well-formed UTF-8 (no overlong forms, no surrogates, nothing
// past U+10FFFF).
bool IsUTF8(std::string_view s);

// Our words for what went wrong with a JSON value ("a field of the wrong
// type", ...), in place of the library's own message.
std::string JsonErrorText(const nlohmann::json::exception& e);

}  // namespace jorv::platform::storageserver
