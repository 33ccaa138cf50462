// The server side of the sign-on conversation: identification, negotiation,
// authentication, sign-on (plain and enhanced), the pings and sign-off.
//
// Order on one connection: VB_Identify -> VB_IdentifyResp; VB_Negotiate ->
// VB_NegotiateResp; with simple authentication VB_Authenticate ->
// VB_AuthenticateResp; VB_SignOn (and, when its map has enhancedSignOn,
// VB_SignOnEnhanced2 -> VB_SignOnEResp) -> VB_SignOnResp. A verb out of that
// order ends the connection: a client that skips a step must never reach a
// signed-on session.
#include "api/signon_verbs.h"

#include "common/logs/logs.h"
#include "platform/storage-server/accounts.h"
#include "platform/storage-server/handler.h"
#include "platform/storage-server/state.h"

namespace jorv::platform::storageserver {
namespace {

using api::VerbWrapper;

// What a session type signs on as: identifier type, account kind, endpoint
// and protocol version.
struct SessionKind {
  uint8_t idType;
  AccountKind kind;
  Endpoint endpoint;
  uint8_t protocolVersion;
};

std::optional<SessionKind> KindOf(uint8_t sessionType) {
  switch (sessionType) {
    case api::NodeGenSessionType:
    case api::JorvAgentSessionType:
      return SessionKind{api::nodeIDType, AccountKind::Node, Endpoint::Node, api::nodeProtocolVersion};
    case api::AdminGenSessionType:
      return SessionKind{api::adminIDType, AccountKind::Admin, Endpoint::Admin, api::adminProtocolVersion};
    case api::ObjectAgentSessionType:
      return SessionKind{api::serverToServerIDType, AccountKind::Server, Endpoint::Admin,
                         api::replProtocolVersion};
    default:
      return std::nullopt;
  }
}

// The first method bit requested (bit n numbered from the most significant
// bit of the first byte), or 0 when none.
uint32_t RequestedMethod(const std::array<uint8_t, 4>& methods) {
  for (int n = 0; n < 32; ++n)
    if (api::BitSet(methods, n)) return static_cast<uint32_t>(n);
  return 0;
}

std::array<uint8_t, 4> MethodBits(uint32_t method) {
  std::array<uint8_t, 4> m{};
  if (method > 0 && method < 32) api::SetBit(m, static_cast<int>(method));
  return m;
}

// The answer's code: the injected one when a fault gives it, else ours.
template <class T>
T Answer(const Conversation& c, T ours) {
  if (c.fault() && c.fault()->result) return static_cast<T>(*c.fault()->result);
  return ours;
}

Error SendBuilt(Conversation& c, Result<VerbWrapper> v) {
  if (!v) return v.error();
  return c.Reply(*v);
}

// Logs why a negotiation or authentication was refused (the client only
// learns the result code) and gives the code.
uint16_t Refuse(Conversation& c, std::string_view why, uint16_t code = kAuthFailure) {
  logs::LogWarning("stand-in: sign-on refused",
                   {logs::Uint("connection", c.session().connection), logs::String("reason", std::string(why)),
                    logs::String("account", c.session().account)});
  return code;
}

Error HandleIdentify(Conversation& c, const VerbWrapper&) {
  auto settings = c.state().Read([](const State& s) { return s.server; });
  api::VarPart var;
  api::IdentifyRespVerb r;
  r.Version = 1;
  r.ServerDataTime = api::NfDate::FromTime(std::chrono::system_clock::now(), false);
  r.ServerName = var.Add(settings.serverName);
  r.ServerType = var.Add(settings.serverType);
  r.ServerVer = settings.version;
  r.ServerRel = settings.release;
  r.ServerLev = settings.level;
  r.ServerSubLev = settings.subLevel;
  std::copy(settings.capabilities.begin(), settings.capabilities.end(), r.FuncMap.begin());
  if (var.err()) return var.err();
  c.session().identified = true;
  return SendBuilt(c, api::MakeVerb(api::VB_IdentifyResp, r, var.Take()));
}

Error HandleNegotiate(Conversation& c, const VerbWrapper& v, const api::NegotiateVerb& rec) {
  SessionState& s = c.session();
  if (!s.identified) return errors::New("VB_Negotiate before VB_Identify");
  if (s.negotiated || s.signedOn) return errors::New("VB_Negotiate on a negotiated session");
  auto id = rec.ID.toString(v.Payload);
  if (!id) return id.error();
  s.account = *id;
  s.idType = rec.IDType;
  s.sessionType = rec.SessType;
  s.method = RequestedMethod(rec.SupportedMethods);

  uint16_t ours = 0;  // 0: go on and authenticate; 1: authenticated here
  auto kind = KindOf(rec.SessType);
  // On the one port of every session type the session is served as on the
  // endpoint of its type.
  if (kind && s.endpoint == Endpoint::Any) s.endpoint = kind->endpoint;
  if (!kind) {
    ours = Refuse(c, "unknown session type");
  } else if (kind->idType != rec.IDType) {
    ours = Refuse(c, "identifier type does not match the session type");
  } else if (s.endpoint != Endpoint::Any && kind->endpoint != s.endpoint) {
    ours = Refuse(c, "session type not served on this endpoint");
  } else if (s.method == api::SimpleAuthentication) {
    s.accountKind = static_cast<uint8_t>(kind->kind);
  } else if (s.method == api::ExternalAuthentication) {
    // External authentication vouches for a partner server by name alone.
    if (rec.SessType != api::ObjectAgentSessionType) {
      ours = Refuse(c, "external authentication outside a server-to-server session");
    } else {
      s.accountKind = static_cast<uint8_t>(kind->kind);
      ours = c.state().Read([&](const State& st) -> uint16_t {
        const Account* a = st.accounts.Find(AccountKind::Server, *id);
        if (!a) return kAuthFailure;
        return a->locked ? kAuthIDLocked : kAuthSuccess;
      });
      if (ours != kAuthSuccess) Refuse(c, "unknown or locked server", ours);
    }
  } else {
    ours = Refuse(c, "unsupported authentication method");
  }
  uint16_t answer = Answer(c, ours);
  bool ok = (ours == 0 || ours == kAuthSuccess) && (answer == 0 || answer == kAuthSuccess);
  s.negotiated = ok;
  s.authenticated = ok && s.method == api::ExternalAuthentication;

  api::NegotiateRespVerb r;
  r.Version = 1;
  r.DataOffset = static_cast<uint16_t>(api::negotiateRespVerbSize);
  r.ResultCode = answer;
  r.MethodToUse = MethodBits(ok ? s.method : 0);
  return SendBuilt(c, api::MakeVerb(api::VB_NegotiateResp, r));
}

Error HandleAuthenticate(Conversation& c, const VerbWrapper& v, const api::AuthenticateVerb& rec) {
  SessionState& s = c.session();
  if (!s.negotiated || s.method != api::SimpleAuthentication || s.authenticated)
    return errors::New("VB_Authenticate outside a simple-authentication negotiation");
  auto pwd = rec.Password.GetBytes(v.Payload);
  if (!pwd) return pwd.error();
  std::string password(reinterpret_cast<const char*>(pwd->data()), pwd->size());
  auto kind = static_cast<AccountKind>(s.accountKind);
  uint16_t ours = c.state().Read([&](const State& st) { return st.accounts.Authenticate(kind, s.account, password); });
  if (ours != kAuthSuccess) Refuse(c, "authentication failed", ours);
  uint16_t answer = Answer(c, ours);
  s.authenticated = ours == kAuthSuccess && answer == kAuthSuccess;

  api::AuthenticateRespVerb r;
  r.Version = 1;
  r.DataOffset = static_cast<uint16_t>(api::authenticateRespVerbSize);
  r.ResultCode = answer;
  r.LastAccessTime = api::NfDate::FromTime(std::chrono::system_clock::now(), false);
  r.DaysTilExpire = 0;
  return SendBuilt(c, api::MakeVerb(api::VB_AuthenticateResp, r));
}

// Gives the session its number, counts the sign-on and answers VB_SignOnResp.
Error CompleteSignOn(Conversation& c) {
  SessionState& s = c.session();
  s.signOnPending = false;
  s.signedOn = true;
  s.srvSessNum = c.NextSessionNumber();
  c.CountSignOn();
  auto settings = c.state().Write([&](State& st) {
    if (Account* a = st.accounts.Find(static_cast<AccountKind>(s.accountKind), s.account)) ++a->signOns;
    return st.server;
  });
  api::VarPart var;
  api::SignOnRespVerb r;
  r.Platform = var.Add(settings.serverType);
  r.ResultCode = static_cast<uint8_t>(Answer<int64_t>(c, 0));
  r.TxnGroupLimit = settings.txnGroupLimit;
  if (var.err()) return var.err();
  logs::LogInfo("stand-in: signed on", {logs::Uint("connection", s.connection), logs::String("account", s.account),
                                        logs::Uint("sessionType", s.sessionType), logs::Uint("srvSessNum", s.srvSessNum)});
  return SendBuilt(c, api::MakeVerb(api::VB_SignOnResp, r, var.Take()));
}

Error HandleSignOn(Conversation& c, const VerbWrapper& v, const api::SignOnVerb& rec) {
  SessionState& s = c.session();
  if (!s.authenticated || s.signedOn || s.signOnPending)
    return errors::New("VB_SignOn without a completed authentication");
  auto kind = KindOf(s.sessionType);
  if (rec.SessType != s.sessionType || rec.IDType != s.idType)
    return errors::New("VB_SignOn names another session or identifier type than the negotiation");
  if (!kind || rec.Version != kind->protocolVersion)
    return errors::Errorf("VB_SignOn with protocol version {}", rec.Version);
  auto id = rec.ID.toString(v.Payload);
  if (!id) return id.error();
  // Simple authentication of a server-to-server session negotiates with the
  // node name and signs on with the server's name; every other sign-on must
  // name the identity that authenticated.
  bool renamed = s.sessionType == api::ObjectAgentSessionType && s.method == api::SimpleAuthentication;
  if (!renamed && *id != s.account) return errors::New("VB_SignOn names another identity than the negotiation");
  s.signOnID = *id;
  s.protocolVersion = rec.Version;
  s.capabilities = rec.FuncMap;
  s.enhanced = api::BitSet(rec.FuncMap, api::enhancedSignOn);
  if (s.enhanced) {
    s.signOnPending = true;  // answered after VB_SignOnEnhanced2
    return {};
  }
  return CompleteSignOn(c);
}

Error HandleSignOnEnhanced2(Conversation& c, const VerbWrapper&, const api::SignOnEnhanced2Verb& rec) {
  SessionState& s = c.session();
  if (!s.signOnPending) return errors::New("VB_SignOnEnhanced2 without an enhanced VB_SignOn");
  s.parentAffinityID = rec.ParentAffinityID;
  api::SignOnERespVerb r;
  r.ResultCode = 0;
  r.Version = 1;
  r.DataOffset = api::SignOnERespVerbSize;
  r.ParentAffinityID = rec.ParentAffinityID;
  if (auto e = SendBuilt(c, api::MakeVerb(api::VB_SignOnEResp, r))) return e;
  return CompleteSignOn(c);
}

Error HandlePaPing(Conversation& c, const VerbWrapper&, const api::PaPingVerb& rec) {
  SessionState& s = c.session();
  s.destPool = rec.JorvDestPool;
  s.pinged = true;
  api::PaPingRespVerb r;
  r.SessNum = s.srvSessNum;
  return SendBuilt(c, api::MakeVerb(api::VB_PaPingResp, r));
}

Error HandlePing(Conversation& c, const VerbWrapper&, const api::PingVerb&) {
  return c.Reply(api::NewPingVerb());
}

Error HandleSignOff(Conversation& c, const VerbWrapper&, const api::SignOffEnhancedVerb& rec) {
  SessionState& s = c.session();
  s.signedOn = false;
  c.Close();
  return SendBuilt(c, api::MakeVerb(api::VB_SignOffEnhanced, rec));
}

}  // namespace

void RegisterSignOnVerbs(HandlerRegistry& r) {
  r.AddBare(api::VB_Identify, Phase::Any, HandleIdentify);
  r.Add<api::NegotiateVerb>(api::VB_Negotiate, Phase::Any, HandleNegotiate);
  r.Add<api::AuthenticateVerb>(api::VB_Authenticate, Phase::Any, HandleAuthenticate, /*secretPayload=*/true);
  r.Add<api::SignOnVerb>(api::VB_SignOn, Phase::Any, HandleSignOn);
  r.Add<api::SignOnEnhanced2Verb>(api::VB_SignOnEnhanced2, Phase::Any, HandleSignOnEnhanced2);
  r.Add<api::PaPingVerb>(api::VB_PaPing, Phase::SignedOn, HandlePaPing);
  r.Add<api::PingVerb>(api::VB_Ping, Phase::Any, HandlePing);
  r.Add<api::SignOffEnhancedVerb>(api::VB_SignOffEnhanced, Phase::Any, HandleSignOff);
}

}  // namespace jorv::platform::storageserver
