// The key commands of `jorvctl service`: gen-key, ls-keys and rm-key.
//
// A running primary owns its store (control-agent/pod/store_lock.h): while
// it holds the store's lock the commands leave the file alone and go
// through the agent's key routes (control-agent/api/key_handlers.h) at this
// host's name and API port, with the agent's identity (read, never made)
// and the instance owner's OS user and password (asked on the terminal; 9
// when the agent refuses them, for gen-key and ls-keys). Otherwise they edit
// or read "api.enc" of the configuration's "pod.secret_path" under that
// lock, asking nothing.
//
// Thread safety: each runs once, on the main thread, in a process of its own.
#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include "common/errors/errors.h"
#include "common/util/time.h"
#include "control-agent/api/key_handlers.h"

namespace jorv::service {

using AllKeys = controlagent::api::AllKeys;

// gen-key: prints the new registration key alone on one line to out; with
// KeyAccount, a key made for that account (it re-keys the account).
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
