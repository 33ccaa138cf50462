// Faults injected per verb: how the stand-in misbehaves on purpose so that
// clients can be tested against a failing server.
//
// A fault is keyed by the identifier of a verb the stand-in receives (the
// extended identifier for an extended verb) and, optionally, by the account
// name the session negotiated and by the container a container announcement
// names (such a fault fires for that container only; its `result` becomes
// the container's result code in the end of the upload). When such a verb arrives, the oldest matching
// fault fires: the handler of the verb puts `result` or `abortReason` into
// its answer where the answer has such a field, and the connection applies
// the transport faults to the answer (delay, drop, garbage, short body,
// oversized length). A fault with `count` fires that many times and is then
// removed; count 0 keeps it until it is deleted.
//
// Thread safety: FaultTable may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::platform::storageserver {

struct Fault {
  uint64_t id = 0;             // given by FaultTable::Add
  uint32_t verb = 0;           // identifier of the received verb that triggers it
  std::string account;         // empty: any session
  std::optional<uint32_t> container;   // only the announcement of this container
  // VB_AdmCmd only: the administrator commands whose leading words these are
  // (compared without regard to case or the blanks between words).
  std::string command;
  std::optional<int64_t> result;       // result code of the answer
  std::optional<uint16_t> abortReason; // abort reason of the answer
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop = false;           // close the connection instead of answering
  // VB_EndTxnEnhanced: the vote is acted on (a commit applied), then the
  // connection closes without the answer, as when a server fails after
  // committing. VB_AdmCmd: the command runs (its change applied), then the
  // connection closes without the answer.
  bool dropAfterCommit = false;
  // VB_AdmCmd: the answer's text lines are these raw lines instead (none:
  // the answer has no text line); tables and result code stay.
  std::optional<std::vector<std::string>> rawReply;
  std::string garbage;         // bytes written before the answer's header
  std::optional<size_t> shortBody;      // send only this many bytes of the answer, then close
  std::optional<uint32_t> oversizeLength;  // announce this length, send the answer, then close
  // VB_PaDownloadReconOrderIdent: the order's packed entries end after
  // this many bytes, followed by a response with no entries.
  std::optional<size_t> cutAt;
  // VB_PaChunkRequest: this many bytes more than the chunks' data follow.
  std::optional<size_t> extraBytes;
  // Dedup query and chunk request answers: the result code of the answer
  // at position item (the order sent) becomes itemResult; seq "unasked"
  // gives one answer a Seq no query carried, "repeat" the Seq of another.
  std::optional<uint32_t> item;
  std::optional<int64_t> itemResult;
  std::string seq;
  uint32_t count = 0;          // fire this many times; 0: until deleted
  uint32_t fired = 0;
};

class FaultTable {
 public:
  // Stores a fault and returns its id.
  uint64_t Add(Fault f);
  bool Remove(uint64_t id);
  void Clear();
  std::vector<Fault> List() const;

  // The fault that fires for a received verb, or none; counts the firing.
  // `container`: the container the verb announces, if it announces one.
  // `command`: the text of an administrator command.
  std::optional<Fault> Take(uint32_t verb, const std::string& account,
                            std::optional<uint32_t> container = std::nullopt, std::string_view command = {});

 private:
  mutable std::mutex mu_;
  uint64_t nextId_ = 1;
  std::vector<Fault> faults_;
};

}  // namespace jorv::platform::storageserver
