// Feeds arbitrary bytes to what reads the object, file-space and chunk
// verbs beyond their fixed records: the arrays and references of their
// variable parts, the object-info blob, and the recon-order parser reading
// a server's responses. A hostile server must get errors, never a crash, an
// overread or an allocation sized by a count it sent.
#include <cstddef>
#include <cstdint>

#include "api/chunk_verbs.h"
#include "api/fuzz_stream.h"
#include "api/fs_verbs.h"
#include "api/ingest_verbs.h"
#include "api/objects.h"
#include "api/query_verbs.h"
#include "api/recon_order.h"

namespace {

using namespace jorv;
using namespace jorv::api;

void WalkItems(const VerbWrapper& w) {
  ByteView p = w.Payload;
  (void)DedupChunksResults(w);
  (void)DedupChunksQueries(w);
  (void)ChunkRequestDescs(w);
  (void)ChunkRequestResults(w);
  (void)ChunkInsertDescs(w);
  (void)GrantedChunkIDs(w);
  (void)ContainerResults(w);
  (void)GroupMembers(w);
  (void)RetrievalIDs(w);
  if (const auto* r = w.As<PaChunkInsertRespVerb>()) (void)ChunkInsertResults(w, r->FailedChunkCount);
  if (const auto* r = w.As<BackQryRespEnhanced3Verb>()) {
    (void)r->HL.toString(p);
    (void)r->LL.toString(p);
    if (auto blob = r->ObjInfo.toString(p); blob.ok()) {
      objInfoWrapper info;
      (void)info.parse(*blob);
    }
  }
  if (const auto* r = w.As<FSQryRespEnhanced2Verb>()) (void)r->FSName.toString(p);
  if (const auto* r = w.As<PaDownloadReconOrderRespVerb>()) (void)r->Results.GetBytes(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView all(data, size);
  for (Receiver as : {Receiver::Client, Receiver::Server}) {
    if (auto w = decodeVerb(all, as); w.ok()) WalkItems(*w);
  }
  objInfoWrapper info;
  (void)info.parse(std::string_view(reinterpret_cast<const char*>(data), size));

  // The same bytes as a server's stream, read to their end by a client.
  // One channel for the whole run: its 1 MiB arena is set up once, as in a
  // real session.
  static fuzzing::MemoryStream server;
  static VerbChannel ch(&server, Receiver::Client);
  server.Reset(data, size);
  ch.ClearUnrecoverableError();
  Context ctx = Context::Background();
  auto parser = DownloadReconOrder(ctx, ch, 1);
  if (parser.ok()) {
    for (int i = 0; i < 100000; ++i) {
      if ((*parser)->Next().second) break;
    }
    (void)(*parser)->Close();
  }
  return 0;
}
