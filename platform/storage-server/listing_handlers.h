// Object listings in the stand-in (listing_handlers.cpp).
#pragma once

namespace jorv::platform::storageserver {
class HandlerRegistry;
void RegisterListingVerbs(HandlerRegistry& r);
}  // namespace jorv::platform::storageserver
