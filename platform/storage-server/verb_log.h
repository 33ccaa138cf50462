// The log of verbs the stand-in received, with their decoded fields, for
// tests and the control interface.
//
// Entries are numbered from 1 in order of arrival; the log keeps the newest
// `capacity` entries. Secrets are never recorded: the handler that owns a
// verb carrying one (VB_Authenticate) blanks it before the entry is made.
//
// Thread safety: VerbLog may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace jorv::platform::storageserver {

struct VerbLogEntry {
  uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  uint64_t connection = 0;    // the stand-in's number for the connection
  uint32_t srvSessNum = 0;    // the server session number, 0 before sign-on
  std::string endpoint;       // "node" or "admin"
  std::string account;        // the account named at negotiation, or ""
  uint32_t verb = 0;          // VerbIDType of the received verb
  std::string name;           // its name in the verb table
  std::string fieldsJson;     // the record's fields as a JSON object
  size_t payloadLen = 0;
};

class VerbLog {
 public:
  explicit VerbLog(size_t capacity = 10000) : capacity_(capacity ? capacity : 1) {}

  void Append(VerbLogEntry e);  // sets seq and time
  // Entries with seq > since, oldest first.
  std::vector<VerbLogEntry> Since(uint64_t since) const;
  void Clear();
  uint64_t LastSeq() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  uint64_t nextSeq_ = 1;
  std::deque<VerbLogEntry> entries_;
};

}  // namespace jorv::platform::storageserver
