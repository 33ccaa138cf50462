// Feeds arbitrary output streams to the administrative-command decoder, cut
// into verbs at positions the input chooses. A hostile server must get an
// error or an incomplete result, never a crash, an overread or a loop.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "api/admin_command.h"
#include "api/stream.h"

using namespace jorv::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte is the piece length (1 to 256 bytes a verb).
  const size_t piece = size_t{data[0]} + 1;
  const ByteView stream(data + 1, size - 1);
  CommandResult res;
  for (size_t at = 0; at < stream.size(); at += piece) {
    const size_t n = std::min(piece, stream.size() - at);
    auto v = MakeVerb(VB_AdmCmdResp, admCmdRespVerb{}, Bytes(stream.begin() + at, stream.begin() + at + n));
    if (!v) return 0;
    jorv::Error e = res.AdmCmdRespDecode(*v);
    if (!e || !e.Is<jorv::api::EndOfStream>()) break;
  }
  std::ostringstream out;
  res.PrintOut(out);
  return 0;
}
