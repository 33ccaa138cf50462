// The journal's upload hooks, bound to the megablock uploads: the bodies are
// the MegablockUploads methods BeginUploadFromJournal, UploadFileFromJournal
// and EndUploadFromJournal (upload_stream.cpp).
//
// What the server receives on one session for one batch: the batch begin;
// per megablock, in batch order: megablock create, stream marker 2, one
// metadata chunk header (digest type 7), one dedup chunk reference per
// recon-order entry in offset order, the end of the stream with the SHA-1
// megablock digest (type 4), the megablock update; last the commit vote or
// an abort.
#pragma once

#include <array>
#include <cstdint>

#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

class MegablockUploads;

// The hooks NewJorvFS gives NewJournal: write as given, the three upload
// hooks calling the methods of uploads, which must outlive the journal.
JournalHooks UploadHooks(MegablockUploads* uploads, writeFunc write = {});

// v's 8 bytes, most significant first (two's complement).
std::array<uint8_t, 8> Int64ToBytes(int64_t v);

}  // namespace jorv::mountagent::jorv
