// Helpers shared by the protocol client's tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/chunk_verbs.h"
#include "api/stream.h"
#include "api/verb.h"
#include "api/verb_io.h"
#include "common/sync/context.h"

namespace jorv::api::testing {

// "00 04 18 A5" -> bytes; anything but hex digits is ignored.
inline Bytes Hex(std::string_view s) {
  Bytes b;
  int hi = -1;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      b.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return b;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The verb of a constructor that must succeed; a failure fails the test and
// gives an empty verb.
inline VerbWrapper Must(Result<VerbWrapper> r) {
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : VerbWrapper{};
}

// A digest of consecutive bytes from `seed` on.
inline Sha1Digest Digest(uint8_t seed) {
  Sha1Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(seed + i);
  return d;
}

// One printed byte vector of a verb: built by `build` (nullptr for a verb
// only the other side sends) and decoded by `receiver` into the record
// `recordIs` accepts.
struct GoldenVerb {
  std::string name;
  std::function<VerbWrapper()> build;
  Bytes wire;
  Receiver receiver;
  std::function<bool(const VerbWrapper&)> recordIs;
};

template <class T>
std::function<bool(const VerbWrapper&)> RecordIs() {
  return [](const VerbWrapper& w) { return w.As<T>() != nullptr; };
}

// Each vector encodes from its constructor, decodes, and re-encodes from
// the decoded record byte for byte.
inline void ExpectGolden(const std::vector<GoldenVerb>& table) {
  for (const auto& g : table) {
    SCOPED_TRACE(g.name);
    Bytes buf;
    if (g.build) {
      VerbWrapper w = g.build();
      ByteView out = w.ToSlice(buf);
      EXPECT_EQ(Bytes(out.begin(), out.end()), g.wire);
      EXPECT_EQ(w.VerbSize(), g.wire.size());
    }
    auto d = decodeVerb(g.wire, g.receiver);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_TRUE(g.recordIs(*d));
    EXPECT_FALSE(d->ShortRecord);
    EXPECT_EQ(d->VerbSize(), g.wire.size());
    ByteView again = d->ToSlice(buf);
    EXPECT_EQ(Bytes(again.begin(), again.end()), g.wire);
  }
}

// A connected socket pair: `client` speaks as the agent over `a`, `server`
// as the storage server over `b`.
struct ChannelPair {
  ChannelPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = std::make_unique<FdStream>(fds[0], true);
    b = std::make_unique<FdStream>(fds[1], true);
    client = std::make_unique<VerbChannel>(a.get(), Receiver::Client);
    server = std::make_unique<VerbChannel>(b.get(), Receiver::Server);
  }
  std::unique_ptr<FdStream> a, b;
  std::unique_ptr<VerbChannel> client, server;
  Context ctx = Context::Background();
};

}  // namespace jorv::api::testing
