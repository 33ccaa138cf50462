// The control agent's schema and statement texts.
//
// Every "%s" in a text stands for the handle's database name and is replaced
// by WithSchema before the text runs; table statements name no database and
// end in a table-options placeholder, filled with kTableOptions. Lists keep
// their order: statements are addressed by index.
//
// Thread safety: the lists are constants.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace jorv::controlagent::db {

inline constexpr std::string_view kTableOptions = "ENGINE=InnoDB";

extern const std::array<std::string_view, 13> createTableSqls;
extern const std::array<std::string_view, 2> createIndexSqls;
// Columns later versions added to existing tables; run after the creations.
extern const std::array<std::string_view, 1> alterTableSqls;

// Indexes into PreparedStmts (the ones that callers issue).
enum PreparedStmtIndex : int {
  StmtInsertVolume = 0,
  StmtInsertSnapshot = 1,
  StmtUpdateHWM = 2,
  StmtUpdateVolumeFsid = 3,
  StmtUpdateSnapshotKuvoID = 4,
  StmtSelectVolumeByFs = 5,
  StmtSelectVolumesByNode = 6,
  StmtSelectSnapshotByKuvoID = 7,
  StmtSelectSnapshot = 8,
  StmtDeleteVolume = 9,
  StmtDeleteSnapshot = 10,
  StmtInsertProxyAttr = 11,
  StmtInsertProxyNode = 12,
  StmtInsertProxyVolume = 13,
  StmtDeleteProxyAttr = 14,
  StmtDeleteProxyVolume = 15,
  StmtInsertPartner = 16,
  StmtInsertVolumeGroup = 17,
  StmtInsertRelationship = 18,
  StmtInsertSession = 19,
  StmtDeletePartner = 20,
  StmtDeleteVolumeGroup = 21,
  StmtDeleteRelationship = 22,
  StmtDeleteSession = 23,
  StmtInsertSnapshotMapping = 24,
  StmtDeleteSnapshotMappings = 25,
  StmtInsertProxyBundle = 26,
  StmtDeleteProxyBundle = 27,
};
inline constexpr int kPreparedStmtCount = 28;
extern const std::array<std::string_view, kPreparedStmtCount> PreparedStmts;

// One parameter each: the cut-off time.
extern const std::array<std::string_view, 12> removeStableRecordsSqls;
extern const std::array<std::string_view, 14> deleteCATablesSqls;
// The mount agents' tables and view; no database prefix.
extern const std::array<std::string_view, 14> deleteMATablesSqls;
extern const std::array<std::string_view, 13> tablesToMonitor;

// text with every "%s" replaced by schema.
std::string WithSchema(std::string_view text, std::string_view schema);
// A table statement with its options placeholder filled.
std::string TableSql(std::string_view text);

}  // namespace jorv::controlagent::db
