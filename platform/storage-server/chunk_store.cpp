#include "platform/storage-server/chunk_store.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "platform/storage-server/json_text.h"

namespace jorv::platform::storageserver {

namespace {

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Unbase64(std::string_view in, size_t want) {
  std::string out(3 * (in.size() / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) < want) return errors::New("chunk data is not base64 of its size");
  out.resize(want);  // EVP_DecodeBlock counts the padding bytes
  return out;
}

}  // namespace

std::string Sha1(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

const StoredChunkData* ChunkStore::Find(std::string_view sha1, uint32_t size) const {
  return index_.get().chunks.Find({std::string(sha1), size});
}

bool ChunkStore::Refresh(std::string_view sha1, uint32_t size, int64_t when) {
  Key k{std::string(sha1), size};
  if (!index_.get().chunks.Find(k)) return false;  // a miss leaves the index shared
  index_.mut().chunks.MutAt(k).refreshed = when;
  if (keepChanges_) unsaved_.insert(std::move(k));
  return true;
}

void ChunkStore::PutEntry(Index& index, StoredChunkData c) {
  Key k{c.sha1, c.size};
  if (const StoredChunkData* old = index.chunks.Find(k)) {
    --index.totals.chunks;
    index.totals.rawBytes -= old->size;
    index.totals.storedBytes -= old->stored;
  }
  ++index.totals.chunks;
  index.totals.rawBytes += c.size;
  index.totals.storedBytes += c.stored;
  index.chunks.Put(k, std::move(c));
}

Error ChunkStore::UseDirectory(const std::string& dir) {
  auto f = ChunkFiles::Open(dir);
  if (!f) return f.error();
  files_ = std::move(*f);
  return {};
}

Error ChunkStore::UseTemporaryDirectory() {
  auto f = ChunkFiles::Temporary();
  if (!f) return f.error();
  files_ = std::move(*f);
  return {};
}

int64_t ChunkStore::add(std::string sha1, uint32_t size, uint32_t container, uint32_t stored) {
  Index& index = index_.mut();
  StoredChunkData c;
  c.id = index.nextChunkId++;
  c.sha1 = sha1;
  c.size = size;
  c.container = container;
  c.stored = stored;
  const int64_t id = c.id;
  if (keepChanges_) unsaved_.insert({std::move(sha1), size});
  PutEntry(index, std::move(c));
  return id;
}

int64_t ChunkStore::Put(std::string sha1, std::string_view data, uint32_t container, std::optional<uint32_t> stored) {
  const auto size = static_cast<uint32_t>(data.size());
  if (const auto* c = Find(sha1, size)) return c->id;
  Error err = files_ ? Error() : UseTemporaryDirectory();
  if (!err) err = files_->Put(sha1, data);
  if (err) {
    logs::LogErrorWithMsg("stand-in: storing a chunk failed", {logs::Err(err)});
    return 0;
  }
  return add(std::move(sha1), size, container, stored.value_or(size));
}

Result<int64_t> ChunkStore::Put(std::string sha1, uint32_t size, ChunkFiles::Spooled data, uint32_t container,
                                uint32_t stored) {
  if (const auto* c = Find(sha1, size)) return c->id;
  if (Error e = data.Keep(sha1, size)) return e;
  return add(std::move(sha1), size, container, stored);
}

Error ChunkStore::ReadData(const StoredChunkData& c, uint64_t offset, uint64_t len, std::string& out) const {
  if (!files_) return errors::New("chunk store has no files");
  return files_->Read(c.sha1, c.size, offset, len, out);
}

ChunkStore::Totals ChunkStore::Sum() const { return index_.get().totals; }

namespace {

nlohmann::json ChunkJSON(const StoredChunkData& c) {
  return {{"id", c.id},           {"sha1", Base64(c.sha1)}, {"size", c.size},
          {"container", c.container}, {"stored", c.stored},   {"refreshed", c.refreshed}};
}

}  // namespace

std::string ChunkStore::Save() const {
  const Index& index = index_.get();
  nlohmann::json j;
  j["nextChunkId"] = index.nextChunkId;
  j["chunks"] = nlohmann::json::array();
  for (const auto& [k, c] : index.chunks) j["chunks"].push_back(ChunkJSON(c));
  return StateText(std::move(j), -1);
}

Result<StoredChunkData> ChunkStore::entryOf(const nlohmann::json& e) {
  StoredChunkData c;
  c.id = e.at("id").get<int64_t>();
  c.size = e.at("size").get<uint32_t>();
  auto sha = Unbase64(e.at("sha1").get<std::string>(), 20);
  if (!sha) return sha.error();
  c.sha1 = *sha;
  if (e.contains("data")) {
    // A state saved with the bytes inside: they move to their file.
    auto data = Unbase64(e.at("data").get<std::string>(), c.size);
    if (!data) return data.error();
    if (!files_) {
      if (Error err = UseTemporaryDirectory()) return err;
    }
    if (Error err = files_->Put(c.sha1, *data)) return err;
  } else if (files_ && !files_->Has(c.sha1, c.size)) {
    return errors::Errorf("chunks: the file of chunk {} is missing from {}", c.id, files_->dir());
  }
  c.container = e.value("container", 0u);
  c.stored = e.value("stored", c.size);
  c.refreshed = e.value("refreshed", int64_t{0});
  return c;
}

Error ChunkStore::Load(const std::string& json) {
  auto j = ParseStateText(json);
  if (j.is_discarded() || !j.is_object()) return errors::New("chunks: not a JSON object");
  Index loaded;
  try {
    for (const auto& e : j.value("chunks", nlohmann::json::array())) {
      auto c = entryOf(e);
      if (!c) return c.error();
      PutEntry(loaded, std::move(*c));
    }
    loaded.nextChunkId = j.value("nextChunkId", int64_t{1});
  } catch (const nlohmann::json::exception& ex) {
    return errors::Errorf("chunks: {}", JsonErrorText(ex));
  }
  savedNextChunkId_ = loaded.nextChunkId;
  index_.mut() = std::move(loaded);
  unsaved_.clear();
  return {};
}

void ChunkStore::KeepChanges(bool on) {
  keepChanges_ = on;
  unsaved_.clear();
  savedNextChunkId_ = index_.get().nextChunkId;
}

// One line: {"put":[chunks],"nextChunkId":n}. Every entry is whole, so a
// line replayed twice leaves what it left once.
std::optional<std::string> ChunkStore::TakeChanges() {
  const int64_t next = index_.get().nextChunkId;
  if (unsaved_.empty() && next == savedNextChunkId_) return std::nullopt;
  nlohmann::json put = nlohmann::json::array();
  for (const Key& k : unsaved_)
    if (const StoredChunkData* c = Find(k.first, k.second)) put.push_back(ChunkJSON(*c));
  unsaved_.clear();
  savedNextChunkId_ = next;
  return StateText({{"put", std::move(put)}, {"nextChunkId", next}}, -1);
}

Error ChunkStore::ApplyChanges(const std::string& text) {
  auto line = ParseStateText(text);
  if (line.is_discarded() || !line.is_object()) return errors::New("chunks journal: not a JSON object");
  try {
    std::vector<StoredChunkData> put;
    for (const auto& e : line.at("put")) {
      auto c = entryOf(e);
      if (!c) return c.error();
      put.push_back(std::move(*c));
    }
    const int64_t next = line.at("nextChunkId").get<int64_t>();
    Index& index = index_.mut();
    for (auto& c : put) PutEntry(index, std::move(c));
    index.nextChunkId = next;
  } catch (const nlohmann::json::exception& ex) {
    return errors::Errorf("chunks journal: {}", JsonErrorText(ex));
  }
  unsaved_.clear();
  savedNextChunkId_ = index_.get().nextChunkId;
  return {};
}

}  // namespace jorv::platform::storageserver
