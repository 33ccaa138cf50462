/*
 * Supplies the SQL text with which the mount agent's store builds, resets, carries over and
 * queries its tables; nothing is executed here. An upload is a row of uploadcache, its chunks are
 * the reconorder rows with the same fsid, inodeid and mbseq, and these lead by digest and size to
 * chunkcache and on by cntrid to containers, the path the larger joins follow. Some lists are tied
 * by position: TableNames to TableStmts, IndexNames to IndexStmts. StmtText turns a numeric id
 * into text, from PreparedStmts when the id is an index of that array, otherwise through the
 * switch in TxnStmtText.
 */
#include "mount-agent/db/schema.h"

namespace jorv::mountagent::db {

// Table i of TableNames has its DROP at 2*i and its CREATE at 2*i+1: chunkcache is 4, so 8 and 9.
// The creates of inodecache, inodemap and eventrecords lack IF NOT EXISTS and fail on an existing
// table, so there the drop must come first. In reconorder, pending is part of the primary key, so
// one offset of a file can hold a row with pending 0 and another with pending 1.
// chunkcache.digestvalue may be null, and a null digest matches in none of the joins.
const std::array<std::string_view, 2 * kTableCount> TableStmts = {
    "DROP TABLE IF EXISTS uploadcache;",
    "CREATE TABLE IF NOT EXISTS uploadcache (\n  fsid int unsigned NOT NULL,\n  inodeid bigint unsigned NOT NULL,\n  mbseq int NOT NULL,\n  hl varchar(4096) character set utf8mb4 NOT NULL,\n  ll varchar(256) character set utf8mb4 NOT NULL,\n  filesize bigint unsigned NOT NULL,\n  objinfo mediumtext character set utf8mb4 NOT NULL,\n  retries tinyint unsigned NOT NULL,\n  retrytime datetime NOT NULL,\n  damaged tinyint NOT NULL DEFAULT 0,\n  PRIMARY KEY (fsid, inodeid, mbseq)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS inodehwm;",
    "CREATE TABLE IF NOT EXISTS inodehwm (\n  wmtype int unsigned NOT NULL,\n  hwm bigint unsigned NOT NULL,\n  PRIMARY KEY (wmtype)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS snapinode;",
    "CREATE TABLE IF NOT EXISTS snapinode (\n  inodeid bigint unsigned NOT NULL,\n  snapmountinodeid bigint unsigned NOT NULL,\n  parentinodeid bigint unsigned NOT NULL,\n  objid bigint unsigned NOT NULL,\n  objsize bigint unsigned NOT NULL,\n  hl varchar(4096) character set utf8mb4 NOT NULL,\n  ll varchar(256) character set utf8mb4 NOT NULL,\n  objtype int unsigned NOT NULL,\n  ctime datetime NOT NULL,\n  mtime datetime NOT NULL,\n  atime datetime NOT NULL,\n  extattrsize int unsigned NOT NULL,\n  mode int unsigned NOT NULL,\n  childrenqueried bool NOT NULL,\n  damaged tinyint NOT NULL DEFAULT 0,\n  PRIMARY KEY (inodeid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS snappage;",
    "CREATE TABLE IF NOT EXISTS snappage (\n  inodeid bigint unsigned NOT NULL,\n  pagenum bigint NOT NULL,\n  snapmountinodeid bigint unsigned NOT NULL,\n  cntrid int unsigned NOT NULL,\n  cntroffset bigint unsigned NOT NULL,\n  PRIMARY KEY (inodeid, pagenum)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS chunkcache;",
    "CREATE TABLE IF NOT EXISTS chunkcache (\n  chunkid bigint NOT NULL,\n  chunktype integer NOT NULL,\n  poolid integer NOT NULL,\n  digestvalue binary(20),\n  digesttype smallint NOT NULL,\n  size integer NOT NULL,\n  cntrid integer NOT NULL,\n  `offset` bigint NOT NULL,\n  length integer NOT NULL,\n  flags integer NOT NULL,\n  insdate datetime NOT NULL,\n  PRIMARY KEY (chunkid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS reconorder;",
    "CREATE TABLE IF NOT EXISTS reconorder (\n  fsid int unsigned NOT NULL,\n  inodeid bigint unsigned NOT NULL,\n  mbseq int NOT NULL,\n  pending tinyint NOT NULL,\n  `offset` bigint unsigned NOT NULL,\n  size integer NOT NULL,\n  chunkid bigint,\n  digestvalue binary(20) NOT NULL,\n  chunktype int NOT NULL,\n  lastrefresh datetime NOT NULL,\n  cachetime datetime,\n  PRIMARY KEY (fsid, inodeid, mbseq, pending, `offset`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS inodecache;",
    "CREATE TABLE inodecache (\n  inodeid bigint unsigned NOT NULL,\n  fsinodeid bigint unsigned NOT NULL,\n  parentinodeid bigint unsigned NOT NULL,\n  objid bigint unsigned NOT NULL,\n  objsize bigint unsigned NOT NULL,\n  hl varchar(4096) character set utf8mb4 NOT NULL,\n  ll varchar(256) character set utf8mb4 NOT NULL,\n  isdir bool NOT NULL,\n  ctime datetime NOT NULL,\n  mtime datetime NOT NULL,\n  atime datetime NOT NULL,\n  extattrsize int unsigned NOT NULL,\n  mode int unsigned NOT NULL,\n  PRIMARY KEY (inodeid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS tempcntr;",
    "CREATE TABLE IF NOT EXISTS tempcntr (\n  cntrid integer unsigned NOT NULL,\n  cntrinfo longtext character set utf8mb4 NOT NULL,\n  PRIMARY KEY (cntrid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS snapmount;",
    "CREATE TABLE IF NOT EXISTS snapmount (\n  inodeid bigint unsigned NOT NULL,\n  snapmountinfo longtext character set utf8mb4 NOT NULL,\n  PRIMARY KEY (inodeid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS globalattr;",
    "CREATE TABLE IF NOT EXISTS globalattr (\n  attrname varchar(128) character set ascii NOT NULL,\n  attrvalue varchar(128) character set ascii NOT NULL,\n  PRIMARY KEY (attrname)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS containers;",
    "CREATE TABLE IF NOT EXISTS containers (\n  cntrid int unsigned NOT NULL,\n  type int unsigned NOT NULL,\n  blocksize int unsigned NOT NULL,\n  maxsize bigint unsigned NOT NULL,\n  path varchar(4096) character set utf8mb4 NOT NULL,\n  crtdate datetime NOT NULL,\n  chunkcount int unsigned NOT NULL,\n  cntroffset bigint unsigned NOT NULL,\n  state int unsigned NOT NULL,\n  uploaddate datetime(6) NOT NULL,\n  retries tinyint unsigned NOT NULL,\n  retrydate datetime NOT NULL,\n  PRIMARY KEY (cntrid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS inodemap;",
    "CREATE TABLE inodemap (\n  inodeid bigint unsigned NOT NULL,\n  fsinodeid bigint unsigned NOT NULL,\n  objid bigint unsigned NOT NULL,\n  parentinodeid bigint unsigned NOT NULL,\n  PRIMARY KEY (inodeid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
    "DROP TABLE IF EXISTS eventrecords;",
    "CREATE TABLE eventrecords (\n  eventtype varchar(128) character set utf8mb4 NOT NULL,\n  pid int unsigned NOT NULL,\n  eventdate datetime(6) NOT NULL,\n  randseq int unsigned NOT NULL,\n  fsid int unsigned NOT NULL,\n  fsinodeid bigint unsigned NOT NULL,\n  parentinodeid bigint unsigned NOT NULL,\n  inodeid bigint unsigned NOT NULL,\n  handleid bigint unsigned NOT NULL,\n  opstring mediumtext character set utf8mb4 NOT NULL,\n  errstring text character set utf8mb4 NOT NULL,\n  PRIMARY KEY (eventdate, randseq, pid, inodeid, handleid)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;",
};

// Needs the tables in place. CREATE INDEX IF NOT EXISTS is MariaDB syntax. simountidx takes only
// the first 255 characters of hl: at four bytes each that is 1020 bytes, plus 1024 for ll and 8
// for the bigint, 2052 in all. The whole hl, up to 16384 bytes, would exceed InnoDB's usual key
// limit of 3072. Prepared statement 6 forces rodigestidx by name and fails if that index is
// renamed or dropped.
const std::array<std::string_view, kIndexCount> IndexStmts = {
    "CREATE INDEX IF NOT EXISTS ucfsidx ON uploadcache (fsid, damaged, retries, retrytime);",
    "CREATE INDEX IF NOT EXISTS ucuploadidx ON uploadcache (fsid, inodeid, mbseq, damaged, retries, retrytime);",
    "CREATE INDEX IF NOT EXISTS siparentidx ON snapinode (parentinodeid);",
    "CREATE INDEX IF NOT EXISTS simountidx ON snapinode (snapmountinodeid, hl(255), ll);",
    "CREATE INDEX IF NOT EXISTS spmountidx ON snappage (snapmountinodeid);",
    "CREATE INDEX IF NOT EXISTS spcntridx ON snappage (cntrid);",
    "CREATE INDEX IF NOT EXISTS rodigestidx ON reconorder (fsid, inodeid, mbseq, digestvalue, size);",
    "CREATE INDEX IF NOT EXISTS ccdigestidx ON chunkcache (digestvalue, size, cntrid);",
    "CREATE INDEX IF NOT EXISTS ccdamageidx ON chunkcache (cntrid);",
    "CREATE INDEX IF NOT EXISTS cnuploadidx ON containers (state, retries, retrydate);",
    "CREATE INDEX IF NOT EXISTS cndeleteidx ON containers (state, uploaddate);",
    "CREATE INDEX IF NOT EXISTS cnqueryidx ON containers (state, cntrid);",
    "CREATE INDEX IF NOT EXISTS imobjididx ON inodemap (fsinodeid, objid);",
    "CREATE INDEX IF NOT EXISTS eventdateidx ON eventrecords (eventdate);",
};

// Drops the tables of TableNames except eventrecords, so the event history outlives a run of this
// list. The indexes go with their tables, so both TableStmts and IndexStmts are needed to rebuild.
// IF EXISTS lets the list be run again after stopping halfway.
const std::array<std::string_view, 12> ResetStmts = {
    "drop table if exists uploadcache;",
    "drop table if exists inodehwm;",
    "drop table if exists snapinode;",
    "drop table if exists snappage;",
    "drop table if exists chunkcache;",
    "drop table if exists reconorder;",
    "drop table if exists inodecache;",
    "drop table if exists tempcntr;",
    "drop table if exists snapmount;",
    "drop table if exists globalattr;",
    "drop table if exists containers;",
    "drop table if exists inodemap;",
};

// The same twelve tables as in ResetStmts, again without eventrecords. A new table has to be added
// here by hand.
const std::array<std::string_view, 12> MonitoredTables = {
    "uploadcache", "inodehwm", "snapinode", "snappage", "chunkcache", "reconorder", "inodecache", "tempcntr", "snapmount", "globalattr", "containers", "inodemap",
};

// Must keep the order of TableStmts: containers is 10, with its statements at 20 and 21. If
// kTableCount grows and no name is added, the array still compiles and ends in an empty view.
const std::array<std::string_view, kTableCount> TableNames = {
    "uploadcache", "inodehwm", "snapinode", "snappage", "chunkcache", "reconorder", "inodecache", "tempcntr", "snapmount", "globalattr", "containers", "inodemap", "eventrecords",
};

// Name i is the index that IndexStmts[i] creates, so a rename has to be made in both lists.
const std::array<std::string_view, kIndexCount> IndexNames = {
    "ucfsidx", "ucuploadidx", "siparentidx", "simountidx", "spmountidx", "spcntridx", "rodigestidx", "ccdigestidx", "ccdamageidx", "cnuploadidx", "cndeleteidx", "cnqueryidx", "imobjididx", "eventdateidx",
};

// Yields one number, zero only when both tables are empty: 3 uploads and 40 recon rows give 43.
// Damaged uploads and rows of either pending value count too. Both tables must exist, or the query
// fails.
const std::string_view QueuedUploadsStmt =
    "select (select count(*) from uploadcache) + (select count(*) from reconorder);";

// These six hang together: uploads need their recon rows, those need the chunk rows, and those the
// containers that hold the chunks. They are also exactly the tables KeepStmts reads or writes. The
// plain CREATE of inodemap in TableStmts fails while the kept table is there.
const std::array<std::string_view, 6> KeptTables = {
    "uploadcache", "inodehwm", "chunkcache", "reconorder", "containers", "inodemap",
};

// Readies kept rows for a new run. Retry times move into the past, so undamaged uploads and
// unfinished dedup containers are due at once. Containers still being written are closed: the
// chunk count is recounted and the offset becomes the last chunk's end rounded up to a block, at
// least one block. With 4096-byte blocks, an end of 13192 gives 16384, and no chunks give 4096.
// The last statement lifts the inode watermark above the ids in use and never lowers it: a highest
// id of 620 gives 621, but a stored 900 stays. coalesce is needed because greatest() returns null
// if one argument is null.
const std::array<std::string_view, 5> KeepStmts = {
    "delete from containers where type=2;",
    "update uploadcache set retries=0, retrytime=utc_timestamp() - interval 31 second where damaged=0;",
    "update containers set retries=0, retrydate=utc_timestamp() - interval 31 second where type=1 and state<2;",
    "update containers cn set cn.chunkcount=(select count(*) from chunkcache cc where cc.cntrid=cn.cntrid), "
    "cn.cntroffset=greatest(cn.blocksize, coalesce((select ceil(max(cc.`offset`+cc.length)/cn.blocksize)*cn.blocksize "
    "from chunkcache cc where cc.cntrid=cn.cntrid), 0)), cn.state=1 where cn.type=1 and cn.state=0;",
    "insert into inodehwm (wmtype, hwm) select 0, greatest(coalesce(max(im.inodeid), 0), coalesce(max(im.fsinodeid), 0), "
    "(select coalesce(max(inodeid), 0) from uploadcache), (select coalesce(max(inodeid), 0) from reconorder)) + 1 "
    "from inodemap im on duplicate key update hwm=greatest(hwm, values(hwm));",
};

// The position is the id StmtText takes, so inserting in the middle shifts all later ids.
// Parameters bind in text order, and those after ON DUPLICATE KEY UPDATE are bound again:
// statement 2 takes 9 + 4 = 13. Batches have a fixed size: 31 takes 5 rows of 10 values, 33 takes
// 5 of 11, and 84 takes ten size and digest pairs and returns the pair's number, 0 to 9, with each
// hit. Statement 57 holds retries at 255, the top of an unsigned tinyint. On no rows, the sum in
// 47 and the maxima in 56 and 60 are null.
const std::array<std::string_view, kPreparedStmtCount> PreparedStmts = {
    /* 0 */ "select fsid, inodeid, filesize, objinfo, retries from uploadcache where fsid=? and inodeid=? and mbseq=?;",
    /* 1 */ "select mbseq from uploadcache where fsid=? and inodeid=?;",
    /* 2 */ "insert into uploadcache (fsid, inodeid, mbseq, hl, ll, filesize, objinfo, retries, retrytime) values (?,?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE filesize=?, objinfo=?, retries=?, retrytime=?;",
    /* 3 */ "delete from uploadcache where fsid=? and inodeid=? and mbseq=?;",
    /* 4 */ "select distinct fsid from uploadcache where retries<=? and retrytime<=? and damaged=0;",
    /* 5 */ "select fsid, inodeid, mbseq, filesize, objinfo, retries from uploadcache where fsid=? and retries<=? and retrytime<=? and damaged=0;",
    /* 6 */ "select 1 from reconorder ro force index (rodigestidx) join chunkcache cc on cc.digestvalue=ro.digestvalue and ro.size=cc.size join containers cn on cn.cntrid=cc.cntrid where cn.state!=2 and cn.retries<? and ro.fsid=? and ro.inodeid=? and ro.mbseq=? limit 1;",
    /* 7 */ "update uploadcache set retries=?, retrytime=? where fsid=? and inodeid=? and mbseq=?;",
    /* 8 */ "select hwm from inodehwm where wmtype=?;",
    /* 9 */ "insert into inodehwm (wmtype, hwm) values (?,?) ON DUPLICATE KEY UPDATE hwm=?;",
    /* 10 */ "insert into snapinode (inodeid, snapmountinodeid, parentinodeid, objid, objsize, hl, ll, objtype, ctime, mtime, atime, extattrsize, mode, childrenqueried) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE parentinodeid=?, objid=?, objsize=?, hl=?, ll=?, ctime=?, mtime=?, atime=?, extattrsize=?, mode=?, childrenqueried=?;",
    /* 11 */ "select snapmountinodeid, parentinodeid, objid, objsize, hl, ll, objtype, ctime, mtime, atime, extattrsize, mode, childrenqueried from snapinode where inodeid=?;",
    /* 12 */ "update snapinode set objsize=?, mtime=?, atime=?, extattrsize=?, mode=? where inodeid=?;",
    /* 13 */ "select inodeid from snapinode where snapmountinodeid=?;",
    /* 14 */ "select inodeid, ll, objtype from snapinode where parentinodeid=?;",
    /* 15 */ "delete from snapinode where inodeid=?;",
    /* 16 */ "delete from snapinode where snapmountinodeid=?;",
    /* 17 */ "update snapinode si set si.damaged=? where exists (select 1 from snappage sp where sp.inodeid=si.inodeid and sp.cntrid=?);",
    /* 18 */ "insert into snappage (inodeid, pagenum, snapmountinodeid, cntrid, cntroffset) values (?,?,?,?,?) ON DUPLICATE KEY UPDATE cntrid=?, cntroffset=?;",
    /* 19 */ "select cntrid, cntroffset from snappage where inodeid=? and pagenum=?;",
    /* 20 */ "select cntroffset from snappage where cntrid=?;",
    /* 21 */ "select pagenum, cntrid, cntroffset from snappage where inodeid=?;",
    /* 22 */ "select pagenum, cntrid, cntroffset from snappage where inodeid=? and pagenum>=? and pagenum<=?;",
    /* 23 */ "select pagenum, cntrid, cntroffset from snappage where snapmountinodeid=?;",
    /* 24 */ "delete from snappage where inodeid=?;",
    /* 25 */ "delete from snappage where inodeid=? and pagenum<0;",
    /* 26 */ "delete from snappage where snapmountinodeid=?;",
    /* 27 */ "select chunkid, size, cntrid from chunkcache where digestvalue=? and size=?;",
    /* 28 */ "select chunkid, size, digestvalue from reconorder where fsid=? and inodeid=? and mbseq=? and pending=0 order by `offset` asc;",
    /* 29 */ "select fsid, inodeid, mbseq, chunkid, `offset`, size, digestvalue, chunktype from reconorder where fsid=? and inodeid=? and mbseq=? and pending=0 and ((`offset`<? and `offset`+size>?) or (`offset`>=? and `offset`<?)) order by `offset` asc;",
    /* 30 */ "insert into reconorder (fsid, inodeid, mbseq, pending, chunkid, `offset`, size, digestvalue, chunktype, lastrefresh) values (?,?,?,?,?,?,?,?,?,?);",
    /* 31 */ "insert into reconorder (fsid, inodeid, mbseq, pending, chunkid, `offset`, size, digestvalue, chunktype, lastrefresh) values (?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?);",
    /* 32 */ "select `offset`, size from reconorder where fsid=? and inodeid=? and mbseq=? and pending=? order by `offset`;",
    /* 33 */ "insert into chunkcache (chunkid, chunktype, poolid, digestvalue, digesttype, size, cntrid, `offset`, length, flags, insdate) values (?,?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?,?),(?,?,?,?,?,?,?,?,?,?,?);",
    /* 34 */ "insert into chunkcache (chunkid, chunktype, poolid, digestvalue, digesttype, size, cntrid, `offset`, length, flags, insdate) values (?,?,?,?,?,?,?,?,?,?,?);",
    /* 35 */ "insert into inodecache (inodeid, fsinodeid, parentinodeid, objid, objsize, hl, ll, isdir, ctime, mtime, atime, extattrsize, mode) values (?,?,?,?,?,?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE parentinodeid=?, objid=?, objsize=?, hl=?, ll=?, ctime=?, mtime=?, atime=?, extattrsize=?, mode=?;",
    /* 36 */ "select fsinodeid, parentinodeid, objid, objsize, hl, ll, isdir, ctime, mtime, atime, extattrsize, mode from inodecache where inodeid=?;",
    /* 37 */ "delete from inodecache where inodeid=?;",
    /* 38 */ "insert into tempcntr (cntrid, cntrinfo) values (?,?) ON DUPLICATE KEY UPDATE cntrinfo=?;",
    /* 39 */ "select cntrid, cntrinfo from tempcntr;",
    /* 40 */ "insert into snapmount (inodeid, snapmountinfo) values (?,?) ON DUPLICATE KEY UPDATE snapmountinfo=?;",
    /* 41 */ "delete from snapmount where inodeid=?;",
    /* 42 */ "select inodeid, snapmountinfo from snapmount;",
    /* 43 */ "insert into globalattr (attrname, attrvalue) values (?,?) ON DUPLICATE KEY UPDATE attrvalue=?;",
    /* 44 */ "select attrvalue from globalattr where attrname=?;",
    /* 45 */ "select count(*) from chunkcache where cntrid=?;",
    /* 46 */ "select ro.size, ro.digestvalue from reconorder ro where ro.lastrefresh<? and not exists (select 1 from chunkcache cc where cc.size=ro.size and cc.digestvalue=ro.digestvalue) limit ? for update;",
    /* 47 */ "select count(*), sum(damaged) from uploadcache where fsid=?;",
    /* 48 */ "delete from uploadcache where fsid=? and inodeid=?;",
    /* 49 */ "delete from reconorder where fsid=? and inodeid=?;",
    /* 50 */ "insert into containers (cntrid, type, blocksize, maxsize, path, crtdate, chunkcount, cntroffset, state, uploaddate, retries, retrydate) values (?,?,?,?,?,?,?,?,?,?,?,?);",
    /* 51 */ "update containers set chunkcount=?, cntroffset=?, state=?, uploaddate=? where cntrid=?;",
    /* 52 */ "delete from containers where cntrid=?;",
    /* 53 */ "select cntrid, type, blocksize, maxsize, path, crtdate, chunkcount, cntroffset, state, uploaddate from containers where type=? and state=? and retries<=? and retrydate<=?;",
    /* 54 */ "select cntrid, type, blocksize, maxsize, path, crtdate, chunkcount, cntroffset, state, uploaddate from containers where cntrid=?;",
    // A container never uploaded is due only while no recon order names one
    // of its chunks: those chunks exist nowhere else.
    /* 55 */ "select cntrid, type, blocksize, maxsize, path, crtdate, chunkcount, cntroffset, state, uploaddate, retries from containers cn where type=? and ((state=? and uploaddate<?) or (state=? and retries>=? and not exists (select 1 from chunkcache cc join reconorder ro on ro.digestvalue=cc.digestvalue and ro.size=cc.size where cc.cntrid=cn.cntrid)));",
    /* 56 */ "select max(cntrid) from containers;",
    /* 57 */ "update containers set retries=least(retries,254)+1, retrydate=? where cntrid=?;",
    /* 58 */ "select state, count(cntrid), sum(cntroffset), sum(maxsize), sum(retries) from containers where type=? group by state;",
    /* 59 */ "delete from chunkcache where cntrid=?;",
    /* 60 */ "select max(chunkid) from chunkcache;",
    /* 61 */ "insert into inodemap (inodeid,fsinodeid,objid,parentinodeid) values (?,?,?,?) ON DUPLICATE KEY UPDATE objid=?;",
    /* 62 */ "select fsinodeid, objid, parentinodeid from inodemap where inodeid=?;",
    /* 63 */ "select inodeid from inodemap where objid=? and fsinodeid=?;",
    /* 64 */ "update reconorder set pending=1 where fsid=? and inodeid=? and mbseq=? and pending=0 and `offset`=?;",
    /* 65 */ "update reconorder set pending=0 where fsid=? and inodeid=? and mbseq=?;",
    /* 66 */ "delete from reconorder where fsid=? and inodeid=? and mbseq=? and pending=0;",
    /* 67 */ "delete from reconorder where fsid=? and inodeid=? and mbseq=? and pending=? and `offset`>=? and `offset`<?;",
    /* 68 */ "delete from reconorder where fsid=? and inodeid=? and mbseq=? and pending=? and `offset`>=?;",
    /* 69 */ "select 1 from reconorder where fsid=? and inodeid=? and mbseq=? and pending=0 and `offset`=0 limit 1;",
    /* 70 */ "select cntrid, `offset`, length, size, flags from chunkcache where digestvalue=? and size=?;",
    /* 71 */ "delete from inodemap where inodeid=? and fsinodeid=? and objid=?;",
    /* 72 */ "select count(*) from uploadcache;",
    /* 73 */ "select count(*) from reconorder;",
    /* 74 */ "select count(*) from chunkcache;",
    /* 75 */ "select count(*) from containers where type=?;",
    /* 76 */ "SHOW ENGINE INNODB STATUS;",
    /* 77 */ "delete from inodemap where fsinodeid=?;",
    /* 78 */ "select inodeid from inodemap where fsinodeid=?;",
    /* 79 */ "update uploadcache uc set damaged=1 where (fsid,inodeid,mbseq) in (select distinct ro.fsid, ro.inodeid, ro.mbseq from chunkcache cc join reconorder ro on cc.digestvalue=ro.digestvalue and cc.size=ro.size where cc.cntrid=?);",
    /* 80 */ "select inodeid from uploadcache where fsid=?;",
    /* 81 */ "select 1 from uploadcache where fsid=? and inodeid=? limit 1;",
    /* 82 */ "insert into eventrecords (eventtype, pid, eventdate, randseq, fsid, fsinodeid, parentinodeid, inodeid, handleid, opstring, errstring) values (?,?,?,?,?,?,?,?,?,?,?);",
    /* 83 */ "delete from eventrecords where eventdate<=?;",
    // The header row fixes the derived table's column types (a 20-byte binary
    // digest), so bound digests are neither turned into numbers nor cut short.
    /* 84 */ "with t1 (`99999`,`999999`,`9999999`) as (values (99999,999999,repeat(_binary'9',20)),(0,?,?),(1,?,?),(2,?,?),(3,?,?),(4,?,?),(5,?,?),(6,?,?),(7,?,?),(8,?,?),(9,?,?)) select t1.`99999`,cc.cntrid,cc.chunkid from t1 join chunkcache cc on t1.`999999`=cc.size and t1.`9999999`=cc.digestvalue;",
    /* 85 */ "select count(*), coalesce(sum(retries>=?),0) from containers where type=? and state=?;",
};

// Chooses by enumerator, not by position, so the cases can be reordered freely. The returned views
// point at string literals and stay valid for the whole run.
std::string_view TxnStmtText(TxnStmtIndex i) {
  switch (i) {
    // Unlike prepared statement 2, a duplicate key leaves retries and retrytime as they were, so
    // queueing the same file again does not restart its retry count. It therefore binds 11 values,
    // not 13.
    case TxnUploadCacheInsertInode:
      return "insert into uploadcache (fsid, inodeid, mbseq, hl, ll, filesize, objinfo, retries, retrytime)\nvalues (?,?,?,?,?,?,?,?,?) ON DUPLICATE KEY UPDATE filesize=?, objinfo=?;";
    case TxnInodeMapQueryObjid:
      return "select inodeid from inodemap where objid=? and fsinodeid=?;";
    // On a duplicate inodeid only objid changes; the fsinodeid and parentinodeid first stored
    // remain. objid is bound twice.
    case TxnInodeMapInsert:
      return "insert into inodemap (inodeid,fsinodeid,objid,parentinodeid) values (?,?,?,?) ON DUPLICATE KEY UPDATE objid=?;";
    // Has to run before prepared statement 65 sets the pending rows to 0: where both kinds share
    // an offset, that update would hit a duplicate primary key.
    case TxnDeleteReconOrderCommitted:
      return "delete from reconorder where fsid=? and inodeid=? and mbseq=? and pending=0;";
    case TxnUploadCacheDelete:
      return "delete from uploadcache where fsid=? and inodeid=? and mbseq=?;";
    // Returns a row if the container has at least one chunk. limit 1 stops at the first, where
    // prepared statement 45 counts them all.
    case TxnChunkCacheForCntr:
      return "select 1 from chunkcache where cntrid=? limit 1;";
    // Picks chunks named by recon orders but absent from the cache and not refreshed since the
    // cutoff. The row locks last until the transaction ends, so TxnUpdateLastRefresh belongs in
    // the same transaction. Orders sharing a chunk can return it more than once.
    case TxnRefreshBatch:
      return "select ro.size,ro.digestvalue from reconorder ro where (ro.lastrefresh is null or ro.lastrefresh<?) and not exists (select 1 from chunkcache cc where cc.size=ro.size and cc.digestvalue=ro.digestvalue) limit ? for update;";
    // Matches by size and digest rather than by file, so one call stamps every recon row naming
    // that chunk, and the next batch with the same cutoff passes over them all.
    case TxnUpdateLastRefresh:
      return "update reconorder set lastrefresh=? where size=? and digestvalue=?;";
    // Binds new path, old path, mount, old path, then the old prefix twice. With "/x", "/a/b" and
    // prefix "/a/b/", the row "/a/b" becomes "/x" and "/a/b/c" becomes "/x/c", while "/a/bc" stays
    // because the prefix ends in a slash. The binary casts make the match exact to the byte,
    // regardless of collation. substring and char_length both count characters, so multibyte names
    // are cut correctly. An empty prefix would match every row of the mount.
    case TxnSnapInodeRenameChildren:
      return "update snapinode set hl=concat(?, substring(hl, char_length(?)+1)) where snapmountinodeid=? and (cast(hl as binary) = cast(? as binary) or left(cast(hl as binary), length(?)) = cast(? as binary));";
    // The shared lock keeps the chunk row from being deleted until the transaction ends, while
    // others may hold it too. No row means the chunk is already gone.
    case TxnChunkCacheHoldHit:
      return "select chunkid from chunkcache where chunkid=? lock in share mode;";
    // Waits for transactions holding one of these chunks through TxnChunkCacheHoldHit, then keeps
    // new ones out. A check for orders made before this lock could be out of date, as such a
    // holder may still add one.
    case TxnChunkCacheLockForCntr:
      return "select chunkid from chunkcache where cntrid=? for update;";
    // The same test as in prepared statement 55. It joins on digest and size because
    // reconorder.chunkid may be null, and it counts rows of either pending value.
    case TxnChunkCacheNamedForCntr:
      return "select 1 from chunkcache cc join reconorder ro on ro.digestvalue=cc.digestvalue and ro.size=cc.size "
             "where cc.cntrid=? limit 1;";
    // Finds the uploads that prepared statement 79 would mark damaged for this container. distinct
    // is needed as a file with 40 chunks in it would otherwise come back 40 times.
    case UploadCacheQueryForCntrText:
      return "select distinct uc.fsid, uc.inodeid, uc.mbseq, uc.hl, uc.ll from chunkcache cc join reconorder ro on "
             "cc.digestvalue=ro.digestvalue and cc.size=ro.size join uploadcache uc on uc.fsid=ro.fsid and "
             "uc.inodeid=ro.inodeid and uc.mbseq=ro.mbseq where cc.cntrid=? order by uc.fsid, uc.inodeid, uc.mbseq;";
    // One row per fsid with its smallest mapped fsinodeid: uploads mapped to 910 and 455 give 455.
    // The inner join leaves out an fsid none of whose uploads is in inodemap.
    case UploadCacheQueryFsInodesText:
      return "select uc.fsid, min(im.fsinodeid) from uploadcache uc join inodemap im on im.inodeid=uc.inodeid "
             "group by uc.fsid;";
    // An unknown id gives an empty view, not an error, so the caller has to check for it.
    default:
      return {};
  }
}

std::string_view StmtText(int id) {
  // The range test comes first, so an enumerator of TxnStmtIndex is reachable here only if its
  // value lies outside 0 to kPreparedStmtCount - 1; a lower one would return a prepared statement
  // instead.
  if (id >= 0 && id < kPreparedStmtCount) return PreparedStmts[id];
  return TxnStmtText(static_cast<TxnStmtIndex>(id));
}

}  // namespace jorv::mountagent::db
