// The key commands of `jorvctl service`: gen-key, ls-keys and rm-key over
// the store file of a primary that is not running.
//
// A running primary owns its store (control-agent/pod/store_lock.h): while
// it holds the store's lock these commands answer that the route through the
// agent is not available, and leave the file alone. Otherwise they edit or
// read "api.enc" of the configuration's "pod.secret_path" under that lock.
//
// Thread safety: each runs once, on the main thread, in a process of its own.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "security/sec/secret_store.h"

namespace jorv::service {

// The listing: registration keys with their creation times and API key
// records (read only; their secrets are never printed).
struct AllKeys {
  std::map<std::string, util::Time> RegistrationKeys;
  std::map<std::string, sec::APIKeyPtr> APIKeys;
};

// gen-key: prints the new registration key alone on one line to out.
Error GenerateRegistrationKey(std::ostream& out);
// ls-keys: the listing in the layout of TableSep, to out or OutputFile.
Error ListAllKeys(std::ostream& out);
// rm-key: revokes the API key KeyToDelete, or removes the registration key
// of that value; a value that is neither changes nothing.
Error RevokeKey();

// The aligned layout, labelled unless omitHeader.
void PrintAllKeysTab(const AllKeys& keys, bool omitHeader, std::ostream& out);
// CSV with separator (its first character; none gives no output).
void PrintAllKeysCsv(const AllKeys& keys, const std::string& separator, bool omitHeader, std::ostream& out);

}  // namespace jorv::service
