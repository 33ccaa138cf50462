// The sec package's fixed error values.
//
// Each is one shared instance; recognise it anywhere along a chain with
// IsError(err, ErrX). Their texts are the system's own.
#pragma once

#include <string>

#include "common/errors/errors.h"

namespace jorv::sec {

class SentinelError final : public errors::ErrorBase {
 public:
  explicit SentinelError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

inline Error MakeSentinel(std::string text) {
  return Error::Make<SentinelError>(std::move(text));
}

// True when target (by identity) is err or one of its causes.
inline bool IsError(const Error& err, const Error& target) {
  for (const Error* e = &err; e && *e; e = e->get()->Cause())
    if (e->get() == target.get()) return true;
  return false;
}

// Sealing and key files.
inline const Error ErrUncheckedPrivateKeyRemainder =
    MakeSentinel("unchecked remainder data during private key parse");

// Agent identity.
inline const Error ErrNoDirectoryPath = MakeSentinel("require directory path");
inline const Error ErrUncheckedCertRemainder =
    MakeSentinel("unchecked remainder data during cert parse");
inline const Error ErrBadCertificateLength =
    MakeSentinel("expected just one certificate, got 0 or > 1");
inline const Error ErrRawIssuerAndSubjectMismatch =
    MakeSentinel("certificate Issuer and Subject did not match");
inline const Error ErrBadSANValues = MakeSentinel("expected DNSNames and IPAddresses to be nil");
inline const Error ErrMissingSelfSignedQuvCertificate =
    MakeSentinel("configured for Quv self-signed but certificate not present in chain");
inline const Error ErrUnexpectedPrivateKeyType = MakeSentinel("got unexpected private key type");
// A client connection that named no peer host or address before its handshake.
inline const Error ErrPeerHostNotNamed = MakeSentinel("tls: no peer host or address named for the handshake");

// Secret store.
inline const Error ErrUnexpectedConfigurationValueType =
    MakeSentinel("config value mismatch, check config types");
inline const Error ErrNoFilename = MakeSentinel("require filename");

// Generation and prompts.
inline const Error ErrInvalidSecretLength =
    MakeSentinel("invalid secret length, min: 8, max: 512, mod: 8");
inline const Error ErrInvalidLetters =
    MakeSentinel("invalid letters provided for secret generation");
inline const Error ErrInvalidComplexity = MakeSentinel("invalid secret complexity");
inline const Error ErrMissingCredentials = MakeSentinel("missing username or password");
inline const Error ErrPromptTimeout = MakeSentinel("prompt timed out");

}  // namespace jorv::sec
