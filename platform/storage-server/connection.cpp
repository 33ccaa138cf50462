// One connection of the stand-in: TLS handshake, then verbs read, logged,
// dispatched to their handlers and answered, until either side ends it.
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "api/admin_command.h"
#include "api/chunk_verbs.h"
#include "api/proto_errors.h"
#include "api/signon_verbs.h"
#include "api/stream.h"
#include "api/verb_io.h"
#include "api/verb.h"
#include "common/logs/logs.h"
#include "platform/storage-server/field_json.h"
#include "platform/storage-server/server_core.h"
#include "platform/storage-server/transaction.h"

namespace jorv::platform::storageserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The connection's TLS stream as the codec's byte stream, so that verbs are
// read and written by the same VerbChannel the clients use.
class TlsByteStream final : public api::ByteStream {
 public:
  // Both references are borrowed, so the socket and the TLS stream must outlive this adapter.
  TlsByteStream(asio::ssl::stream<tcp::socket&>& s, tcp::socket& sock) : s_(s), sock_(sock) {}

  // May return fewer than n bytes, and reports the bytes that did arrive even when an error comes
  // with them.
  api::IoResult ReadSome(uint8_t* buf, size_t n) override {
    boost::system::error_code ec;
    size_t got = s_.read_some(asio::buffer(buf, n), ec);
    if (!ec) return {got, {}};
    return {got, toError("read", ec)};
  }
  // asio::write repeats the TLS write until all n bytes are out or an error stops it, so a count
  // below n comes with an error.
  api::IoResult WriteAll(const uint8_t* buf, size_t n) override {
    boost::system::error_code ec;
    size_t put = asio::write(s_, asio::buffer(buf, n), ec);
    if (!ec) return {put, {}};
    return {put, toError("write", ec)};
  }
  // Shuts down both directions but leaves the descriptor open for the socket's owner to close. A
  // read blocked on the socket wakes up.
  Error Close() override {
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    return {};
  }

 private:
  static Error toError(const char* op, const boost::system::error_code& ec) {
    // A peer that leaves without close_notify (stream_truncated) counts as an ordinary end of
    // stream, just like one that closes properly.
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return Error::Make<api::EndOfStream>();
    // System errors keep their number so that callers can test for it. Others, such as those from
    // the TLS library, keep only their text.
    if (ec.category() == boost::system::system_category()) return Error::Make<api::SysError>(op, ec.value());
    return errors::Errorf("{}: {}", op, ec.message());
  }

  asio::ssl::stream<tcp::socket&>& s_;
  tcp::socket& sock_;
};

// Serve drives the connection from handshake to clean-up, and handlers see the same object as
// their Conversation, through which they reply, read further verbs and ask for the close.
class Connection final : public Conversation {
 public:
  // Each of stream_, bytes_ and channel_ is built on the member before it, so their declaration
  // order below must stay as it is.
  Connection(ServerCore& core, Endpoint ep, tcp::socket& sock)
      : core_(core), sock_(sock), stream_(sock, *core.tls), bytes_(stream_, sock), channel_(&bytes_, api::Receiver::Server) {
    sess_.connection = core.nextConnection++;
    sess_.endpoint = ep;
    sess_.connected = std::chrono::system_clock::now();
  }

  void Serve() {
    // Counted and published before the handshake, so a connection whose handshake fails is counted
    // and listed for a while too.
    core_.connections++;
    publish();
    // A handler that throws ends its connection, not the stand-in.
    try {
      if (handshake()) loop();
    } catch (const std::exception& e) {
      logs::LogWarning("stand-in: verb handler failed, ending the connection",
                       {logs::Uint("connection", sess_.connection), logs::String("cause", e.what())});
    }
    if (sess_.txn) sess_.txn->Abort();  // a connection that ends mid-transaction commits nothing
    // Freed before the connection leaves the list, so that a test that saw
    // it go also sees what it held released.
    sess_.upload.reset();
    sess_.stream.reset();
    // Last step, matching the publish() at the start of Serve. It runs after a failed handshake or
    // a caught exception as well.
    core_.DropSession(sess_.connection);
  }

  // ---- Conversation ----
  SessionState& session() override { return sess_; }
  StateStore& state() override { return core_.store; }
  const std::optional<Fault>& fault() const override { return fault_; }
  // Only raises a flag. The loop tests it after the current handler has returned, so a handler can
  // still reply after calling this.
  void Close() override { close_ = true; }
  void CountSignOn() override { core_.signOns++; }
  uint32_t NextSessionNumber() override { return core_.nextSessNum++; }
  std::unique_ptr<ContainerUpload> NewUpload() override {
    return std::make_unique<ContainerUpload>(core_.uploadBytesHeld);
  }
  RetrievalShape retrievalShape() const override { return core_.retrievalShape(); }

  // Sends v, bent by the current fault if this is the first answer since the last verb read. An
  // error returned after a deliberate drop is meant to be passed up by the handler, which ends the
  // loop.
  Error Reply(const api::VerbWrapper& v) override {
    std::optional<Fault> f;
    if (!replied_) f = fault_;  // transport faults shape the first answer only
    replied_ = true;
    // The drop takes the place of the answer: what the handler did before replying has run, but
    // the client gets no byte of the reply.
    if (f && f->dropAfterCommit) return dropNow("after commit");
    if (!f || (f->garbage.empty() && !f->oversizeLength && !f->shortBody))
      return channel_.writeVerb(ctx_, v);
    if (!f->garbage.empty()) {
      // The garbage goes out raw ahead of the verb, so the client's codec meets it where a verb
      // header should be.
      if (auto e = write(api::ByteView(reinterpret_cast<const uint8_t*>(f->garbage.data()), f->garbage.size())))
        return e;
    }
    if (!f->oversizeLength && !f->shortBody) return channel_.writeVerb(ctx_, v);
    // The verb is encoded into a buffer first, because the two remaining faults alter or cut its
    // encoded bytes.
    v.ToSlice(arena_);
    if (f->oversizeLength) {
      // An extended header carries its length in bytes 8 to 11, most significant first: 0x01020304
      // is written as 01, 02, 03, 04.
      if (v.BaseVerbHeader.VerbIdent == api::ExtendedIdent) {
        uint32_t n = *f->oversizeLength;
        arena_[8] = uint8_t(n >> 24), arena_[9] = uint8_t(n >> 16), arena_[10] = uint8_t(n >> 8), arena_[11] = uint8_t(n);
      } else {
        // A short header has only two length bytes, so the value is capped: 70000 becomes 65535,
        // written as FF FF.
        uint32_t n = std::min<uint32_t>(*f->oversizeLength, 0xFFFF);
        arena_[0] = uint8_t(n >> 8), arena_[1] = uint8_t(n);
      }
      // The whole verb goes out under the false length, then the connection drops, so a client
      // waiting for the remaining bytes sees the stream end instead of hanging.
      if (auto e = write(arena_)) return e;
      return dropNow("oversized length");
    }
    // Capped at the encoded size: for a 40-byte verb, a limit of 10 sends 10 bytes and a limit of
    // 100 sends all 40.
    size_t n = std::min(*f->shortBody, arena_.size());
    if (auto e = write(api::ByteView(arena_.data(), n))) return e;
    return dropNow("short body");
  }

  // Reads one verb, picks the fault that applies to it and logs it. The loop calls it for each
  // request, and a handler can call it for verbs that follow within an exchange.
  Result<api::VerbWrapper> ReadVerb() override {
    auto v = channel_.readVerb(ctx_);
    // Each verb read starts a new exchange, so the next Reply is again a first answer that a fault
    // may shape.
    replied_ = false;
    if (!v) {
      // Clears the previous verb's fault, which would otherwise shape a reply sent after this
      // failed read.
      fault_.reset();
      // An unsupported verb still reaches the log, with the size of its raw data in place of
      // decoded fields.
      if (auto* u = v.error().As<api::UnsupportedVerb>()) logVerb(u->Identifier, nullptr, u->rawData.size(), sess_.account);
      return v.error();
    }
    uint32_t id = v->VerbIDType();
    std::string account = accountFor(*v);
    std::optional<uint32_t> container;
    // The container stays empty for other verbs, so only an upload verb offers one for the fault
    // to be matched on.
    if (const auto* u = v->As<api::PaUploadContainerVerb>()) container = u->CntrID;
    std::string command;
    if (const auto* a = v->As<api::admCmdVerb>())
      if (auto text = a->command.GetBytes(v->Payload)) command.assign(text->begin(), text->end());
    fault_ = core_.faults.Take(id, account, container, command);
    // Logged before a delay or drop takes effect, so a verb lost to a fault still appears in the
    // log.
    logVerb(id, &*v, v->VerbSize(), account);
    // Delay and drop act on receipt, before the handler: a dropped commit is
    // never applied, as when a server fails before it acts.
    if (fault_ && fault_->delay.count() > 0 && !core_.SleepFor(fault_->delay))
      return errors::New("stand-in stopping");
    // Tested after the delay, so a fault with both set waits first and then drops.
    if (fault_ && fault_->drop) return dropNow("fault");
    return v;
  }

  Result<api::Bytes> ReadData(size_t n) override {
    api::Bytes out;
    out.reserve(n);
    if (Error err = ReadDataInto(n, out)) return err;
    return out;
  }
  // Appends to out without clearing it. On an error, the bytes that arrived before it stay in out,
  // whereas ReadData discards them.
  Error ReadDataInto(size_t n, api::Bytes& out) override {
    auto [got, err] = channel_.readData(ctx_, static_cast<int64_t>(n), [&](api::ByteView b) -> Error {
      out.insert(out.end(), b.begin(), b.end());
      return {};
    });
    (void)got;
    return err;
  }

 private:
  bool handshake() {
    // The deadline is enforced by shutting the socket down from a watchdog,
    // since a blocking handshake has no time-out of its own.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::jthread watchdog([&](std::stop_token) {
      std::unique_lock l(m);
      // The predicate is checked before waiting, so a handshake that finishes before this thread
      // gets here is not missed. The result is false only when the time ran out with done still
      // unset.
      if (!cv.wait_for(l, core_.opts.handshakeTimeout, [&] { return done; }))
        ::shutdown(sock_.native_handle(), SHUT_RDWR);
    });
    boost::system::error_code ec;
    stream_.handshake(asio::ssl::stream_base::server, ec);
    {
      // Set under the mutex, so the change cannot fall between the watchdog's test of done and its
      // wait, where the notification would be lost.
      std::lock_guard g(m);
      done = true;
    }
    cv.notify_all();
    // Past this point the watchdog can no longer shut the socket down, nor touch the locals it
    // captured by reference.
    watchdog.join();
    if (ec) {
      logs::LogInfo("stand-in: TLS handshake failed",
                    {logs::Uint("connection", sess_.connection), logs::String("cause", ec.message())});
      return false;
    }
    return true;
  }

  // Serves verbs one at a time: read, find the handler, check the phase, run it, publish the new
  // state. Any failure leaves the loop, and Serve then cleans up.
  void loop() {
    while (!close_ && !core_.stopping()) {
      auto v = ReadVerb();
      if (!v) {
        if (!v.error().Is<api::UnsupportedVerb>()) break;  // the peer left, or the stream broke
        logs::LogWarning("stand-in: unsupported verb, ending the connection",
                         {logs::Uint("connection", sess_.connection), logs::Err(v.error())});
        break;
      }
      uint32_t id = v->VerbIDType();
      const HandlerRegistry::Entry* h = core_.handlers.Find(id);
      if (!h) {
        logs::LogWarning("stand-in: no handler for verb, ending the connection",
                         {logs::Uint("connection", sess_.connection), logs::String("verb", api::VerbName(id))});
        break;
      }
      // Refused without an answer: the client just sees the connection end.
      if (h->phase == Phase::SignedOn && !sess_.signedOn) {
        logs::LogWarning("stand-in: verb before sign-on, ending the connection",
                         {logs::Uint("connection", sess_.connection), logs::String("verb", api::VerbName(id))});
        break;
      }
      if (auto e = h->handle(*this, *v)) {
        // A drop made by a fault is intended, so it is not logged as a warning.
        if (!dropped_)
          logs::LogWarning("stand-in: verb handler ended the connection",
                           {logs::Uint("connection", sess_.connection), logs::String("verb", api::VerbName(id)),
                            logs::Err(e)});
        break;
      }
      // Refreshes the listed snapshot after each handled verb. Changes made inside a handler show
      // up only once it has returned.
      publish();
    }
    // An orderly end sends close_notify, without waiting for the peer's.
    if (close_ && !dropped_) SSL_shutdown(stream_.native_handle());
  }

  Error write(api::ByteView b) { return bytes_.WriteAll(b.data(), b.size()).err; }

  // Ends the connection at once, without a TLS close_notify, as a crash or
  // a network failure would.
  Error dropNow(const char* why) {
    // Keeps the loop from logging a warning and from sending close_notify on the way out.
    dropped_ = true;
    close_ = true;
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    // Always an error, so that callers can return it directly and unwind to the loop.
    return errors::Errorf("connection dropped ({})", why);
  }

  // The account a fault may be aimed at: the negotiated one, or for the
  // negotiation itself the identifier it names.
  std::string accountFor(const api::VerbWrapper& v) const {
    if (!sess_.account.empty()) return sess_.account;
    if (auto* n = v.As<api::NegotiateVerb>()) {
      auto id = n->ID.toString(v.Payload);
      // If the identifier cannot be read, the account stays empty.
      if (id) return *id;
    }
    return sess_.account;
  }

  // v is null for an unsupported verb, and only then is size used as the payload length.
  void logVerb(uint32_t id, const api::VerbWrapper* v, size_t size, const std::string& account) {
    VerbLogEntry e;
    e.connection = sess_.connection;
    e.srvSessNum = sess_.srvSessNum;
    e.endpoint = EndpointName(sess_.endpoint);
    e.account = account;
    e.verb = id;
    e.name = api::VerbName(id);
    if (v) {
      e.payloadLen = v->Payload.size();
      const HandlerRegistry::Entry* h = core_.handlers.Find(id);
      if (h && h->fieldsJson) {
        e.fieldsJson = h->fieldsJson(*v);
      } else {
        // A verb no handler serves still shows its record, in the codec's
        // default textual form.
        e.fieldsJson = "{\"record\":";
        AppendJsonString(e.fieldsJson, v->Residual.Text());
        e.fieldsJson += '}';
      }
    } else {
      e.fieldsJson = "{}";
      e.payloadLen = size;
    }
    core_.log.Append(std::move(e));
  }

  // Copies the session state into a snapshot for the core's list, along with the socket's native
  // handle.
  void publish() {
    SessionSnapshot s;
    s.connection = sess_.connection;
    s.endpoint = EndpointName(sess_.endpoint);
    s.account = sess_.account;
    s.signOnID = sess_.signOnID;
    s.sessionType = sess_.sessionType;
    s.authMethod = sess_.method;
    s.signedOn = sess_.signedOn;
    s.enhanced = sess_.enhanced;
    s.srvSessNum = sess_.srvSessNum;
    s.parentAffinityID = sess_.parentAffinityID;
    s.destPool = sess_.destPool;
    s.inTransaction = sess_.txn != nullptr;
    // Starts zeroed, so positions the client's capabilities do not fill read as unset. They must
    // not be longer than the map.
    CapabilityMap m{};
    std::copy(sess_.capabilities.begin(), sess_.capabilities.end(), m.begin());
    s.clientCapabilities = CapabilityBits(m);
    core_.PutSession(s, sock_.native_handle());
  }

  ServerCore& core_;
  tcp::socket& sock_;
  asio::ssl::stream<tcp::socket&> stream_;
  TlsByteStream bytes_;
  api::VerbChannel channel_;
  const jorv::Context ctx_ = jorv::Context::Background();
  SessionState sess_;
  // The fault chosen for the verb read last, empty if there is none.
  std::optional<Fault> fault_;
  bool replied_ = false;
  bool close_ = false;
  bool dropped_ = false;
  api::Bytes arena_;
};

}  // namespace

const char* EndpointName(Endpoint e) {
  switch (e) {
    case Endpoint::Admin: return "admin";
    case Endpoint::Any: return "any";
    // Leaves the switch for the shared return, which also gives a value outside the enumeration a
    // name.
    case Endpoint::Node: break;
  }
  return "node";
}

// Blocks until the connection has ended. The core and the socket are borrowed, and the caller
// still has to close the socket.
void ServeConnection(ServerCore& core, Endpoint endpoint, tcp::socket& sock) {
  Connection c(core, endpoint, sock);
  c.Serve();
}

}  // namespace jorv::platform::storageserver
