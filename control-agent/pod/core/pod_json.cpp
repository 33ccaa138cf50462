/*
 * Turns the pod's System and KuvoSystem records into JSON and back. The to_json functions are the
 * ones nlohmann finds by overload lookup, so assigning a record to a Json value is enough to run
 * them. ordered_json keeps the keys in the order listed here, which the tests compare. In the
 * other direction each FromJSON passes its fields to a JsonIn reader and returns the outcome of
 * the whole read from done().
 */
#include <nlohmann/json.hpp>

#include "control-agent/pod/core/pod.h"
#include "control-agent/util/json_in.h"

namespace jorv::controlagent::pod {

using Json = nlohmann::ordered_json;

// Only the fields listed here get a key; settings such as DBPort and IDIncStep stay out of the
// JSON.
void to_json(Json& j, const System& s) {
  j = {{"pod_name", s.PodName},
       {"pod_mode", s.Mode},
       {"max_connection", s.MaxConnections},
       {"api_version", s.ApiVerion},
       {"api_port", s.ApiPort},
       {"version", s.Version},
       {"db_driver", s.DBDriver},
       {"db_instance", s.DBInstance},
       {"db_alias", s.DBAlias},
       {"db_schema", s.DBSchema},
       {"db_host", s.DBHost},
       {"db_schema_kuvo", s.DBSchemaKuvo},
       {"pwd_rotation_interval", s.PWDRotationInterval},
       {"pwd_rotation_delay", s.PWDRotationInitialDelay}};
}

// Must name the same keys as to_json above, or a record written by one would not come back through
// the other.
Error FromJSON(const Json& j, System& s) {
  util::JsonIn in(j);
  in.str("pod_name", s.PodName);
  in.str("pod_mode", s.Mode);
  in.integer("max_connection", s.MaxConnections);
  in.str("api_version", s.ApiVerion);
  in.integer("api_port", s.ApiPort);
  in.str("version", s.Version);
  in.str("db_driver", s.DBDriver);
  in.str("db_instance", s.DBInstance);
  in.str("db_alias", s.DBAlias);
  in.str("db_schema", s.DBSchema);
  in.str("db_host", s.DBHost);
  in.str("db_schema_kuvo", s.DBSchemaKuvo);
  in.integer("pwd_rotation_interval", s.PWDRotationInterval);
  in.integer("pwd_rotation_delay", s.PWDRotationInitialDelay);
  return in.done();
}

void to_json(Json& j, const KuvoSystem& k) {
  // Held while the fields are read, so an update made under the same mutex cannot leave the JSON
  // half old and half new.
  std::lock_guard<std::mutex> l(k.Mutex);
  j = {{"KUVO_XXHASH_GUID", k.ServerGUID},
       {"KUVO_name", k.ServerName},
       {"KUVO_address", k.ServerAddr},
       {"KUVO_port", k.ServerPort},
       {"KUVO_version", k.ServerV},
       {"KUVO_target_server", k.ReplServer},
       {"KUVO_target_server_addr", k.ReplServerAddr},
       {"KUVO_restart_date", k.RestartDate.FormatRFC3339Nano()},
       {"KUVO_status", k.Status}};
}

Error FromJSON(const Json& j, KuvoSystem& k) {
  util::JsonIn in(j);
  in.str("KUVO_XXHASH_GUID", k.ServerGUID);
  in.str("KUVO_name", k.ServerName);
  in.str("KUVO_address", k.ServerAddr);
  in.integer("KUVO_port", k.ServerPort);
  in.str("KUVO_version", k.ServerV);
  in.str("KUVO_target_server", k.ReplServer);
  in.str("KUVO_target_server_addr", k.ReplServerAddr);
  in.time("KUVO_restart_date", k.RestartDate);
  in.integer("KUVO_status", k.Status);
  return in.done();
}

}  // namespace jorv::controlagent::pod
