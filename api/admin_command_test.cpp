/*
 * Checks the decoder, the encoder, the command verb and the password masking on in-memory bytes,
 * then runs whole commands through real sessions. Most decoder tests build their records with B,
 * TextRecord, Table and Item instead of AdmOutputWriter, so a layout error made alike in writer
 * and reader would still show. Decode plays the part of Command's read loop, feeding payloads
 * until something other than EndOfStream comes back. The session tests share the engine returned
 * by DefaultAdminEngine(), so a setting changed in one has to be put back before the next.
 */
#include "api/admin_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "api/session_test_fixture.h"
#include "api/stream.h"
#include "platform/storage-server/admin_engine.h"

namespace jorv::api {
namespace {

namespace ss = jorv::platform::storageserver;

// Takes int so that values computed with shifts and masks can be listed without a cast at each
// call.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
void Append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
// Kind byte 1, the length in two bytes with the high one first, then the text: "hello" gives 1, 0,
// 5 and five characters.
Bytes TextRecord(std::string_view s) {
  Bytes b = B({1, static_cast<int>(s.size() >> 8), static_cast<int>(s.size() & 0xFF)});
  Append(b, s);
  return b;
}
// End record: kind 255, a two-byte result code of 0 and a four-byte process id of 7.
const Bytes kEnd7 = B({0xFF, 0, 0, 0, 0, 0, 7});

// Decodes a stream given as the payloads of consecutive verbs.
std::pair<CommandResult, Error> Decode(const std::vector<Bytes>& pieces) {
  CommandResult res;
  // With no pieces at all the result reads as incomplete, not as a success.
  Error e = Error::Make<EndOfStream>();
  for (const auto& p : pieces) {
    auto v = MakeVerb(VB_AdmCmdResp, admCmdRespVerb{}, p);
    EXPECT_TRUE(v.ok());
    e = res.AdmCmdRespDecode(*v);
    // Pieces after the end record or after a real error are not fed, just as Command stops reading
    // there.
    if (!e || !e.Is<EndOfStream>()) break;
  }
  return {std::move(res), e};
}
// The printed form serves as a whole-result comparison, covering messages, raw texts, tables and
// the end record in one string.
std::string Printed(const CommandResult& r) {
  std::ostringstream o;
  r.PrintOut(o);
  return o.str();
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AdmCmdDecode, TextsAndMessages) {
  auto [r, e] = Decode({Cat({TextRecord("hello"), kEnd7})});
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(r.RawTexts, std::vector<std::string>{"hello"});
  EXPECT_TRUE(r.Messages.empty());
  EXPECT_TRUE(r.Tables.empty());
  EXPECT_EQ(r.ResultCode, 0);
  EXPECT_EQ(r.ProcessID, 7u);

  // The single zero bytes before each text check that the decoder passes over them. "KEZ" alone is
  // exactly three bytes long and so must land in RawTexts.
  auto [m, e2] = Decode({Cat({B({0}), TextRecord("KEZ1234I Session ~started~"), B({0}), TextRecord("KEZ"), kEnd7})});
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(m.Messages.size(), 1u);
  EXPECT_EQ(m.Messages[0].ident, "KEZ1234I");
  // 73 is the character code of 'I', the last letter of the identifier.
  EXPECT_EQ(m.Messages[0].level, 73);
  EXPECT_EQ(m.Messages[0].text, "Session started");
  EXPECT_EQ(m.Messages[0].Text(), "KEZ1234I 73 Session started");
  EXPECT_EQ(m.RawTexts, std::vector<std::string>{"KEZ"});

  auto [bad, e3] = Decode({Cat({TextRecord("KEZ1234Ino-blank"), kEnd7})});
  EXPECT_EQ(e3.Message(), "Message format is wrong: KEZ1234Ino-blank");

  // Kind 7 is not a known record, and the error must not look like EndOfStream, or a caller would
  // go on waiting for more verbs.
  auto [unknown, e4] = Decode({B({7, 0, 0})});
  EXPECT_TRUE(e4);
  EXPECT_FALSE(e4.Is<EndOfStream>());
}

// Writes kind 2, the column count, the one-letter title "T" and, for each heading, a width of 10,
// one zero byte, the heading length and its text.
Bytes Table(uint16_t cols, std::initializer_list<std::string> headings) {
  Bytes b = B({2, cols >> 8, cols & 0xFF, 0, 1, 'T'});
  for (const auto& h : headings) {
    b.insert(b.end(), {0, 10, 0, static_cast<uint8_t>(h.size() >> 8), static_cast<uint8_t>(h.size())});
    Append(b, h);
  }
  return b;
}
// len is separate from value, so a test can state a header length that differs from the bytes that
// follow.
Bytes Item(uint8_t type, Bytes value, uint16_t len) {
  Bytes b = B({type, 0, 0, 0, len >> 8, len & 0xFF});
  b.insert(b.end(), value.begin(), value.end());
  return b;
}
Bytes Str(std::string_view s) {
  Bytes v(s.begin(), s.end());
  return Item(AdmItemString, v, static_cast<uint16_t>(s.size()));
}
Bytes U32(uint32_t n) { return Item(AdmItemUint, B({int(n >> 24), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)}), 4); }
// Items that carry no value, such as the end item, are just the six header bytes.
Bytes Mark(uint8_t type) { return Item(type, {}, 0); }

TEST(AdmCmdDecode, Tables) {
  // Two rows of two cells.
  auto [r, e] = Decode({Cat({Table(2, {"NAME", "COUNT"}), Str("a"), U32(1), Str("b"), U32(2),
                             Mark(AdmItemEndItems), kEnd7})});
  ASSERT_FALSE(e) << e.Message();
  ASSERT_EQ(r.Tables.size(), 1u);
  const auto& t = r.Tables[0];
  EXPECT_EQ(t.Header.Title, "T");
  // After the second full row the decoder opens a third before it sees the end item; finding two
  // rows shows that the empty one was removed.
  ASSERT_EQ(t.Rows.size(), 2u);
  EXPECT_EQ(std::get<std::string>(t.Rows[1].at("NAME")), "b");
  EXPECT_EQ(std::get<uint32_t>(t.Rows[1].at("COUNT")), 2u);

  // An aggregate fills one cell and advances one column; a skip is a null
  // cell; a float is rounded to single precision; an empty last row goes.
  Bytes f = Item(AdmItemFloat, B({'0', '.', '1'}), 3);
  auto [a, e2] = Decode({Cat({Table(3, {"AGG", "NUL", "F"}), Mark(AdmItemAggregate), Str("a"), Str("b"),
                              Mark(AdmItemEndAggregate), Mark(AdmItemSkip), f, Mark(AdmItemEndItems), kEnd7})});
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(a.Tables[0].Rows.size(), 1u);
  const auto& row = a.Tables[0].Rows[0];
  EXPECT_EQ(std::get<std::string>(row.at("AGG")), "a b");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(row.at("NUL")));
  // 0.1 in single precision, widened to double, is about 0.10000000149, so it must equal the
  // widened 0.1f and differ from 0.1.
  EXPECT_EQ(std::get<double>(row.at("F")), static_cast<double>(0.1f));
  EXPECT_NE(std::get<double>(row.at("F")), 0.1);
  EXPECT_NE(Printed(a).find("NUL: <nil>\n"), std::string::npos);

  Bytes badFloat = Item(AdmItemFloat, B({'x'}), 1);
  auto [bf, e3] = Decode({Cat({Table(1, {"F"}), badFloat, Mark(AdmItemEndItems), kEnd7})});
  ASSERT_TRUE(e3);
  // A malformed cell has to end decoding at once; taken for EndOfStream, it would make Command
  // read on.
  EXPECT_FALSE(e3.Is<EndOfStream>());
  EXPECT_EQ(e3.Message(), "table cell \"x\" is not a floating-point number");

  // A date of all zeros is the first day of year 1 (the server's zero date).
  auto [d, e5] = Decode({Cat({Table(1, {"D"}), Item(AdmItemDateTime, Bytes(7, 0), 7), Mark(AdmItemEndItems), kEnd7})});
  ASSERT_FALSE(e5) << e5.Message();
  EXPECT_EQ(CellText(d.Tables.at(0).Rows.at(0).at("D")), "0001-01-01 00:00:00 +0000 UTC");

  // A table without columns is read up to its end item.
  auto [z, e4] = Decode({Cat({Table(0, {}), Str("x"), Mark(AdmItemEndItems), TextRecord("after"), kEnd7})});
  ASSERT_FALSE(e4) << e4.Message();
  EXPECT_TRUE(z.Tables.at(0).Rows.empty());
  // The text behind the table arrives only if the string item was consumed in full, though it was
  // stored nowhere.
  EXPECT_EQ(z.RawTexts, std::vector<std::string>{"after"});
}

// Every kind of record, cut at every byte offset (and into one-byte verbs),
// decodes to the same result as in one verb.
TEST(AdmCmdDecode, SplitAtEveryOffset) {
  // The stream has both message and raw texts, a table with one column for each cell type, a
  // second message after the table and an end record, so the cuts below fall inside every layout
  // the writer produces.
  AdmOutputWriter w;
  w.Text("KEZ0001I Hello ~you~");
  w.Text("raw line");
  w.BeginTable("nodes", {{8, "NAME"}, {4, "N32"}, {4, "I32"}, {8, "F"}, {8, "T"}, {8, "U64"}, {8, "I64"}, {4, "NUL"}});
  for (int i = 0; i < 3; ++i) {
    w.Item(std::string("node") + std::to_string(i));
    w.Item(uint32_t(i));
    w.Item(int32_t(-i));
    // 0, 1.5 and 3 are exact in single precision, so the decoder's rounding does not change them.
    w.Item(1.5 * i);
    w.Item(std::chrono::sys_seconds(std::chrono::seconds(1700000000 + i)));
    // Needs more than 32 bits, so a value cut to four bytes would print differently.
    w.Item(uint64_t(1) << 40);
    w.Item(int64_t(-5));
    w.Item(CellValue{});
  }
  w.EndTable();
  w.Text("KEZ0002W Bye");
  w.End(11, 4242);
  const Bytes& all = w.bytes();
  auto [whole, e] = Decode({all});
  ASSERT_FALSE(e) << e.Message();
  // A nonzero code is no decoding error; only Command turns it into AdmCmdFailed.
  EXPECT_EQ(whole.ResultCode, 11);
  EXPECT_EQ(whole.ProcessID, 4242u);
  EXPECT_EQ(whole.Tables.at(0).Rows.size(), 3u);
  const std::string want = Printed(whole);
  // k runs from 1 to size - 1, so both pieces hold at least one byte.
  for (size_t k = 1; k < all.size(); ++k) {
    auto [r, e2] = Decode({Bytes(all.begin(), all.begin() + k), Bytes(all.begin() + k, all.end())});
    ASSERT_FALSE(e2) << "split at " << k << ": " << e2.Message();
    ASSERT_EQ(Printed(r), want) << "split at " << k;
  }
  std::vector<Bytes> ones;
  // The hardest case for the kept tail: a six-byte item header is complete only after six calls,
  // each adding one byte to what was left over.
  for (uint8_t b : all) ones.push_back({b});
  auto [r1, e3] = Decode(ones);
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(Printed(r1), want);
  // Without the end record the decoder keeps asking for more.
  auto [cut, e4] = Decode({Bytes(all.begin(), all.end() - 1)});
  // Five of the end record's six body bytes are present, so this is the UnexpectedEndOfStream
  // form, which must still count as EndOfStream.
  EXPECT_TRUE(e4.Is<EndOfStream>());
}

TEST(AdmCmd, Verb) {
  auto v = newAdmCmdVerb("QUERY STATUS", true, false);
  ASSERT_TRUE(v.ok());
  Bytes buf;
  auto wire = v->ToSlice(buf);
  // Ten fixed bytes plus the 12 characters of "QUERY STATUS" make 22, which the first two bytes of
  // the wire form repeat as the length.
  EXPECT_EQ(wire.size(), 10u + 12u);
  EXPECT_EQ(wire[0], 0);
  EXPECT_EQ(wire[1], 22);
  EXPECT_EQ(wire[2], 0xF0);
  EXPECT_EQ(wire[8], 1);  // impliedCommit
  EXPECT_EQ(wire[9], 0);  // confirmation
  // One byte over the limit must be refused.
  EXPECT_FALSE(newAdmCmdVerb(std::string(admCmdMaxCommandLen + 1, 'x'), false, false).ok());
}

TEST(AdmCmd, RedactedCommandHidesPasswords) {
  // The cases cover the fourth-word rule, a password after its naming word, a value joined by "=",
  // mixed case and irregular blanks, and commands that must come back unchanged. PASSExp=15 stands
  // behind the fourth word and so disappears with the rest.
  const struct {
    std::string_view command, shown;
  } cases[] = {
      {"REGISTER NODE N1 s3cret PASSExp=15 domain=D type=JorvClient", "REGISTER NODE N1 ***"},
      {"register node N1 s3cret", "register node N1 ***"},
      {"UPDATE NODE N1 s3cret", "UPDATE NODE N1 ***"},
      {"UPDATE NODE N1 contact=\"host\"", "UPDATE NODE N1 ***"},
      {"UPDATE ADMIN VARNEL-JORV-ADMIN s3cret", "UPDATE ADMIN VARNEL-JORV-ADMIN ***"},
      {"REGISTER ADMIN PASSWORD=s3cret", "REGISTER ADMIN PASSWORD=***"},
      {"SET SERVERPASSWORD s3cret", "SET SERVERPASSWORD ***"},
      {"set serverpassword s3cret more", "set serverpassword ***"},
      {"  Set   ServerPassword\ts3cret", "Set ServerPassword ***"},
      {"DEFINE SERVER S2 SERVERPASSWORD=s3cret HLADDRESS=h", "DEFINE SERVER S2 SERVERPASSWORD=***"},
      {"SET SERVERPASSWORD", "SET SERVERPASSWORD"},
      {"UPDATE NODE", "UPDATE NODE"},
      {"select * from status", "select * from status"},
      {"QUERY NODE N1 F=D", "QUERY NODE N1 F=D"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = RedactedCommand(c.command);
    EXPECT_EQ(shown, c.shown) << c.command;
    // Independent of the expected text, so a wrong entry in the table above cannot let the
    // password through unnoticed.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.command;
  }
}

// ---- against the stand-in over TLS ----

class AdmCmdSessionTest : public testing::SessionTest {
 protected:
  void SetUp() override {
    // The base fixture is set up before the session is opened and, in TearDown, taken down after
    // it is closed.
    SessionTest::SetUp();
    auto s = NewSession(Client("ADMIN1", "admin-pw"), bg_, AdminGenSessionType, tls_.get(), SimpleAuthentication,
                        false, 0, nullptr);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    s_ = *s;
  }
  void TearDown() override {
    // Undoes the payload size of 5 set by the small-verbs test, which would otherwise carry over
    // to later tests using the same engine.
    ss::DefaultAdminEngine().setMaxPayload(MaxOneByteVerbLength - verbHeaderSize);
    // TearDown also runs when an assertion in SetUp failed, and then s_ may still be null.
    if (s_) s_->Close(bg_);
    SessionTest::TearDown();
  }
  SessionPtr s_;
};

TEST_F(AdmCmdSessionTest, SelectAnswersFromTables) {
  ss::DefaultAdminEngine().AddTable("ADMH11_T", [](const ss::State&) {
    ss::AdminTable t;
    t.columns = {"NAME", "SIZE"};
    t.rows = {{std::string("a"), int64_t{10}}, {std::string("it's"), int64_t{20}}, {std::string("c"), int64_t{30}}};
    return t;
  });
  // Each query is followed by its expected result code and NAME cells. SIZE>=20 keeps the rows
  // with 20 and 30, the doubled quote in 'it''s' stands for one, and SIZE<>10 leaves two rows of
  // which FETCH FIRST ROW ONLY returns the first.
  struct Case {
    const char* cmd;
    uint16_t rc;
    std::vector<std::string> names;
  } cases[] = {
      {"select * from admh11_t", 0, {"a", "it's", "c"}},
      {"SELECT NAME FROM ADMH11_T WHERE SIZE>=20", 0, {"it's", "c"}},
      {"SELECT name FROM admh11_t WHERE NAME='it''s' AND SIZE=20", 0, {"it's"}},
      {"SELECT NAME, SIZE FROM ADMH11_T WHERE SIZE<>10 FETCH FIRST ROW ONLY", 0, {"it's"}},
      {"SELECT NAME FROM ADMH11_T WHERE NAME='zz'", 11, {}},
      {"SELECT NAME FROM NOSUCHTABLE", 28, {}},
      {"SELECT NOSUCHCOL FROM ADMH11_T", 3, {}},
      {"SELECT FROM", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto [res, err] = Command(*s_, bg_, c.cmd, true, false);
    // Checked for failures as well, because the result comes back beside the error with its code
    // filled in.
    EXPECT_EQ(res.ResultCode, c.rc);
    if (c.rc == 0) {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(res.Tables.size(), 1u);
      std::vector<std::string> names;
      for (const auto& row : res.Tables[0].Rows) names.push_back(CellText(row.at("NAME")));
      EXPECT_EQ(names, c.names);
    } else {
      ASSERT_TRUE(err.Is<AdmCmdFailed>()) << err.Message();
      EXPECT_EQ(err.As<AdmCmdFailed>()->ResultCode, c.rc);
      // The server's messages must survive a failed command, since they are returned with the
      // error.
      EXPECT_FALSE(res.Messages.empty());
    }
  }
  auto [one, e1] = Command(*s_, bg_, "select 1 from status where server_name='KUVO-STANDIN'", false, false);
  ASSERT_FALSE(e1) << e1.Message();
  EXPECT_EQ(one.Tables.at(0).Rows.size(), 1u);
}

TEST_F(AdmCmdSessionTest, StatusInManySmallVerbsAndCommands) {
  // With at most 5 bytes a verb, neither a six-byte item header nor the seven-byte end record fits
  // into one, so decoding has to resume many times.
  ss::DefaultAdminEngine().setMaxPayload(5);
  auto [st, e] = Command(*s_, bg_, "SELECT SERVER_NAME, VERSION FROM STATUS", false, false);
  ASSERT_FALSE(e) << e.Message();
  ASSERT_EQ(st.Tables.size(), 1u);
  EXPECT_EQ(CellText(st.Tables[0].Rows.at(0).at("SERVER_NAME")), "KUVO-STANDIN");
  EXPECT_EQ(CellText(st.Tables[0].Rows.at(0).at("VERSION")), "8");
  EXPECT_GT(Received(VB_AdmCmd), 0u);

  ss::DefaultAdminEngine().AddCommand("ADMH11 ECHO ?", [](const ss::AdminRequest& rq, ss::StateStore&) {
    ss::AdminReply r;
    // The KEZ prefix makes the decoder file this reply under Messages, with "echo " and the third
    // token as its text.
    r.texts.push_back("KEZ9999I echo " + rq.tokens[2].text);
    return r;
  });
  // The quoted argument must reach the handler as one token with its doubled quotes reduced to
  // single ones, and the trailing marker must not disturb the match.
  auto [echo, e2] = Command(*s_, bg_, "admh11 echo 'a ''quoted'' text' $$QUV_NOLOGCMD$$", false, false);
  ASSERT_FALSE(e2) << e2.Message();
  ASSERT_EQ(echo.Messages.size(), 1u);
  EXPECT_EQ(echo.Messages[0].text, "echo a 'quoted' text");
  auto log = ss::DefaultAdminEngine().CommandLog();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log.back().noLog);
  // The marker sets noLog and is itself taken out of the recorded text.
  EXPECT_EQ(log.back().text.find("NOLOG"), std::string::npos);
  EXPECT_EQ(log.back().account, "ADMIN1");

  auto [unk, e3] = Command(*s_, bg_, "FROBNICATE EVERYTHING", false, false);
  ASSERT_TRUE(e3.Is<AdmCmdFailed>());
  EXPECT_EQ(unk.ResultCode, ADMCMDRC_UNKNOWN_COMMAND);
  // The session stays in step after a failed command.
  auto [again, e4] = Command(*s_, bg_, "SELECT 1 FROM STATUS", false, false);
  // A failed command was still read up to its end record, so no old output is left for the next
  // command to trip over.
  EXPECT_FALSE(e4) << e4.Message();
}

TEST_F(AdmCmdSessionTest, NodeSessionIsNotAuthorized) {
  // A second session, opened with a node account beside the fixture's administrator session.
  auto n = NewSession(Client("NODE1", "node-pw-1"), bg_, NodeGenSessionType, tls_.get(), SimpleAuthentication,
                      false, 1, nullptr);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  auto [res, e] = Command(**n, bg_, "SELECT * FROM STATUS", false, false);
  // The refusal arrives as an ordinary result code, not as a failure to write or read the verb.
  ASSERT_TRUE(e.Is<AdmCmdFailed>());
  EXPECT_EQ(res.ResultCode, ADMCMDRC_NOT_AUTHORIZED);
  (*n)->Close(bg_);
}

}  // namespace
}  // namespace jorv::api
