// Feeds arbitrary bytes to the verb reader (as client and as server) and to
// the decoder, and walks what comes out: a hostile peer must get errors,
// never a crash, an overread or a huge allocation.
#include <cstddef>
#include <cstdint>

#include "api/fuzz_stream.h"
#include "api/signon_verbs.h"
#include "api/txn_verbs.h"
#include "api/verb.h"
#include "api/verb_io.h"

namespace {

using namespace jorv;
using namespace jorv::api;
using fuzzing::MemoryStream;

void Walk(const VerbWrapper& w) {
  (void)w.String();
  (void)w.Print();
  (void)w.LogJSON();
  (void)CheckTransaction(w, AbortObject);
  ByteView p = w.Payload;
  if (const auto* r = w.As<IdentifyRespVerb>()) {
    (void)r->ServerName.toString(p);
    (void)r->ServerType.Uint64(p);
    (void)r->ServerDataTime.nfDateToTime();
  }
  if (const auto* r = w.As<SignOnRespVerb>()) (void)r->Platform.GetBytes(p);
  if (const auto* r = w.As<SignOnVerb>()) {
    (void)r->ID.toString(p);
    (void)r->Language.toString(p);
  }
  if (const auto* r = w.As<NegotiateVerb>()) (void)r->ID.toString(p);
  if (const auto* r = w.As<AuthenticateVerb>()) (void)r->Password.GetBytes(p);
  if (const auto* r = w.As<SignOnERespVerb>()) {
    for (const auto& a : r->ReplServerAddrArray) (void)a.ServerName.toString(p);
  }
  if (const auto* r = w.As<AuthenticateRespVerb>()) (void)r->LastAccessTime.String();
}

void ReadAll(const uint8_t* data, size_t size, Receiver as) {
  // One channel per side for the whole run: a channel's 1 MiB arena is set
  // up once, as in a real session.
  static MemoryStream streams[2];
  static VerbChannel channels[2] = {VerbChannel(&streams[0], Receiver::Client),
                                    VerbChannel(&streams[1], Receiver::Server)};
  int side = as == Receiver::Client ? 0 : 1;
  MemoryStream& s = streams[side];
  VerbChannel& ch = channels[side];
  s.Reset(data, size);
  ch.ClearUnrecoverableError();
  Context ctx = Context::Background();
  for (int i = 0; i < 10000; ++i) {
    auto w = ch.readVerb(ctx);
    if (ch.UnrecoverableError()) return;
    if (!w.ok()) continue;  // unsupported verbs keep the stream in step
    Walk(*w);
    if (w->Type() == ExtendedIdent && IsStreamedVerb(w->ExtType())) {
      auto [n, err] = ch.readData(ctx, int64_t{w->ExtHeader.ELength} - int64_t{extDataVerbSize},
                                  [](ByteView) { return Error(); });
      (void)n;
      if (err) return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadAll(data, size, Receiver::Client);
  ReadAll(data, size, Receiver::Server);
  ByteView all(data, size);
  for (Receiver as : {Receiver::Client, Receiver::Server}) {
    auto w = decodeVerb(all, as);
    if (w.ok()) Walk(*w);
  }
  return 0;
}
