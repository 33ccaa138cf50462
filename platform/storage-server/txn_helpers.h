// Helpers for verb handlers that run inside transactions.
#pragma once

#include <cstdint>

#include "common/errors/errors.h"
#include "platform/storage-server/handler.h"

namespace jorv::platform::storageserver {

// Ends the session's query transaction the way the server does: sends
// VB_EndTxn with the given abort reason (0: none; an injected abort reason
// of the current fault takes its place) and closes the transaction. Query
// handlers call it after their result verbs. Reasons above 255 do not fit
// the verb and are cut to their low byte, as the protocol defines it.
Error EndQueryTransaction(Conversation& c, uint16_t reason);

}  // namespace jorv::platform::storageserver
