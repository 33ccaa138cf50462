// Object retrieval in the stand-in (retrieval_handlers.cpp).
#pragma once

namespace jorv::platform::storageserver {

class HandlerRegistry;

// How whole retrievals are cut and confirmed is the server's own setting
// (StandinServer::SetRetrievalShape).
void RegisterRetrievalVerbs(HandlerRegistry& r);

}  // namespace jorv::platform::storageserver
