// Trust by pinning: an outgoing TLS connection that accepts exactly the
// leaf certificates given, whatever any trust pool holds, and one that
// accepts any leaf but records which one the peer presented.
//
// Thread safety: the functions change only the context passed; a context so
// set may serve any number of connections at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace jorv::sec {

// The peer's leaf must equal one of pinned (DER) and, when host is not
// empty, name host (an address or a DNS name, brackets allowed); chain
// building plays no part. The context keeps its own copy.
void PinPeerLeaves(SSL_CTX* ctx, std::vector<std::string> pinned, std::string host);

// Accepts any peer certificate and writes the DER of the leaf into *leaf;
// the context keeps leaf alive. For a first meeting whose proof comes
// later, bound to the connection it was presented on.
void RecordPeerLeaf(SSL_CTX* ctx, std::shared_ptr<std::string> leaf);

}  // namespace jorv::sec
