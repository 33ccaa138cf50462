// The administrator commands of file-space snapshots:
//
//   CREATE SNAPSHOT nodeid=<n> fsid=<n> parentid=0 snaptype=0 desc="<text>"
//       takes a snapshot of the node's file space; the reply is one raw
//       line "~<snapid>~". The snapshot enters JORVSNAPSHOTS with SIZE the
//       file space's stored bytes (the sizes of its active objects other
//       than megablocks) and CRTDATE now in UTC. 11 when the node has no
//       file space of that id; 3 for a missing or malformed keyword.
//   DELETE SNAPSHOT nodeid=<n> fsid=<n> snapid=<n>
//       removes it; 11 when the node's file space has no such snapshot.
//
// Keywords match without regard to case and may come in any order.
#pragma once

namespace jorv::platform::storageserver {

class AdminEngine;

void RegisterSnapshotCommands(AdminEngine& e);

}  // namespace jorv::platform::storageserver
