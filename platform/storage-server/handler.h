// Verb handlers of the stand-in and the registry that dispatches to them.
//
// A connection reads one verb at a time and hands it to the handler
// registered for its identifier (VerbIDType). The handler answers through the
// Conversation, reads further verbs itself when its exchange has more than
// one (a transaction's data verbs, a streamed body), and reads and changes the
// server's state through Conversation::state(). A verb without a handler, or
// one that arrives in the wrong phase, is logged and ends the connection:
// a real server would not stay in step after a verb it does not expect.
//
// Adding a verb handler (file spaces, objects, chunks, administrator
// commands, ...):
//  1. The verb's record and its Receiver::Server decoding row belong to api/
//     (api/verb.h explains); the stand-in never packs or unpacks by hand.
//  2. Write the handler in a file of its family, e.g. fs_verbs.cpp:
//       Error HandleFsQry(Conversation& c, const api::VerbWrapper& v,
//                         const api::PaFsQryVerb& rec);
//     Answer with c.Reply(MakeVerb(...)); consult c.fault() for an injected
//     result or abort code; keep per-session data in c.session() (never in
//     globals: tests run several servers in one process); stage
//     changes of an update transaction with c.session().txn->Stage(...)
//     (transaction.h) so that they apply on commit and vanish on abort, and
//     read or change committed state with c.state().Read/Write (state.h).
//     State a new component needs is added to State (state.h).
//  3. Register it in the family's Register function, e.g.
//       void RegisterFsVerbs(HandlerRegistry& r) {
//         r.Add<api::PaFsQryVerb>(api::VB_PaFsQry, Phase::SignedOn, HandleFsQry);
//       }
//     and call that from DefaultHandlers() (handler.cpp). The record type
//     given to Add lets the registry log the verb's decoded fields.
//  4. Test it end to end over TLS with a client built from api/ (see
//     signon_test.cpp for the helpers).
//
// Thread safety: a registry is filled before the server starts and only read
// afterwards; handlers run on their connection's thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/verb.h"
#include "common/errors/errors.h"
#include "platform/storage-server/exchange_state.h"
#include "platform/storage-server/faults.h"
#include "platform/storage-server/field_json.h"

namespace jorv::platform::storageserver {

class StateStore;
class Transaction;

// Any: the one port of every session type (ServerOptions::onePort), until
// a negotiation names the session's type.
enum class Endpoint { Node, Admin, Any };
const char* EndpointName(Endpoint e);  // "node", "admin", "any"

// What one connection knows about its session. Owned by the connection and
// used only on its thread.
struct SessionState {
  uint64_t connection = 0;  // the stand-in's number for the connection
  Endpoint endpoint = Endpoint::Node;
  std::chrono::system_clock::time_point connected;

  // Negotiation and authentication.
  bool identified = false;
  bool negotiated = false;
  std::string account;   // identifier named in VB_Negotiate
  uint8_t accountKind = 0;  // AccountKind of that identifier, as an integer
  uint8_t idType = 0;
  uint8_t sessionType = 0;
  uint32_t method = 0;      // authentication method bit requested
  bool authenticated = false;

  // Sign-on.
  bool signOnPending = false;  // VB_SignOn read, waiting for VB_SignOnEnhanced2
  bool signedOn = false;
  bool enhanced = false;       // the client's map has enhancedSignOn
  std::string signOnID;
  uint8_t protocolVersion = 0;
  std::array<uint8_t, 16> capabilities{};  // the client's FuncMap
  uint32_t srvSessNum = 0;     // given at sign-on
  uint32_t parentAffinityID = 0;
  int32_t destPool = 0;        // from VB_PaPing
  bool pinged = false;

  // The open transaction, or none.
  std::unique_ptr<Transaction> txn;

  // Exchanges that span several verbs (exchange_state.h).
  std::unique_ptr<ContainerUpload> upload;  // none: no upload open
  std::optional<DataStream> stream;         // none: no insert since the last stream ended
};

// How whole retrievals are sent (StandinServer::SetRetrievalShape).
struct RetrievalShape {
  size_t confirmEvery = 0;  // a VB_Confirm after that many data verbs; 0: never
  size_t pieceSize = 0;     // bytes of data a verb; 0: as many as a verb holds
};

// When a handler may run.
enum class Phase {
  Any,       // before or after sign-on (identification, negotiation, ping)
  SignedOn,  // only after a completed sign-on
};

class Conversation {
 public:
  virtual ~Conversation() = default;
  virtual SessionState& session() = 0;
  virtual StateStore& state() = 0;
  // The fault that fired for the verb being handled, or none.
  virtual const std::optional<Fault>& fault() const = 0;
  // Sends one verb, applying the transport faults of fault(). An error means
  // the connection is gone; the handler returns it.
  virtual Error Reply(const api::VerbWrapper& v) = 0;
  // Reads the next verb (logged like every received verb). Its fault, if
  // any, becomes fault(); a delay is waited out and a drop ends the
  // connection (an error) before the verb is returned.
  virtual Result<api::VerbWrapper> ReadVerb() = 0;
  // Reads the n bytes of a streamed body that follow a VB_ExtData or
  // VB_PartialObjDataEnh verb just read.
  virtual Result<api::Bytes> ReadData(size_t n) = 0;
  // The same, appended to out.
  virtual Error ReadDataInto(size_t n, api::Bytes& out) = 0;
  // Ends the connection once the handler returns.
  virtual void Close() = 0;
  // Counts a completed sign-on (for the control interface's counters).
  virtual void CountSignOn() = 0;
  // The next server session number.
  virtual uint32_t NextSessionNumber() = 0;
  // A container upload whose bytes count in the server's tally.
  virtual std::unique_ptr<ContainerUpload> NewUpload() = 0;
  virtual RetrievalShape retrievalShape() const = 0;
};

// Builds a verb and sends it: the handlers' usual answer.
inline Error ReplyVerb(Conversation& c, uint32_t code, api::Record rec, api::Bytes payload = {}) {
  auto v = api::MakeVerb(code, std::move(rec), std::move(payload));
  if (!v) return v.error();
  return c.Reply(*v);
}

// The server's clock in whole seconds since the Unix epoch (insertion and
// refresh dates).
inline int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using AnyHandler = std::function<Error(Conversation&, const api::VerbWrapper&)>;

class HandlerRegistry {
 public:
  struct Entry {
    uint32_t verb = 0;
    Phase phase = Phase::SignedOn;
    AnyHandler handle;
    // The record's fields as a JSON object text, for the verb log.
    std::function<std::string(const api::VerbWrapper&)> fieldsJson;
  };

  // Registers the handler of a verb whose record is T. The handler is called
  // with the decoded record; a verb that arrives without it (a short body) is
  // a protocol violation that ends the connection. With secretPayload the
  // log shows the record's references but never the bytes they point at.
  template <api::WireRecord T>
  void Add(uint32_t verb, Phase phase,
           std::function<Error(Conversation&, const api::VerbWrapper&, const T&)> fn,
           bool secretPayload = false) {
    Entry e;
    e.verb = verb;
    e.phase = phase;
    e.handle = [fn = std::move(fn), verb](Conversation& c, const api::VerbWrapper& v) -> Error {
      const T* rec = v.As<T>();
      if (!rec || v.ShortRecord)
        return errors::Errorf("{} arrived without its record", api::VerbName(verb));
      return fn(c, v, *rec);
    };
    e.fieldsJson = [secretPayload](const api::VerbWrapper& v) -> std::string {
      const T* rec = v.As<T>();
      if (!rec) return "{}";
      return FieldsJson(*rec, secretPayload ? api::ByteView{} : api::ByteView(v.Payload));
    };
    entries_[verb] = std::move(e);
  }
  // Registers the handler of a verb that has no record (the bare header).
  void AddBare(uint32_t verb, Phase phase, AnyHandler fn);

  const Entry* Find(uint32_t verb) const;

 private:
  std::map<uint32_t, Entry> entries_;
};

// The registry with every verb family the stand-in serves.
HandlerRegistry DefaultHandlers();

// Families (each in its own file).
void RegisterSignOnVerbs(HandlerRegistry& r);
void RegisterTxnVerbs(HandlerRegistry& r);
void RegisterDataVerbs(HandlerRegistry& r);  // objects, file spaces, chunks, containers

}  // namespace jorv::platform::storageserver
