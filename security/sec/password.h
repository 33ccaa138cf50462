// Generation of passwords and secrets, and the console prompts.
//
// Every random draw comes from the cryptographic random source. Generated
// lengths are multiples of 8 so that the secrets fit the in-memory scrambler.
//
// Thread safety: generation may run in any thread. The prompts are meant for
// one interactive user at a time; each SecurePrompt runs one reader thread,
// which a time-out leaves waiting on standard input.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::sec {

inline constexpr int minSecretLength = 8;
inline constexpr int maxSecretLength = 512;
inline constexpr int secretLenMod = 8;
inline constexpr char LineBreakByte = 10;
inline constexpr std::chrono::seconds promptTimeout{30};

inline constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUpperLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigits = "0123456789";
// Printable ASCII punctuation without '"', '\'', '=' and '\\'.
inline constexpr std::string_view kPunctuation = "!#$%&()*+,-./:;<>?@[]^_`{|}~";
inline constexpr std::string_view kSafeSet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+,-./:;<>?@[]^_`{|}~";
inline constexpr std::string_view kAlphanumeric =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kCanonicalSet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz/+";

// ErrInvalidSecretLength unless 8 <= n <= 512 and n % 8 == 0.
Error checkPasswordLength(int n);
// n characters drawn uniformly from letters; no length rule.
Result<std::string> generateSecret(int n, std::string_view letters);
Result<std::string> GenerateSecret(int n, std::string_view letters);
Result<std::string> GenerateQuvSafePassword(int n);
Result<std::string> GenerateAlphanumericSecret(int n);
Result<std::string> GenerateCanonicalCloudSecret(int n);
// A password of a multiple of 8 characters in [minlen, maxlen] with at least
// the given counts of small letters, capitals, digits, punctuation and letters.
Result<std::string> GenerateCustomizedQuvPassword(int minlen, int maxlen, int minlower,
                                                  int minupper, int minnum, int minspec,
                                                  int minalpha);

// Writes its argument to standard output without separator or line break.
using Printer = std::function<void(std::string_view)>;
void StandardPrint(std::string_view s);

struct Credentials {
  std::string user;
  std::string password;
};
Result<Credentials> CredentialPrompt(std::string_view userPrompt, std::string_view passwordPrompt,
                                     const Printer& printer);
// Reads a password without echo; fails after promptTimeout.
Result<std::string> SecurePrompt(std::string_view prompt, const Printer& printer);
Result<Credentials> OSPrompt();
Result<std::string> OSSecurePrompt();
Result<std::string> AdminSecurePrompt();

// The prompts above with their input file descriptor and time-out made
// explicit (the standard forms use 0 and promptTimeout).
Result<std::string> SecurePromptFrom(int fd, std::string_view prompt, const Printer& printer,
                                     std::chrono::milliseconds timeout);
Result<Credentials> CredentialPromptFrom(int fd, std::string_view userPrompt,
                                         std::string_view passwordPrompt, const Printer& printer,
                                         std::chrono::milliseconds timeout);

}  // namespace jorv::sec
