#include "mount-agent/jorv/base/options_json.h"

#include <nlohmann/json.hpp>

namespace jorv::mountagent::jorv {

namespace {
// Calls f(name, field) for every field, in field order.
template <class Options, class F>
void EachField(Options& o, F&& f) {
  f("OptMbFlush", o.OptMbFlush);
  f("ChunkRefreshDelay", o.ChunkRefreshDelay);
  f("OptSkipDBBusyCheck", o.OptSkipDBBusyCheck);
  f("OptMinDedupTier", o.OptMinDedupTier);
  f("ReportSessCallerLoc", o.ReportSessCallerLoc);
  f("OptCloneCntrWriterCount", o.OptCloneCntrWriterCount);
  f("EventLoggingEnabled", o.EventLoggingEnabled);
  f("EventRecordWriterCount", o.EventRecordWriterCount);
  f("ContainerUploaderCount", o.ContainerUploaderCount);
  f("DataPageSize", o.DataPageSize);
  f("BasePageSize", o.BasePageSize);
  f("ClonePageSize", o.ClonePageSize);
  f("ChunkTxnRefreshDelay", o.ChunkTxnRefreshDelay);
  f("SnapPageDumpInProgress", o.SnapPageDumpInProgress);
  f("ValidateChunkDigest", o.ValidateChunkDigest);
  f("UploadRetryInterval", o.UploadRetryInterval);
}
}  // namespace

void to_json(Json& j, const JorvOptions& o) {
  j = Json::object();
  EachField(o, [&j](const char* name, const auto& field) { j[name] = field.load(); });
}

void from_json(const Json& j, JorvOptions& o) {
  EachField(o, [&j](const char* name, auto& field) {
    auto it = j.find(name);
    if (it == j.end()) return;
    field.store(it->template get<typename std::decay_t<decltype(field)>::value_type>());
  });
}

void to_json(Json& j, const AtomicBoolean& b) { j = b.IsSet(); }

}  // namespace jorv::mountagent::jorv
