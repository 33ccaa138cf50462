// Object retrieval in the stand-in (retrieval_handlers.cpp).
#pragma once

#include <cstddef>

namespace jorv::platform::storageserver {

class HandlerRegistry;

void RegisterRetrievalVerbs(HandlerRegistry& r);

// How whole retrievals are sent, process-wide: a VB_Confirm after every
// `confirm` data verbs (0: never) and data pieces of `piece` bytes (0: as
// large as a verb allows). Tests set it; the default is 0, 0.
void SetRetrievalShape(size_t confirm, size_t piece);

}  // namespace jorv::platform::storageserver
