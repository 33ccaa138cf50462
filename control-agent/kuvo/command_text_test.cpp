#include "control-agent/kuvo/command_text.h"

#include <gtest/gtest.h>

namespace jorv::controlagent::kuvo {
namespace {

TEST(SanitizeCommand, MasksThePasswordWordOfTheFourKinds) {
  const struct {
    const char* command;
    const char* shown;
  } cases[] = {
      {"UPDATE NODE JORV.ACC.1.AB s3cret", "UPDATE NODE JORV.ACC.1.AB ?***?"},
      // The password equal to the node name is masked all the same.
      {"update node n1 n1", "UPDATE NODE N1 ?***?"},
      {"register node n1 s3cret domain=JORV.1 passexp=0", "REGISTER NODE N1 ?***? DOMAIN=JORV.1 PASSEXP=0"},
      {"UPDATE ADMIN VARNEL-JORV-ADMIN s3cret", "UPDATE ADMIN VARNEL-JORV-ADMIN ?***?"},
      {"  REGISTER ADMIN A1 s3cret  ", "REGISTER ADMIN A1 ?***?"},
      // A doubled blank or a tab does not move the password out of place.
      {"UPDATE NODE  N1 s3cret", "UPDATE NODE N1 ?***?"},
      {"UPDATE NODE N1\ts3cret", "UPDATE NODE N1 ?***?"},
      // Fewer than four words: no password, the command comes back whole.
      {"UPDATE NODE N1", "UPDATE NODE N1"},
      {"register admin", "REGISTER ADMIN"},
      // Other kinds: upper-cased and trimmed only.
      {" select node_name from nodes where node_name='a b' ", "SELECT NODE_NAME FROM NODES WHERE NODE_NAME='A B'"},
      {"UPDATE NODEGROUP G1 descr", "UPDATE NODEGROUP G1 DESCR"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeCommand(c.command), c.shown) << c.command;
    EXPECT_EQ(sanitizeCommand(c.command).find("S3CRET"), std::string::npos) << c.command;
  }
}

TEST(SanitizeCommand, PasswordKinds) {
  for (const char* c : {"UPDATE NODE n p", "update admin a p", "REGISTER ADMIN a p", " register node n p"})
    EXPECT_TRUE(IsPasswordCommand(c)) << c;
  for (const char* c : {"UPDATE NODEGROUP g", "SELECT * FROM NODES", "REMOVE NODE n", "UPDATE STGPOOL p"})
    EXPECT_FALSE(IsPasswordCommand(c)) << c;
}

TEST(QuotedLiteral, DoublesInnerQuotes) {
  EXPECT_EQ(QuotedLiteral("NODE1"), "'NODE1'");
  EXPECT_EQ(QuotedLiteral("O'Brien"), "'O''Brien'");
  EXPECT_EQ(QuotedLiteral("x' OR '1'='1"), "'x'' OR ''1''=''1'");
  EXPECT_EQ(QuotedLiteral(""), "''");
}

}  // namespace
}  // namespace jorv::controlagent::kuvo
