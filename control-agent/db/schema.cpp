/*
 * Holds the SQL that creates, changes, fills, queries, ages out and drops the control agent's
 * tables, plus the helper that turns a template into runnable text. Creation texts go through
 * TableSql, which fills in the table options; index and column-change texts have no placeholder
 * and run as they are. The other texts, apart from the mount agents' drops, take a database name
 * through WithSchema. The lists depend on one another: a new table needs a creation text, a drop
 * text and an entry in tablesToMonitor, and an age-out text if its rows carry a starttime.
 */
#include "control-agent/db/schema.h"

namespace jorv::controlagent::db {

// The placeholder here is for table options, so the tables land in the connection's default
// database. IF NOT EXISTS lets the list run again without harm, but it also leaves an existing
// table as it is: a column added here reaches only new tables, and old ones need an entry in
// alterTableSqls too.
const std::array<std::string_view, 13> createTableSqls = {
    "CREATE TABLE IF NOT EXISTS resourcehwm (type int NOT NULL, hwm bigint NOT NULL, PRIMARY KEY (type)) %s;",
    "CREATE TABLE IF NOT EXISTS volumes (id bigint NOT NULL, poolid bigint NOT NULL, nodeid int NOT NULL, "
    "fsid int NOT NULL, cloneid bigint NOT NULL, snapshotid bigint NOT NULL, volname varchar(256), "
    "type varchar(256), ctime datetime, utime datetime, starttime datetime, PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS snapshots (id bigint NOT NULL, volid bigint NOT NULL, nodeid int NOT NULL, "
    "fsid int NOT NULL, kuvosnapshotid int NOT NULL, snapshotname varchar(256), size bigint, ctime datetime, "
    "rtime datetime, starttime datetime, PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS shares (id bigint NOT NULL, volid bigint NOT NULL, type varchar(64) NOT NULL, "
    "path varchar(512) NOT NULL, options varchar(1024), ctime datetime, utime datetime, starttime datetime, "
    "PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS proxyattr (id bigint NOT NULL, name varchar(256) NOT NULL, "
    "addr varchar(256) NOT NULL, port int NOT NULL, status int, createtime datetime, starttime datetime, "
    "PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS proxynode (proxyid bigint NOT NULL, nodeid bigint NOT NULL, starttime datetime, "
    "PRIMARY KEY (proxyid, nodeid)) %s;",
    "CREATE TABLE IF NOT EXISTS proxyvolume (proxyid bigint NOT NULL, volid bigint NOT NULL, starttime datetime, "
    "PRIMARY KEY (proxyid, volid)) %s;",
    "CREATE TABLE IF NOT EXISTS partners (type varchar(32), id bigint NOT NULL, remoteaddr varchar(256), "
    "remoteport int, ctime datetime, utime datetime, starttime datetime, apikey varchar(64), "
    "sysinfo varchar(1024), hostname varchar(256), PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS volumegroup (type varchar(32), partnerid bigint, id bigint NOT NULL, "
    "name varchar(256), poolid bigint, remotepoolid bigint, remotepoolname varchar(256), maxpvolumes int, "
    "stgrule varchar(64), ctime datetime, utime datetime, starttime datetime, PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS relationships (vgid bigint, id bigint NOT NULL, volid bigint, remotevolid bigint, "
    "lastreplstatus int, lastsnapshot bigint, ctime datetime, utime datetime, starttime datetime, "
    "PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS sessions (vgid bigint, id bigint NOT NULL, message varchar(128), "
    "status varchar(512), ctime datetime, etime datetime, processid bigint, jobid bigint, "
    "snapshotsprocessed bigint NOT NULL, snapshotstoprocess bigint NOT NULL, starttime datetime, "
    "PRIMARY KEY (id)) %s;",
    "CREATE TABLE IF NOT EXISTS snapshotmapping (sessionid bigint NOT NULL, relationid bigint NOT NULL, "
    "volid bigint NOT NULL, snapshotid bigint NOT NULL, remotevolid bigint, remotesnapshotid bigint, "
    "repltime datetime, PRIMARY KEY (sessionid, relationid, volid, snapshotid)) %s;",
    "CREATE TABLE IF NOT EXISTS proxybundle (proxyid bigint NOT NULL, version varchar(16), platform varchar(16), "
    "arch varchar(16), starttime datetime, PRIMARY KEY (proxyid)) %s;",
};

// These name volumes and snapshots without a database, so they must run after createTableSqls and
// with the same default database.
const std::array<std::string_view, 2> createIndexSqls = {
    "CREATE INDEX IF NOT EXISTS volididx ON volumes (id);",
    "CREATE INDEX IF NOT EXISTS snapshotididx on snapshots (id);",
};

// hostname is also the last column in the creation text of partners. On a fresh table this
// statement therefore changes nothing, while a table made without the column gets it appended,
// which StmtInsertPartner relies on.
const std::array<std::string_view, 1> alterTableSqls = {
    "ALTER TABLE partners ADD COLUMN IF NOT EXISTS hostname varchar(256);",
};

// The position of a text is its PreparedStmtIndex value: text 9, counting from 0, deletes a
// volume, as StmtDeleteVolume = 9 expects. Moving a text without its enumerator makes callers run
// the wrong statement. One text too many fails to compile, but one too few silently leaves an
// empty view at the end. Parameters bind in the order of the question marks, which can differ from
// the table's columns: the relationships insert takes lastsnapshot before lastreplstatus, and the
// updates take the new value before the key.
const std::array<std::string_view, kPreparedStmtCount> PreparedStmts = {
    "insert into %s.volumes (id, poolid, nodeid, fsid, cloneid, snapshotid, volname, type, ctime, utime, "
    "starttime) values (?,?,?,?,?,?,?,?,?,?,?);",
    "Insert into %s.snapshots (id, volid, nodeid, fsid, kuvosnapshotid, snapshotname, size, ctime, rtime, "
    "starttime) values (?,?,?,?,?,?,?,?,?,?);",
    "Update %s.resourcehwm set hwm=? where type=?;",
    "Update %s.volumes set fsid=? where id=?;",
    "Update %s.snapshots set kuvosnapshotid=? where id=?;",
    "select id, type, ctime, utime from %s.volumes where nodeid=? and fsid=? and cloneid=? and snapshotid=?;",
    "select id, fsid, snapshotid, volname from %s.volumes where nodeid=? and cloneid=?;",
    "select id from %s.snapshots where nodeid=? and fsid=? and kuvosnapshotid=?;",
    "select volid,kuvosnapshotid,snapshotname,size,ctime from %s.snapshots where id=?;",
    "delete from %s.volumes where id=?;",
    "delete from %s.snapshots where id=?;",
    "insert into %s.proxyattr (id, name, addr, port, status, createtime, starttime) values (?, ?, ?, ?, ?, ?, ?);",
    "Insert into %s.proxynode(proxyid, nodeid, starttime) values (?,?,?);",
    "Insert into %s.proxyvolume(proxyid,volid, starttime) values (?,?,?);",
    "Delete from %s.proxyattr where id=?;",
    "Delete from %s.proxyvolume where volid=?;",
    "Insert into %s.partners (type, id, remoteaddr, remoteport, ctime, utime, starttime, apikey, sysinfo, "
    "hostname) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
    "Insert into %s.volumegroup (type, partnerid, id, name, poolid, remotepoolid, remotepoolname, maxpvolumes, "
    "stgrule, ctime, utime, starttime) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
    "Insert into %s.relationships (vgid, id, volid, remotevolid, lastsnapshot, lastreplstatus, ctime, utime, "
    "starttime) values (?, ?, ?, ?, ?, ?, ?, ?, ?);",
    "Insert into %s.sessions (vgid, id, status, ctime, etime, processid, jobid, snapshotsprocessed, "
    "snapshotstoprocess, starttime) values (?,?,?,?,?,?,?,?,?,?);",
    "Delete from %s.partners where id=?;",
    "Delete from %s.volumegroup where id=?;",
    "Delete from %s.relationships where id=?;",
    "Delete from %s.sessions where id=?;",
    "Insert into %s.snapshotmapping (sessionid, relationid, volid, snapshotid, remotevolid, remotesnapshotid, "
    "repltime) values (?,?,?,?,?,?,?);",
    "Delete from %s.snapshotmapping where sessionid=?;",
    "Insert into %s.proxybundle (proxyid, version, platform, arch, starttime) values (?,?,?,?,?);",
    "Delete from %s.proxybundle where proxyid=?;",
};

// With a cut-off of 10:00, a row stamped 09:59 goes and one stamped 10:00 stays; a row whose
// starttime is NULL matches no comparison and stays. snapshotmapping has no starttime, so its rows
// are judged by their session, and that text carries the database placeholder twice. Its NOT IN
// works because sessions.id cannot be NULL. resourcehwm has no starttime either and is left out.
const std::array<std::string_view, 12> removeStableRecordsSqls = {
    "delete from %s.volumes where starttime<?;",
    "delete from %s.snapshots where starttime<?;",
    "delete from %s.shares where starttime<?;",
    "delete from %s.proxyattr where starttime<?;",
    "delete from %s.proxybundle where starttime<?;",
    "delete from %s.proxynode where starttime<?;",
    "delete from %s.proxyvolume where starttime<?;",
    "delete from %s.partners where starttime<?;",
    "delete from %s.volumegroup where starttime<?;",
    "delete from %s.relationships where starttime<?;",
    "delete from %s.sessions where starttime<?;",
    "delete from %s.snapshotmapping where sessionid not in (select id from %s.sessions where starttime>=?);",
};

// Covers the tables of createTableSqls and also volmapping, which that list does not create; IF
// EXISTS makes an absent table no error.
const std::array<std::string_view, 14> deleteCATablesSqls = {
    "drop table if exists %s.resourcehwm;",   "drop table if exists %s.volumes;",
    "drop table if exists %s.snapshots;",     "drop table if exists %s.shares;",
    "drop table if exists %s.proxyattr;",     "drop table if exists %s.proxybundle;",
    "drop table if exists %s.proxynode;",     "drop table if exists %s.proxyvolume;",
    "drop table if exists %s.partners;",      "drop table if exists %s.volumegroup;",
    "drop table if exists %s.relationships;", "drop table if exists %s.sessions;",
    "drop table if exists %s.snapshotmapping;", "drop table if exists %s.volmapping;",
};

// reconorderunion is a view and needs DROP VIEW, so the entries cannot be built from a plain list
// of table names. They act on the connection's default database.
const std::array<std::string_view, 14> deleteMATablesSqls = {
    "drop table if exists uploadcache;",  "drop table if exists inodehwm;",
    "drop table if exists snapinode;",    "drop table if exists snappage;",
    "drop table if exists chunkcache;",   "drop table if exists reconorder;",
    "drop table if exists inodecache;",   "drop table if exists tempcntr;",
    "drop table if exists snapmount;",    "drop table if exists globalattr;",
    "drop table if exists reconorderpending;", "drop view if exists reconorderunion;",
    "drop table if exists containers;",   "drop table if exists inodemap;",
};

// Bare names of the tables in createTableSqls, though not in the same order: proxybundle comes
// last there. Do not pair the two lists by index.
const std::array<std::string_view, 13> tablesToMonitor = {
    "resourcehwm", "volumes",     "snapshots",     "shares",   "proxyattr",
    "proxybundle", "proxynode",   "proxyvolume",   "partners", "volumegroup",
    "relationships", "sessions",  "snapshotmapping",
};

// Copies text in one pass and swaps each placeholder for schema: "delete from %s.volumes where
// id=?;" with "db1" gives "delete from db1.volumes where id=?;". The name goes in verbatim,
// without quoting.
std::string WithSchema(std::string_view text, std::string_view schema) {
  std::string out;
  // Room for two placeholders, the most a text here has; with more, the string would simply grow.
  out.reserve(text.size() + 2 * schema.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The length check keeps a "%" at the very end from reading past the text; a "%" not followed
    // by "s" is copied as it stands.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      // The inserted text is not scanned again, so a "%s" inside schema would stay as it is.
      out += schema;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Meant for creation texts only: in a text with a database placeholder, the engine option would
// land where the name belongs.
std::string TableSql(std::string_view text) { return WithSchema(text, kTableOptions); }

}  // namespace jorv::controlagent::db
