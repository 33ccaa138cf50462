/*
 * Exercises the generators and prompts without a user at the keyboard. Generator tests check
 * lengths, character classes and errors over repeated draws, since single results are random.
 * Prompt tests feed a pipe or a pseudo-terminal to the forms that take a descriptor, and collect
 * the printed text in Captured. Pipe input is written before the prompt starts, so the reader
 * finds it waiting.
 */
#include "security/sec/password.h"

#include <fcntl.h>
#include <pty.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "security/sec/sec_errors.h"

namespace jorv::sec {
namespace {

using namespace std::chrono_literals;

// True for an empty string, so callers check the size separately.
bool AllIn(const std::string& s, std::string_view set) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
}
int CountIn(const std::string& s, std::string_view set) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; }));
}

TEST(Generate, CharacterSets) {
  // ASCII has 32 punctuation characters; without the four excluded ones 28 remain, and with 62
  // letters and digits the safe set has 90.
  EXPECT_EQ(kPunctuation.size(), 28u);
  EXPECT_EQ(kSafeSet.size(), 90u);
  for (char c : std::string_view("\"'=\\")) EXPECT_EQ(kSafeSet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(kAlphanumeric.size(), 62u);
  EXPECT_EQ(kCanonicalSet.size(), 64u);
}

TEST(Generate, LengthRulesAndSets) {
  struct Case {
    int n;
    std::string_view letters;
    // Null means the call must succeed; otherwise it points at the expected error.
    const Error* err;
  } cases[] = {
      {8, kSafeSet, nullptr},       {80, kSafeSet, nullptr},        {512, kAlphanumeric, nullptr},
      {7, kSafeSet, &ErrInvalidSecretLength}, {520, kSafeSet, &ErrInvalidSecretLength},
      {0, kSafeSet, &ErrInvalidSecretLength}, {8, "", &ErrInvalidLetters},
      {7, "", &ErrInvalidSecretLength},
  };
  for (const auto& c : cases) {
    auto r = GenerateSecret(c.n, c.letters);
    if (c.err) {
      // The case of length 7 with no letters breaks both rules and pins down that the length error
      // wins.
      ASSERT_FALSE(r.ok()) << c.n;
      EXPECT_TRUE(IsError(r.error(), *c.err)) << c.n << ": " << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << c.n;
      EXPECT_EQ(r->size(), static_cast<size_t>(c.n));
      EXPECT_TRUE(AllIn(*r, c.letters));
    }
  }
  EXPECT_EQ(ErrInvalidSecretLength.Message(), "invalid secret length, min: 8, max: 512, mod: 8");
  EXPECT_TRUE(AllIn(*GenerateCanonicalCloudSecret(40), kCanonicalSet));
  EXPECT_TRUE(AllIn(*GenerateAlphanumericSecret(16), kAlphanumeric));
  EXPECT_NE(*GenerateQuvSafePassword(64), *GenerateQuvSafePassword(64));
}

TEST(Generate, DrawsEveryCharacter) {
  // 64 draws of 512 over 10 digits: every digit appears, roughly evenly.
  std::string all;
  for (int i = 0; i < 64; ++i) all += *GenerateSecret(512, kDigits);
  for (char c : kDigits) {
    int n = CountIn(all, std::string(1, c));
    // 32768 characters over 10 digits give about 3277 each, with a standard deviation near 54. The
    // bounds lie more than eight deviations away, so a fair source practically cannot fail.
    EXPECT_GT(n, 2800) << c;
    EXPECT_LT(n, 3750) << c;
  }
}

TEST(Generate, CustomizedPassword) {
  EXPECT_EQ(GenerateCustomizedQuvPassword(16, 16, 0, 0, 0, 0, 0)->size(), 16u);
  for (int i = 0; i < 200; ++i) {
    auto p = GenerateCustomizedQuvPassword(8, 20, 0, 0, 0, 0, 0);
    ASSERT_TRUE(p.ok());
    // Lengths 9 to 20 all round to 16, because 24 is above the maximum; only a drawn 8 stays 8.
    EXPECT_TRUE(p->size() == 8 || p->size() == 16) << p->size();
    EXPECT_TRUE(AllIn(*p, kSafeSet));
  }
  // No multiple of 8 lies in 17 to 20, so whichever length is drawn must fail; the repeats cover
  // the different draws.
  for (int i = 0; i < 20; ++i)
    EXPECT_TRUE(IsError(GenerateCustomizedQuvPassword(17, 20, 0, 0, 0, 0, 0).error(), ErrInvalidSecretLength));
  // Four small letters, four capitals and one digit need 9 characters, one more than the minimum
  // length.
  EXPECT_TRUE(IsError(GenerateCustomizedQuvPassword(8, 8, 4, 4, 1, 0, 0).error(), ErrInvalidComplexity));
  EXPECT_TRUE(IsError(GenerateCustomizedQuvPassword(16, 8, 0, 0, 0, 0, 0).error(), ErrInvalidComplexity));
  // The first sum is exactly 8 and passes; only the second, 4 + 4 + 1 with the letter minimum,
  // exceeds the length.
  EXPECT_TRUE(IsError(GenerateCustomizedQuvPassword(8, 8, 0, 0, 4, 4, 1).error(), ErrInvalidComplexity));

  std::string first;
  bool shuffled = false;
  for (int i = 0; i < 50; ++i) {
    // The 6 letters include the 2 small ones and 2 capitals, so the classes ask for 10 characters
    // and 6 are free.
    auto p = GenerateCustomizedQuvPassword(16, 16, 2, 2, 2, 2, 6);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(p->size(), 16u);
    EXPECT_GE(CountIn(*p, kLowerLetters), 2);
    EXPECT_GE(CountIn(*p, kUpperLetters), 2);
    EXPECT_GE(CountIn(*p, kDigits), 2);
    EXPECT_GE(CountIn(*p, kPunctuation), 2);
    EXPECT_GE(CountIn(*p, kLetters), 6);
    // The class blocks do not stay in their drawn order.
    if (!(AllIn(p->substr(0, 2), kLowerLetters) && AllIn(p->substr(2, 2), kUpperLetters))) shuffled = true;
  }
  // A single password may keep the drawn order by chance, so one differing result in 50 is enough.
  EXPECT_TRUE(shuffled);
}

// ---- prompts ----

struct Captured {
  std::string text;
  // The returned function points at this object, which must therefore stay in place while the
  // printer is used.
  Printer printer() {
    return [this](std::string_view s) { text += s; };
  }
};

// Owns both ends of a pipe. w is -1 once the write end is closed, so the destructor does not close
// that descriptor twice.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    r = p[0];
    w = p[1];
  }
  ~Pipe() {
    close(r);
    if (w >= 0) close(w);
  }
  void Write(std::string_view s) { ASSERT_EQ(write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseWrite() {
    close(w);
    w = -1;
  }
};

TEST(SecurePrompt, PipedInput) {
  struct Case {
    std::string input;
    bool closeAfter;
    std::string want;
    const Error* err;
  } cases[] = {
      {"abc", true, "abc", nullptr},
      {"abc\r\n", false, "abc", nullptr},
      {"abc\nrest", false, "abc", nullptr},
      {"\n", false, "", &ErrMissingCredentials},
      {"", true, "", nullptr},  // end of input with nothing read
      {std::string(513, 'x'), false, "", &ErrInvalidSecretLength},
      {std::string(512, 'x') + "\n", false, std::string(512, 'x'), nullptr},
  };
  // Cases that leave the write end open prove that the reader stops by itself, at the line feed or
  // at the 513th byte, without needing end of input.
  for (const auto& c : cases) {
    Pipe p;
    p.Write(c.input);
    if (c.closeAfter) p.CloseWrite();
    Captured out;
    auto r = SecurePromptFrom(p.r, "Password: ", out.printer(), 5s);
    EXPECT_EQ(out.text, "Password: \n");
    // Checked before err, since the empty case has a null err yet must fail with "EOF".
    if (c.input.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), "EOF");
    } else if (c.err) {
      ASSERT_FALSE(r.ok()) << c.input.size();
      EXPECT_TRUE(IsError(r.error(), *c.err)) << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(SecurePrompt, TimesOutAndStillEndsTheLine) {
  Pipe p;  // nobody writes
  Captured out;
  auto start = std::chrono::steady_clock::now();
  auto r = SecurePromptFrom(p.r, "Password: ", out.printer(), 200ms);
  // Only the lower bound is asserted, as a busy machine may wake the caller late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "prompt timed out");
  EXPECT_EQ(out.text, "Password: \n");
  p.Write("late\n");  // lets the left-behind reader finish
}

TEST(SecurePrompt, TerminalInputIsNotEchoed) {
  int master, slave;
  // The master side plays the keyboard and screen, while the prompt reads from the slave side as
  // its terminal.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string got;
  std::thread typist([&] {
    std::this_thread::sleep_for(100ms);  // the reader switches echo off first
    ASSERT_EQ(write(master, "s3cret\n", 7), 7);
  });
  Captured out;
  auto r = SecurePromptFrom(slave, "Password: ", out.printer(), 5s);
  // Joined before the assertions, because returning with a joinable thread would end the whole
  // process.
  typist.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "s3cret");
  // Nothing typed came back on the terminal.
  pollfd pfd{master, POLLIN, 0};
  std::string echoed;
  // Collects output until the terminal has been silent for 100 ms.
  while (poll(&pfd, 1, 100) > 0) {
    char buf[64];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
  // Echo is back on afterwards.
  termios t{};
  // No wait is needed: the reader restores the settings before it hands over the password.
  tcgetattr(slave, &t);
  EXPECT_TRUE(t.c_lflag & ECHO);
  close(master);
  close(slave);
}

TEST(CredentialPrompt, UserThenPassword) {
  {
    Pipe p;
    p.Write("  admin \nthe-password\n");
    Captured out;
    auto r = CredentialPromptFrom(p.r, "User: ", "Password: ", out.printer(), 5s);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->user, "admin");
    EXPECT_EQ(r->password, "the-password");
    // One line break in total: the user name prompt prints none of its own, and the password
    // prompt ends its line.
    EXPECT_EQ(out.text, "User: Password: \n");
  }
  {
    Pipe p;
    p.Write("   \nnever-read\n");
    Captured out;
    auto r = CredentialPromptFrom(p.r, "User: ", "Password: ", out.printer(), 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "missing username or password");
    // A blank user name fails before the password prompt, so the second line stays unread in the
    // pipe.
    EXPECT_EQ(out.text, "User: ");  // the password was not asked for
  }
  {
    Pipe p;
    p.Write("admin");
    p.CloseWrite();
    Captured out;
    // "admin" was read, but without a line feed the end of input makes it a failure.
    EXPECT_FALSE(CredentialPromptFrom(p.r, "User: ", "Password: ", out.printer(), 5s).ok());
  }
}

}  // namespace
}  // namespace jorv::sec
