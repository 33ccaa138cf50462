// Keyless, reversible scrambling of secrets held in memory, here so that the
// common modules (the database settings) can hold a password too.
//
// Not encryption: it only keeps secrets from lying around in plain form
// between uses. The scrambled form never leaves the process. Inputs must be
// whole 8-byte blocks; `Scrambled` pads values of any length for its callers.
//
// Thread safety: all functions are pure; `Scrambled` is a value type (const
// methods may be called from any thread).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace jorv::util {

inline constexpr size_t hashLength = 8;

// Scrambles whole 8-byte blocks; a length that is not a multiple of 8 fails
// with "invalid lenght of input byte slice N, it has to a multiple of 8".
Result<std::string> SecObfuscateKey(std::string_view input);
// Inverse of SecObfuscateKey, with the same length rule.
Result<std::string> SecUnObfuscateKey(std::string_view input);
// input followed by zero bytes up to the next multiple of 8 (unchanged when
// already a multiple, empty included). The caller keeps the true length.
std::string PaddingForObfuscation(std::string_view input);

// A secret of any length held scrambled: padded to whole blocks, scrambled,
// with its true length. The buffers are wiped when released.
class Scrambled {
 public:
  Scrambled() = default;
  static Scrambled Of(std::string_view plain);
  Scrambled(const Scrambled& o) = default;
  Scrambled& operator=(const Scrambled& o);
  Scrambled(Scrambled&& o) noexcept;
  Scrambled& operator=(Scrambled&& o) noexcept;
  ~Scrambled();

  // The plain value (unscrambled and cut to its true length).
  std::string Reveal() const;
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }

 private:
  std::string data_;  // scrambled, padded to a multiple of 8
  size_t len_ = 0;    // true length of the plain value
};

// Overwrites a buffer that held a secret.
void Wipe(std::string& s);

}  // namespace jorv::util
