/*
 * Exercises the credential gate from both sides: readers held back by a pending change, and a
 * changer held back by credentials in use. Threads plus short sleeps show that a call is still
 * blocked, and a join after the releasing call shows that it went on. Other cases cover the client
 * without the gate, how the password is kept, and the log fields.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/strivel_client.h"

namespace jorv::api {
namespace {

using namespace std::chrono_literals;

TEST(StrivelClient, PasswordsOfAnyLength) {
  // Nine, eight and zero characters: the padding added for scrambling must not show in the
  // revealed text, even when the password is empty.
  for (std::string pw : {std::string("123456789"), std::string("12345678"), std::string()}) {
    auto c = NewStrivelClient("N", "S", pw, "h:1", true, "h:2");
    EXPECT_EQ(c->Password(), pw);
    auto cred = c->ReadCredential();
    EXPECT_EQ(cred.password, pw);
    EXPECT_EQ(cred.node, "N");
    c->CompleteCredentialUse();
  }
}

TEST(StrivelClient, PasswordIsNotHeldInClear) {
  auto c = NewStrivelClient("N", "S", "hunter22", "h:1", false, "h:2");
  // Scans the object's own bytes. A std::string this short usually sits inside its object, so a
  // clear copy in a member would be found.
  const auto* raw = reinterpret_cast<const char*>(c.get());
  std::string_view mem(raw, sizeof(StrivelClient));
  EXPECT_EQ(mem.find("hunter22"), std::string_view::npos);
}

TEST(StrivelClient, ReadBlocksWhileChangePendingThenSeesNewCredential) {
  auto c = NewStrivelClient("OLD", "S", "old", "h:1", true, "h:2");
  auto t0 = c->CredentialUpdateTime();
  c->PrepareUpdateCredential(false);
  std::atomic<bool> done{false};
  StrivelClient::Credential got;
  std::jthread reader([&] {
    got = c->ReadCredential();
    done = true;
    c->CompleteCredentialUse();
  });
  // Time for the reader to reach its wait. A slow start cannot fail the check, since done stays
  // false either way.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  c->UpdateCredential("NEW", "newpass");
  reader.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got.node, "NEW");
  EXPECT_EQ(got.password, "newpass");
  EXPECT_GT(got.updateTime, t0);
  EXPECT_EQ(got.updateTime, c->CredentialUpdateTime());
}

TEST(StrivelClient, CancelReleasesReadersWithTheOldCredential) {
  auto c = NewStrivelClient("N", "S", "pw", "h:1", true, "h:2");
  auto t0 = c->CredentialUpdateTime();
  c->PrepareUpdateCredential(false);
  std::jthread reader([&] {
    auto cred = c->ReadCredential();
    EXPECT_EQ(cred.password, "pw");
    c->CompleteCredentialUse();
  });
  std::this_thread::sleep_for(50ms);
  c->CancelCredentialUpdate();
  reader.join();
  EXPECT_EQ(c->CredentialUpdateTime(), t0);  // only UpdateCredential moves it
}

TEST(StrivelClient, PrepareWaitsForSignOnsInProgress) {
  auto c = NewStrivelClient("N", "S", "pw", "h:1", true, "h:2");
  // The results are dropped but the count is now 2. The first completion leaves 1, so the changer
  // still waits; the second leaves 0 and frees it.
  c->ReadCredential();
  c->ReadCredential();
  std::atomic<bool> prepared{false};
  std::jthread changer([&] {
    c->PrepareUpdateCredential(true);
    prepared = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(prepared);
  c->CompleteCredentialUse();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(prepared);
  c->CompleteCredentialUse();
  changer.join();
  EXPECT_TRUE(prepared);
  c->UpdateCredential("N2", "pw2");
  EXPECT_EQ(c->Node(), "N2");
}

TEST(StrivelClient, WithoutGateNothingBlocksOrChanges) {
  auto c = NewStrivelClient("N", "S", "pw", "h:1", false, "h:2");
  auto t0 = c->CredentialUpdateTime();
  c->PrepareUpdateCredential(true);
  auto cred = c->ReadCredential();  // would block with the gate
  EXPECT_EQ(cred.node, "N");
  c->UpdateCredential("X", "Y");
  EXPECT_EQ(c->Node(), "N");
  EXPECT_EQ(c->Password(), "pw");
  EXPECT_EQ(c->CredentialUpdateTime(), t0);
  // SetPassword bypasses the gate, so it takes effect even here, where UpdateCredential did
  // nothing.
  c->SetPassword("direct");
  EXPECT_EQ(c->Password(), "direct");
}

TEST(StrivelClient, ConcurrentReadsDuringUpdatesSeeWholeCredentials) {
  auto c = NewStrivelClient("N0", "S", "P0", "h:1", true, "h:2");
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto cred = c->ReadCredential();
        // Node and password always change together.
        EXPECT_EQ(cred.node.substr(1), cred.password.substr(1));
        EXPECT_EQ(c->Password().empty(), false);
        c->CompleteCredentialUse();
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    c->PrepareUpdateCredential(true);
    c->UpdateCredential("N" + std::to_string(i), "P" + std::to_string(i));
  }
  // The last update cleared the pending flag, so no reader stays blocked and each sees stop. The
  // vector is destroyed before stop and c, which joins the threads while both still exist.
  stop = true;
}

TEST(StrivelClient, LogFormLeavesSecretsOut) {
  auto c = NewStrivelClient("N", "SERVERNAME", "pw", "h:1", true, "h:2");
  auto fields = c->LogFields();
  std::vector<std::string> keys;
  for (const auto& f : fields) {
    keys.push_back(f.key);
    // The boolean field holds no string and is skipped here; the key list below still accounts for
    // it, and for the order.
    if (auto* s = std::get_if<std::string>(&f.value)) {
      EXPECT_EQ(s->find("pw"), std::string::npos);
      EXPECT_EQ(s->find("SERVERNAME"), std::string::npos);
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"node", "endpoint", "adminendpoint", "supportsCredentialChanges",
                                            "lastCredentialUpdate"}));
}

}  // namespace
}  // namespace jorv::api
