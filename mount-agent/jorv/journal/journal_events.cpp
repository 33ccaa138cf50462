// Event records (queued, written by generations of writers, pruned after
// 14 days) and the journal statistics.
#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "common/util/time.h"
#include "mount-agent/jorv/journal/journal.h"

namespace jorv::mountagent::jorv {

std::string_view cutUTF8(std::string_view s, size_t maxChars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // inside a sequence
    if (chars == maxChars) return s.substr(0, i);
    ++chars;
  }
  return s;
}

void Journal::InsertEventRecord(std::string_view eventType, uint32_t pid, uint32_t fsID, uint64_t fsInodeID,
                                uint64_t parentInodeID, uint64_t inodeID, uint64_t handleID, std::string_view op,
                                const Error& err) {
  const db::Time now = db::Now();
  std::unique_ptr<eventRecord> rec;
  if (eventRecordPool.TryPop(rec) != sync::QueueStatus::Ok || !rec) rec = std::make_unique<eventRecord>();
  rec->eventType.assign(eventType);
  rec->pid = pid;
  rec->eventDate = now;
  // The upper 32 bits of a 63-bit draw.
  rec->randSeq = static_cast<uint32_t>((fs->randomUint64() & 0x7fffffffffffffffULL) >> 31);
  rec->fsID = fsID;
  rec->fsInodeID = fsInodeID;
  rec->parentInodeID = parentInodeID;
  rec->inodeID = inodeID;
  rec->handleID = handleID;
  if (op.empty()) rec->op.assign("null");
  else rec->op.assign(op);
  if (err) rec->err = err.Message();
  else rec->err.clear();
  eventRecordChan.Push(std::move(rec));  // dropped only after Stop
}

void Journal::putEventRecord(std::unique_ptr<eventRecord> rec) { eventRecordPool.TryPush(std::move(rec)); }

void Journal::writeEvent(eventRecord& r) {
  // Over-long texts are cut at a character boundary rather than losing the event.
  if (Error e = dbHandle->InsertEventRecord(cutUTF8(r.eventType, kEventTypeMax), r.pid, r.fsID, r.eventDate,
                                            r.randSeq, r.fsInodeID, r.parentInodeID, r.inodeID, r.handleID,
                                            cutUTF8(r.op, kEventOpMax), cutUTF8(r.err, kEventErrMax)))
    logs::LogErrorWithMsg("Error inserting event record", {logs::Err(e)});
}

void Journal::EventRecordWriter(std::shared_ptr<std::atomic<bool>> abort) {
  while (!abort->load()) {
    std::unique_ptr<eventRecord> rec;
    if (eventRecordChan.Pop(rec) != sync::QueueStatus::Ok) break;
    writeEvent(*rec);
    putEventRecord(std::move(rec));
  }
  liveWriters_.fetch_sub(1);
}

void Journal::startEventRecordWriters(int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    liveWriters_.fetch_add(1);
    eventWriters_.emplace_back([this, a = eventRecordWriterAborter] { EventRecordWriter(a); });
  }
}

int64_t Journal::ReconcileEventRecordWriters() {
  std::lock_guard<std::mutex> g(writersMu_);
  int64_t n = fs->recordOptions()->EventRecordWriterCount.load();
  if (n < 1) {
    // No writer would leave every event waiting on a full queue.
    n = writerCount_ > 0 ? writerCount_ : kDefaultEventRecordWriters;
    fs->recordOptions()->EventRecordWriterCount.store(n);
    if (writerCount_ > 0) return n;
  }
  if (eventRecordWriterAborter) eventRecordWriterAborter->store(true);
  eventRecordWriterAborter = std::make_shared<std::atomic<bool>>(false);
  startEventRecordWriters(n);
  writerCount_ = n;
  return n;
}

void Journal::EventRecordPruner() {
  do {
    if (Error e = dbHandle->PruneEventRecords()) logs::LogError(e);
  } while (!prunerCtx_.SleepFor(kEventPrunePeriod));
}

void Journal::LaunchEventRecordPruner() {
  if (pruner_.joinable()) return;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  prunerCtx_ = ctx;
  stopPruner_ = cancel;
  pruner_ = std::jthread([this] { EventRecordPruner(); });
}

JournalStats Journal::OverallStats() {
  JournalStats st;
  st.CurrentlyUploading = currentlyUploading.IsSet();
  st.BatchGroupLimit = batchGroupLimit;
  st.BatchBytesLimit = batchBytesLimit;
  {
    std::lock_guard<std::mutex> g(fsMapLock);
    for (const auto& [id, item] : cachedFsMap) st.FsMap[id] = *item;
  }
  fillUploadCounts(st);
  if (Result<db::CntrBacklog> b = dbHandle->ContainerQueryBacklog(db::CntrFailingTries); b.ok()) st.Containers = *b;
  return st;
}

std::string JournalStats::ToJSON() const {
  nlohmann::ordered_json fsMap = nlohmann::ordered_json::object();
  for (const auto& [id, item] : FsMap)
    fsMap[std::to_string(id)] = {{"LastRefresh", util::Time::FromSys(item.LastRefresh).FormatRFC3339Nano()}};
  nlohmann::ordered_json j = {{"BatchGroupLimit", BatchGroupLimit},
                              {"BatchBytesLimit", BatchBytesLimit},
                              {"CurrentlyUploading", CurrentlyUploading},
                              {"FsMap", fsMap}};
  nlohmann::ordered_json uploads = nlohmann::ordered_json::object();
  for (const auto& [id, c] : Uploads)
    uploads[std::to_string(id)] = {{"Queued", c.Queued}, {"Failing", c.Failing}, {"Damaged", c.Damaged}};
  j["Uploads"] = uploads;
  j["Containers"] = {{"Waiting", Containers.Waiting}, {"Failing", Containers.Failing}};
  return j.dump(2);
}

}  // namespace jorv::mountagent::jorv
