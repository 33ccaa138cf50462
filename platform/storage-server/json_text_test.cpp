// The stand-in's JSON text: replies replace what is not UTF-8, state files
// keep every byte, and JSON errors read in our words.
#include "platform/storage-server/json_text.h"

#include <gtest/gtest.h>

namespace jorv::platform::storageserver {
namespace {

using json = nlohmann::json;

// The accepted cases include the highest code point, and the refused ones reach each check of the
// decoder: lead byte, length, continuation bits, least value, surrogates and upper limit. "N\xD6"
// "DE" is split because D and E are hex digits and would otherwise join the escape.
TEST(JsonText, IsUTF8) {
  struct Case {
    std::string text;
    bool utf8;
  } cases[] = {
      {"", true},
      {"NODE1", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},        // U+1F600
      {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
      {"N\xD6" "DE", false},             // Latin-1
      {"\xC0\xAF", false},               // overlong '/'
      {"\xE0\x80\xAF", false},           // overlong, three bytes
      {"\xED\xA0\x80", false},           // a surrogate
      {"\xF4\x90\x80\x80", false},       // past U+10FFFF
      {"\xE2\x82", false},               // cut short
      {"\x80", false},                   // a lone continuation byte
  };
  for (const auto& tc : cases) {
    // Dumped as ASCII with replacement, so that a failing case of invalid bytes can be printed
    // without throwing.
    EXPECT_EQ(IsUTF8(tc.text), tc.utf8) << json(tc.text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(JsonText, StateTextKeepsEveryByteAndRepliesReplaceThem) {
  // The explicit lengths keep the embedded NULs. The string that already looks marked must come
  // back as its seven bytes, not decoded to "A"; it is stored as the mark plus "006865783a3431".
  const std::string cases[] = {
      "plain", "caf\xC3\xA9", "N\xD6" "DE", "\xC0\xAF", "\xED\xA0\x80", std::string("\0hex:41", 7),
      std::string("\0", 1), "",
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(json(s).dump(-1, ' ', true, json::error_handler_t::replace));
    // Puts s in as a value, an array element and an object key, to reach every branch of Mark and
    // Unmark.
    json j = {{"value", s}, {"list", {s, 1}}, {"map", {{s, s}}}};
    const std::string text = StateText(j);
    EXPECT_TRUE(IsUTF8(text));
    const json back = ParseStateText(text);
    ASSERT_FALSE(back.is_discarded()) << text;
    EXPECT_EQ(back, j);
    EXPECT_TRUE(IsUTF8(ReplyText(j)));
  }
  // Text that is UTF-8 stays readable in the file.
  EXPECT_EQ(StateText(json("caf\xC3\xA9"), -1), "\"caf\xC3\xA9\"");
  // The single byte FF becomes EF BF BD, the UTF-8 form of U+FFFD.
  EXPECT_EQ(ReplyText(json("ab\xFF" "cd"), -1), "\"ab\xEF\xBF\xBD" "cd\"");
}

TEST(JsonText, HexAndMalformedMarks) {
  EXPECT_EQ(HexOf("\x0a\xff" "A"), "0aff41");
  EXPECT_EQ(BytesOfHex("0aFf41"), std::optional<std::string>("\x0a\xff" "A"));
  EXPECT_EQ(BytesOfHex(""), std::optional<std::string>(""));
  for (const char* bad : {"0", "zz", "0g"}) EXPECT_FALSE(BytesOfHex(bad)) << bad;
  // In turn: an odd digit count, non-digits, a bad mark in a key, and text that is no JSON.
  for (const char* text : {"\"\\u0000hex:4\"", "\"\\u0000hex:zz\"", "{\"\\u0000hex:g0\":1}", "not json"})
    EXPECT_TRUE(ParseStateText(text).is_discarded()) << text;
}

TEST(JsonText, ErrorsInOurWords) {
  // If f throws nothing, "no error" comes back and the comparison fails.
  auto textOf = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const json::exception& e) {
      return JsonErrorText(e);
    }
    return "no error";
  };
  EXPECT_EQ(textOf([] { (void)json(5).get<std::string>(); }), "a field of the wrong type");
  EXPECT_EQ(textOf([] { (void)json::object().at("name"); }), "a required field is missing");
  EXPECT_EQ(textOf([] { [[maybe_unused]] json j = json::parse("{"); }), "malformed JSON");
  EXPECT_EQ(textOf([] { (void)json("\xFF").dump(); }), "text that is not valid UTF-8");
}

}  // namespace
}  // namespace jorv::platform::storageserver
