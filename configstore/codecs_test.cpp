/*
 * Checks the codecs and Properties on literal texts: the exact bytes written, the kinds of the
 * values read and the inputs refused. Several cases write a map or an entry list, read the text
 * back and compare, so the reader and the writer of a format have to change together. The cases
 * share no fixture; the dotenv one sets an environment variable for the process before it reads.
 */
#include "configstore/codecs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "configstore/properties.h"

namespace jorv::configstore::codec {
namespace {

TEST(CodecsTest, JSONBytes) {
  // One map covers key order, text escapes and number forms. 1e21 and 1e-7 are expected with an
  // exponent, while 1073741824.0 and 0.0 come out with no decimal point.
  Map m{{"b", List{1.5, int64_t{-2}, Value(), true}},
        {"a", "<tag> & \"q\" \\ \n\t\x01\u2028"},
        {"c", Map{}},
        {"d", List{}},
        {"e", Map{{"z", 1e-7}, {"y", 1e21}, {"x", 1073741824.0}, {"w", 0.0}}}};
  auto out = EncodeJSON(m);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "{\n"
                  "  \"a\": \"\\u003ctag\\u003e \\u0026 \\\"q\\\" \\\\ \\n\\t\\u0001\\u2028\",\n"
                  "  \"b\": [\n"
                  "    1.5,\n"
                  "    -2,\n"
                  "    null,\n"
                  "    true\n"
                  "  ],\n"
                  "  \"c\": {},\n"
                  "  \"d\": [],\n"
                  "  \"e\": {\n"
                  "    \"w\": 0,\n"
                  "    \"x\": 1073741824,\n"
                  "    \"y\": 1e+21,\n"
                  "    \"z\": 1e-7\n"
                  "  }\n"
                  "}");
  EXPECT_EQ(*EncodeJSON(Map{}), "{}");
  // A byte that is not valid UTF-8 becomes the escaped replacement character; it does not fail the
  // whole document.
  EXPECT_EQ(*EncodeJSON(Map{{"bad", std::string("\xff")}}), "{\n  \"bad\": \"\\ufffd\"\n}");
  // JSON has no form for infinity, so the writer must return an error.
  EXPECT_FALSE(EncodeJSON(Map{{"n", std::numeric_limits<double>::infinity()}}).ok());

  auto in = DecodeJSON(R"({"n": 3, "big": 18446744073709551615, "l": [1, "x"], "o": {"k": null}})");
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->at("n"), Value(3.0));
  // The value is 2^64-1, too large for int64_t, and still reads as a float like the other numbers.
  EXPECT_EQ(in->at("big").kind(), Value::Kind::Float);
  EXPECT_EQ(in->at("l"), Value(List{1.0, "x"}));
  EXPECT_TRUE(in->at("o").as_map().at("k").is_null());
}

TEST(CodecsTest, CSVRecord) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    bool ok;
    V want;
  };
  // A comma always opens another field, so "a,,b," gives four, the last one empty. Reading stops
  // at the first line break that follows a record, and blanks around fields are kept. The three
  // failing inputs are a quote inside a plain field, a quote never closed and text after a closing
  // quote.
  for (const auto& c : {Case{"", true, {}}, Case{"a", true, {"a"}}, Case{"a,b", true, {"a", "b"}},
                        Case{"a,,b,", true, {"a", "", "b", ""}}, Case{"\"x,y\",z", true, {"x,y", "z"}},
                        Case{"\"say \"\"hi\"\"\"", true, {"say \"hi\""}}, Case{"a,b\nc,d", true, {"a", "b"}},
                        Case{" a , b", true, {" a ", " b"}}, Case{"a\"b", false, {}},
                        Case{"\"open", false, {}}, Case{"\"x\"y", false, {}}}) {
    auto r = ReadCSVRecord(c.in);
    ASSERT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(CodecsTest, YAMLKinds) {
  // The kind comes from how the scalar is written: 0x1f is the integer 31, quoted '12' and plain
  // yes stay texts, and the integer key 1 becomes the text "1".
  auto m = DecodeYAML("i: 12\nh: 0x1f\nf: 1.5e3\nb: True\nn: null\ns: '12'\nt: yes\nk:\n  1: one\ninf: -.inf\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("i"), Value(int64_t{12}));
  EXPECT_EQ(m->at("h"), Value(int64_t{31}));
  EXPECT_EQ(m->at("f"), Value(1500.0));
  EXPECT_EQ(m->at("b"), Value(true));
  EXPECT_TRUE(m->at("n").is_null());
  EXPECT_EQ(m->at("s"), Value("12"));
  EXPECT_EQ(m->at("t"), Value("yes"));
  EXPECT_EQ(m->at("k").as_map().at("1"), Value("one"));
  EXPECT_TRUE(std::isinf(m->at("inf").as_float()));
  EXPECT_TRUE(DecodeYAML("").ok());
  // The result must be a map, so a list at the top level is refused, while an empty document is
  // accepted.
  EXPECT_FALSE(DecodeYAML("- a\n- b\n").ok());

  // Texts that look like other kinds survive a round trip as texts.
  Map texts{{"a", "true"}, {"b", "12"}, {"c", ""}, {"d", "null"}, {"e", "1.5"}};
  // Written without quotes, "true" and "12" would come back as a boolean and an integer.
  auto again = DecodeYAML(*EncodeYAML(texts));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, texts);
}

TEST(CodecsTest, HCLSyntax) {
  auto m = DecodeHCL(R"(
# comment
a = 1
b = -2.5e1
c = "x\ty \u00e9"
d = [1, "two", true, [3]]
e { f = "g" }
service "web" "blue" {
  port = 80
}
service "web" "green" { port = 81 }
h = <<EOT
line one
line two
EOT
i = <<-EOT
    indented
      more
    EOT
o = { p = 1, q = 2 }
j: 2
)");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->at("a"), Value(int64_t{1}));
  EXPECT_EQ(m->at("b"), Value(-25.0));
  EXPECT_EQ(m->at("c"), Value("x\ty \xc3\xa9"));
  EXPECT_EQ(m->at("d"), Value(List{int64_t{1}, "two", true, List{int64_t{3}}}));
  EXPECT_EQ(m->at("e").as_map().at("f"), Value("g"));
  // Both service blocks share the label "web", so they must merge into one map that holds "blue"
  // and "green".
  const Map& web = m->at("service").as_map().at("web").as_map();
  EXPECT_EQ(web.at("blue").as_map().at("port"), Value(int64_t{80}));
  EXPECT_EQ(web.at("green").as_map().at("port"), Value(int64_t{81}));
  EXPECT_EQ(m->at("h"), Value("line one\nline two\n"));
  // The least indented line has 4 blanks, so 4 are cut from each line and "more", which had 6,
  // keeps 2.
  EXPECT_EQ(m->at("i"), Value("indented\n  more\n"));
  EXPECT_EQ(m->at("o").as_map().size(), 2u);
  EXPECT_EQ(m->at("j"), Value(int64_t{2}));

  for (auto bad : {"a = ", "a = \"x", "a = [1 2]", "a { b = 1", "= 1", "a = <<EOT\nx\n", "/* x"})
    EXPECT_FALSE(DecodeHCL(bad).ok()) << bad;

  // The float 1.0 has to come back as a float, and "odd key" can only be read back if the writer
  // quotes it.
  Map nested{{"k", Map{{"list", List{Map{{"x", 1.0}}, "s"}}, {"empty", Map{}}, {"odd key", "v\"q"}}}};
  auto out = EncodeHCL(nested);
  ASSERT_TRUE(out.ok());
  auto back = DecodeHCL(*out);
  ASSERT_TRUE(back.ok()) << *out;
  EXPECT_EQ(*back, nested) << *out;
}

TEST(CodecsTest, DotenvStrict) {
  ::setenv("JORV_DOTENV_T", "env", 1);
  // Single quotes keep ${A} as it stands; double quotes expand it to 1 and then append the
  // variable set above. In G the "#" has no blank before it, so it belongs to the value.
  auto m = DecodeDotenv("A=1\nexport B = two words # comment\nC='${A} raw'\nD=\"q \\\"x\\\" ${A}$JORV_DOTENV_T\\n\"\nE=\nF: colon\nG=a#b\n");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->at("B"), Value("two words"));
  EXPECT_EQ(m->at("C"), Value("${A} raw"));
  EXPECT_EQ(m->at("D"), Value("q \"x\" 1env\n"));
  EXPECT_EQ(m->at("E"), Value(""));
  EXPECT_EQ(m->at("F"), Value("colon"));
  EXPECT_EQ(m->at("G"), Value("a#b"));
  for (auto bad : {"NOEQUALS", "A=\"open", "A='x' trailing", "-A=1", "A B=1"})
    EXPECT_FALSE(DecodeDotenv(bad).ok()) << bad;

  std::vector<EnvEntry> entries{{"P", "plain"}, {"Q", " pad"}, {"R", "a\nb$c\"d\\"}, {"S", ""}};
  std::string text = EncodeDotenv(entries);
  // The dollar sign is escaped, otherwise reading the text back would expand $c.
  EXPECT_EQ(text, "P=plain\nQ=\" pad\"\nR=\"a\\nb\\$c\\\"d\\\\\"\nS=");
  auto back = DecodeDotenv(text);
  ASSERT_TRUE(back.ok());
  for (const auto& e : entries) EXPECT_EQ(back->at(e.key), Value(e.value)) << e.key;
}

TEST(CodecsTest, INI) {
  // Section s is opened twice and its keys gather under one prefix. A semicolon inside quotes is
  // text, and triple quotes let a value span lines.
  auto m = DecodeINI("top = 1\n[s]\nk: v ; c\nq = \"a;b\"\nt = \"\"\"one\ntwo\"\"\"\n[s]\nk2=x#y\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->at("DEFAULT.top"), Value("1"));
  EXPECT_EQ(m->at("s.k"), Value("v"));
  EXPECT_EQ(m->at("s.q"), Value("a;b"));
  EXPECT_EQ(m->at("s.t"), Value("one\ntwo"));
  EXPECT_EQ(m->at("s.k2"), Value("x#y"));
  EXPECT_FALSE(DecodeINI("[open\n").ok());
  EXPECT_FALSE(DecodeINI("novalue\n").ok());

  std::vector<IniEntry> entries{{"", "a", "1"}, {"x.y", "b", " sp"}, {"default", "c", "m\nl"}, {"x.y", "d", "#"}};
  std::string text = EncodeINI(entries);
  // Entries are grouped by section, although those of x.y are not adjacent in the input. The names
  // "" and "default" both mean the unnamed section, which comes first and has no header.
  EXPECT_EQ(text, "a=1\nc=\"\"\"m\nl\"\"\"\n\n[x.y]\nb=\" sp\"\nd=\"#\"\n");
  auto back = DecodeINI(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->at("x.y.b"), Value(" sp"));
  EXPECT_EQ(back->at("DEFAULT.c"), Value("m\nl"));
}

TEST(CodecsTest, PropertiesDocument) {
  // The escaped blank belongs to the key, the backslash at the line end joins the next line
  // without its leading blanks, and a reference to an unknown name expands to nothing.
  auto p = Properties::Load("# lead\nKey\\ One = v\\u00e9\\\n   continued\nb:${Key One}!\nc ${missing_jorv_var}x\n");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::string v;
  ASSERT_TRUE(p->Get("Key One", v));
  EXPECT_EQ(v, "v\xc3\xa9" "continued");
  ASSERT_TRUE(p->Get("b", v));
  EXPECT_EQ(v, "v\xc3\xa9" "continued!");
  ASSERT_TRUE(p->Get("c", v));
  EXPECT_EQ(v, "x");

  // Set gives a true result on failure, so ASSERT_FALSE expects success here.
  ASSERT_FALSE(p->Set("key one", "new"));  // same key, other letter case
  ASSERT_FALSE(p->Set("d", " lead=x"));
  // The changed key keeps its first spelling and its place, references are written unexpanded, and
  // a leading blank in a value is escaped so that it survives reading.
  EXPECT_EQ(p->Write(), "# lead\nKey\\ One = new\nb = ${Key One}!\nc = ${missing_jorv_var}x\nd = \\ lead=x\n");
  auto again = Properties::Load(p->Write());
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->Get("d", v));
  EXPECT_EQ(v, " lead=x");

  // References that form a cycle are refused, as is one that is never closed; the last check does
  // the same for a key that refers to itself through Set.
  EXPECT_FALSE(Properties::Load("a=${b}\nb=${a}\n").ok());
  EXPECT_FALSE(Properties::Load("a=${b\n").ok());
  EXPECT_TRUE(p->Set("e", "${e}"));
}

TEST(CodecsTest, TOMLRoundTrip) {
  Map m{{"a", int64_t{1}}, {"b", Map{{"c", "x"}, {"d", List{1.5, "y"}}}}, {"u", uint64_t{7}}, {"n", Value()}};
  auto text = EncodeTOML(m);
  ASSERT_TRUE(text.ok());
  auto back = DecodeTOML(*text);
  ASSERT_TRUE(back.ok()) << *text;
  EXPECT_EQ(back->at("b"), m.at("b"));
  // TOML integers read back as signed, whatever kind was written.
  EXPECT_EQ(back->at("u"), Value(int64_t{7}));
  // The null entry is left out of the text, so its key is gone after reading.
  EXPECT_EQ(back->count("n"), 0u);
  auto dt = DecodeTOML("when = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(dt.ok());
  EXPECT_TRUE(dt->at("when").is_string());
}

}  // namespace
}  // namespace jorv::configstore::codec
