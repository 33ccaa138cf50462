// A minimal client of the stand-in for tests: a TLS connection on loopback
// and the sign-on conversation, both built from the api codec (VerbChannel,
// the sign-on verb constructors and the protocol error kinds), so that a
// test sees exactly the errors a real session would report.
//
// Not the agents' session: no pool, no credential gate, no trace lines.
// Thread safety: one test thread per client.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/signon_verbs.h"
#include "api/stream.h"
#include "api/strivel_client.h"
#include "api/verb_io.h"
#include "common/errors/errors.h"
#include "common/sync/context.h"

namespace jorv::platform::storageserver {

struct ClientTls {
  std::string trustPem;        // certificates to trust (PEM, one or more)
  std::string verifyHost = "127.0.0.1";  // IP or DNS name checked; "" checks none
};

class StandinClient {
 public:
  // Dials 127.0.0.1:port and completes a TLS 1.2 handshake that verifies
  // the server against tls.
  static Result<std::unique_ptr<StandinClient>> Connect(uint16_t port, const ClientTls& tls);
  ~StandinClient();
  StandinClient(const StandinClient&) = delete;
  StandinClient& operator=(const StandinClient&) = delete;

  api::VerbChannel& channel() { return channel_; }
  const Context& ctx() const { return ctx_; }
  // DER certificates the server presented, its own first.
  const std::vector<std::string>& peerChain() const { return peerChain_; }
  // The negotiated protocol version ("TLSv1.2").
  const std::string& tlsVersion() const { return tlsVersion_; }

  struct SignOnArgs {
    api::SessionType sessionType = api::JorvAgentSessionType;
    unsigned authMode = api::SimpleAuthentication;
    bool enhanced = false;
    uint32_t parentAffinityID = 0;
  };
  // The sign-on conversation for `client`'s node (or server) name and
  // password; gives the server's TxnGroupLimit. Failures are the protocol
  // error kinds: OutOfSequence, DownlevelServer, SessionError, ProtocolError
  // and the reader's errors.
  Result<uint16_t> SignOn(const std::shared_ptr<const api::StrivelClient>& client, const SignOnArgs& args);
  // VB_PaPing; gives the server session number.
  Result<uint32_t> PaPing(int32_t destPool);
  Error Ping();
  Error SignOff();

  // Sends one verb and reads the answer.
  Result<api::VerbWrapper> Exchange(const api::VerbWrapper& v);

 private:
  explicit StandinClient(std::unique_ptr<api::SslStream> s);
  // Sends v; the answer must be the same verb (pings, sign-off).
  Error echo(const api::VerbWrapper& v);
  // Reads the next verb, which must be `want` with its record.
  Result<api::VerbWrapper> expect(uint32_t want);

  std::unique_ptr<api::SslStream> stream_;
  api::VerbChannel channel_;
  const Context ctx_ = Context::Background();
  std::vector<std::string> peerChain_;
  std::string tlsVersion_;
};

}  // namespace jorv::platform::storageserver
