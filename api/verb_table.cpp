// Which record each side decodes for each identifier: the one table the
// decoder dispatches on. A row names the record unpacker of the side that
// receives the verb; nullptr means that side does not accept the verb.
#include <unordered_map>

#include "api/signon_verbs.h"
#include "api/txn_verbs.h"
#include "api/verb.h"

namespace jorv::api {
namespace {

struct DecodeRow {
  uint32_t code;
  RecordUnpacker toClient;  // verbs the client receives
  RecordUnpacker toServer;  // verbs the server side receives
};

constexpr DecodeRow kRows[] = {
    // sign-on
    {VB_Identify, nullptr, &NoRecord},
    {VB_IdentifyResp, &UnpackRecord<IdentifyRespVerb>, nullptr},
    {VB_Negotiate, nullptr, &UnpackRecord<NegotiateVerb>},
    {VB_NegotiateResp, &UnpackRecord<NegotiateRespVerb>, nullptr},
    {VB_Authenticate, nullptr, &UnpackRecord<AuthenticateVerb>},
    {VB_AuthenticateResp, &UnpackRecord<AuthenticateRespVerb>, nullptr},
    {VB_SignOn, nullptr, &UnpackRecord<SignOnVerb>},
    {VB_SignOnEnhanced2, nullptr, &UnpackRecord<SignOnEnhanced2Verb>},
    {VB_SignOnEResp, &UnpackRecord<SignOnERespVerb>, nullptr},
    {VB_SignOnResp, &UnpackRecord<SignOnRespVerb>, nullptr},
    {VB_SignOffEnhanced, &UnpackRecord<SignOffEnhancedVerb>, &UnpackRecord<SignOffEnhancedVerb>},
    {VB_Ping, &UnpackRecord<PingVerb>, &UnpackRecord<PingVerb>},
    {VB_PaPing, nullptr, &UnpackRecord<PaPingVerb>},
    {VB_PaPingResp, &UnpackRecord<PaPingRespVerb>, nullptr},
    {VB_Confirm, &UnpackRecord<ConfirmVerb>, nullptr},
    {VB_ConfirmResp, nullptr, &UnpackRecord<ConfirmRespVerb>},
    // transactions
    {VB_BeginTxn, nullptr, &NoRecord},
    {VB_BeginTxnEnhanced, nullptr, &UnpackRecord<beginTxnEnhancedVerb>},
    {VB_EndTxn, &UnpackRecord<endTxnVerb>, nullptr},
    {VB_EndTxnEnhanced, &UnpackRecord<endTxnEnhancedVerb>, &UnpackRecord<endTxnEnhancedVerb>},
    // streamed bodies
    {VB_ExtData, &UnpackRecord<ExtDataVerb>, &UnpackRecord<ExtDataVerb>},
    {VB_PartialObjDataEnh, &UnpackRecord<PartialObjDataEnhVerb>, nullptr},
};

}  // namespace

RecordUnpacker RecordUnpackerFor(uint32_t code, Receiver as) {
  static const std::unordered_map<uint32_t, const DecodeRow*> index = [] {
    std::unordered_map<uint32_t, const DecodeRow*> m;
    for (const auto& r : kRows) m.emplace(r.code, &r);
    return m;
  }();
  auto it = index.find(code);
  if (it == index.end()) return nullptr;
  return as == Receiver::Client ? it->second->toClient : it->second->toServer;
}

}  // namespace jorv::api
