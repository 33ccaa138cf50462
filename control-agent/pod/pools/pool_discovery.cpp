/*
 * Loads the pod's DIRECTORY pools from the storage server and keeps their figures, directories and
 * node credentials current. The full load (FetchPoolsFromKuvov1) matches product domains to their
 * destination pools, builds each record completely and only then stores it in pod.PoolsHM. The
 * later refreshes update registered records in place under the short lock mu, or add records
 * without credentials for pools they have not met. All server access goes through Query, and rows
 * are parsed into locals first, so a bad row never leaves a record half written. An error ends the
 * pass, but pools handled before it keep their new state.
 */
#include "control-agent/pod/pools/pool_discovery.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "api/admin_command.h"
#include "common/logs/logs.h"
#include "common/logs/tracer.h"
#include "control-agent/kuvo/command_text.h"
#include "control-agent/kuvo/kuvo_admc.h"
#include "control-agent/kuvo/kuvo_nodec.h"
#include "control-agent/kuvo/tracer.h"
#include "control-agent/pod/core/pod.h"
#include "control-agent/pod/credentials/credentials.h"
#include "control-agent/pod/credentials/pending_credential.h"
#include "control-agent/pod/pools/node_credential.h"
#include "control-agent/pod/pools/pool_internal.h"
#include "control-agent/util/server_values.h"
#include "security/sec/sec_errors.h"

namespace jorv::controlagent::pod {

namespace {

using internal::ScopeExit;
using internal::TextCell;

using Row = std::map<std::string, api::CellValue>;
// Passed to Query as a tolerated code where an empty answer is acceptable. The BU_COPYGROUPS query
// is the one that does not pass it.
constexpr uint16_t kNoMatch = 11;
// Savings arrive in MB and are published in bytes: 3 MB becomes 3145728.
constexpr int64_t kMB = 1048576;


// Works byte by byte. The cast to unsigned char is needed because toupper is undefined for
// negative char values.
std::string Upper(std::string_view s) {
  std::string u(s);
  for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return u;
}

bool IEquals(std::string_view a, std::string_view b) { return Upper(a) == Upper(b); }


// Turns an absent or non-text cell into an error with code 24, so a caller can stop before it
// publishes anything.
Result<std::string> Required(const Row& row, const std::string& col) {
  auto v = TextCell(row, col);
  if (!v) return errors::WithCode(errors::Errorf("column {} is missing or not text", col), 24, false);
  return *v;
}

// On success the pointer is never null: a reply without a result becomes an empty CommandResult,
// so callers loop over Tables or RawTexts without a check.
Result<std::shared_ptr<const api::CommandResult>> Query(Pod& pod, const std::string& cmd,
                                                         const std::vector<uint16_t>& tolerated) {
  if (!pod.Admc) return errors::WithCode(errors::New("no administrator client"), 24, false);
  auto [r, e] = pod.Admc->ExecSync(false, cmd, true, true, tolerated);
  if (e) return e;
  if (!r.Res) return std::make_shared<const api::CommandResult>();
  return r.Res;
}

// The whole text must be one number. "12.5" parses, while "12.5%", "1,234" and the empty text
// fail, because from_chars stops early or finds nothing.
Result<double> ParseFloat(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty())
    return errors::Errorf("parsing \"{}\": invalid syntax", text);
  return v;
}

// The figures of one STGPOOLS row, parsed before any is published.
struct Figures {
  std::string Name, Type, Access;
  double PctUtil = 0;
  uint64_t EstCapMB = 0;
  bool IsCompress = false, IsDedup = false, IsEncrypt = false;
  int64_t DedupSaving = 0, CompSaving = 0, TotalSpaceSaving = 0, PctEncrypted = 0;
};

// Every listed column must be present as text, and the first one that is missing or unreadable
// fails the whole row. The result is a plain value that touches no pool, so callers need no lock
// here.
Result<Figures> ReadFigures(Pod& pod, const Row& row, bool logPct) {
  Figures f;
  std::map<std::string, std::string> t;
  for (const char* col : {"STG_TYPE", "STGPOOL_NAME", "PCT_UTILIZED", "ACCESS", "EST_CAPACITY_MB", "COMPRESSED",
                          "DEDUPLICATE", "ENCRYPTED", "DEDUP_SPACE_SAVED_MB", "COMP_SPACE_SAVED_MB", "SPACE_SAVED_MB",
                          "PCT_ENCRYPTED"}) {
    auto v = Required(row, col);
    if (!v.ok()) return v.error();
    t[col] = *v;
  }
  f.Name = t["STGPOOL_NAME"];
  f.Type = t["STG_TYPE"];
  f.Access = t["ACCESS"];
  auto pct = CutPercent(t["PCT_UTILIZED"]);
  if (!pct.ok()) return pct.error();
  f.PctUtil = *pct;
  // Dereferencing ParseFloat without a check is sound at this point: CutPercent has already parsed
  // the same text successfully.
  if (logPct)
    logs::LogDebug(logs::TrApi, pod.PodLog("pct utilized"),
                   {logs::String("from server", t["PCT_UTILIZED"]), logs::Float("pctUtil", *ParseFloat(t["PCT_UTILIZED"])),
                    logs::Float("PctUtil", f.PctUtil)});
  auto cap = ParseFloat(t["EST_CAPACITY_MB"]);
  if (!cap.ok()) return cap.error();
  // Zero and negative capacities become 0, since converting a negative double to an unsigned type
  // is undefined. The fraction is dropped: 1023.7 gives 1023.
  f.EstCapMB = *cap <= 0 ? 0 : static_cast<uint64_t>(*cap);
  // flags and flagCols are parallel arrays: entry k of one belongs to entry k of the other, so
  // they must be extended together.
  bool* flags[] = {&f.IsCompress, &f.IsDedup, &f.IsEncrypt};
  const char* flagCols[] = {"COMPRESSED", "DEDUPLICATE", "ENCRYPTED"};
  for (int k = 0; k < 3; ++k) {
    auto b = util::StringToBool(t[flagCols[k]]);
    if (!b.ok()) return b.error();
    *flags[k] = *b;
  }
  // Each entry ties a column to its log texts and to the figure it fills; out points into f, which
  // outlives the table.
  struct Saving {
    const char* col;
    const char* msg;
    const char* mbKey;
    const char* byteKey;
    int64_t* out;
  } savings[] = {
      {"DEDUP_SPACE_SAVED_MB", "dedup saving", "dedupSaving MB", "DedupSaving (bytes)", &f.DedupSaving},
      {"COMP_SPACE_SAVED_MB", "compression saving", "compSaving MB", "CompSaving (bytes)", &f.CompSaving},
      {"SPACE_SAVED_MB", "space saved", "total space saved MB", "total space saved (bytes)", &f.TotalSpaceSaving},
  };
  for (auto& s : savings) {
    auto mb = util::StringToint64(t[s.col]);
    if (!mb.ok()) return mb.error();
    *s.out = *mb * kMB;
    logs::LogDebug(logs::TrApi, pod.PodLog(s.msg),
                   {logs::String("from server", t[s.col]), logs::Int(s.mbKey, *mb), logs::Int(s.byteKey, *s.out)});
  }
  auto enc = util::StringToint64(t["PCT_ENCRYPTED"]);
  if (!enc.ok()) return enc.error();
  f.PctEncrypted = *enc;
  return f;
}

// Writes the figures; the caller holds p.mu or owns p alone.
void Publish(Poolv1& p, const Figures& f) {
  // Name and Type are not written here; callers set them. CalculateStatus has to come last because
  // it derives Status from the PctUtil and EstCapMB just stored.
  p.Access = f.Access;
  p.PctUtil = f.PctUtil;
  p.EstCapMB = f.EstCapMB;
  p.IsCompress = f.IsCompress;
  p.IsDedup = f.IsDedup;
  p.IsEncrypt = f.IsEncrypt;
  p.DedupSaving = f.DedupSaving;
  p.CompSaving = f.CompSaving;
  p.TotalSpaceSaving = f.TotalSpaceSaving;
  p.PctEncrypted = f.PctEncrypted;
  (void)p.CalculateStatus();
}

// Takes its argument by value and strips the thousands separators from that copy: "1,024" becomes
// "1024M".
std::string Capacity(std::string mb) {
  std::erase(mb, ',');
  return mb + "M";
}

// The pool's directories: of every table, or of the first only.
Result<std::vector<PoolDirv1>> QueryDirs(Pod& pod, const std::string& poolName, bool everyTable) {
  // With the code tolerated, a pool without directories gives an empty list instead of an error.
  auto r = Query(pod, "SELECT * FROM STGPOOL_DIRS WHERE STGPOOL_NAME=" + kuvo::QuotedLiteral(poolName), {kNoMatch});
  if (!r.ok()) return r.error();
  std::vector<PoolDirv1> dirs;
  for (size_t k = 0; k < (*r)->Tables.size() && (everyTable || k == 0); ++k)
    for (const auto& row : (*r)->Tables[k].Rows) {
      PoolDirv1 d;
      auto pn = Required(row, "STGPOOL_NAME"), dn = Required(row, "DIR_NAME"), ac = Required(row, "ACCESS"),
           fr = Required(row, "FREE_SPACE_MB"), to = Required(row, "TOTAL_SPACE_MB");
      // One missing mandatory cell fails the whole list, so callers keep the directories they had.
      // FILE_SYSTEM and ABS_PATH below are optional and fall back to empty text.
      for (auto* v : {&pn, &dn, &ac, &fr, &to})
        if (!v->ok()) return v->error();
      d.PoolName = *pn;
      d.Directory = *dn;
      d.Access = *ac;
      d.FreeCap = Capacity(*fr);
      d.TotalCap = Capacity(*to);
      d.Filesystem = TextCell(row, "FILE_SYSTEM").value_or("");
      d.AbsolutePath = TextCell(row, "ABS_PATH").value_or("");
      dirs.push_back(std::move(d));
    }
  return dirs;
}

// This command is read as raw text lines, not as tables; findPoolIDFromShowSSP picks the ids out
// of them.
Result<std::vector<std::string>> ShowSSP(Pod& pod) {
  auto r = Query(pod, "SHOW SSP", {kNoMatch});
  if (!r.ok()) return r.error();
  return (*r)->RawTexts;
}

}  // namespace

// True when the name has exactly four dot-separated parts and the second equals the account,
// ignoring case. "N1.ACME.X.Y" belongs to "acme"; "ACME.X.Y" has three parts and does not. Empty
// parts count as parts.
bool AccountNode(std::string_view name, std::string_view account) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = name.find('.', i);
    parts.push_back(name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts.size() == 4 && IEquals(parts[1], account);
}

// Cuts to two decimals without rounding up: "45.678" gives 45.67. Negative values go down, as
// floor does: "-0.291" is kept as "-0.29", has a nonzero rest, and so gives -0.30.
Result<double> CutPercent(std::string_view text) {
  // Parsing first rejects malformed text, so the scan below only has to tell apart the forms of a
  // valid number.
  auto v = ParseFloat(text);
  if (!v.ok()) return v.error();
  // On the decimal text: 0.29 * 100 is 28.999... in binary.
  size_t i = 0;
  const bool neg = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  size_t digits = i;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Text that does not start with digits followed by a point or the end, such as ".5" or "1e5",
  // takes the binary calculation instead.
  if (digits == i || (digits < text.size() && text[digits] != '.')) return std::floor(*v * 100) / 100;
  size_t end = digits + 1;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (digits < text.size() && end != text.size()) return std::floor(*v * 100) / 100;  // an exponent
  // Keeps the integer digits, the point and at most two decimals. The min covers text that ends
  // sooner, such as "7", and the next line removes a point left at the end.
  const std::string_view kept = text.substr(0, std::min(text.size(), digits + 3));
  auto cut = ParseFloat(kept.back() == '.' ? kept.substr(0, kept.size() - 1) : kept);
  if (!cut.ok()) return cut.error();
  // Only nonzero digits beyond the second decimal count as dropped, so "-1.500" stays -1.50 while
  // "-1.501" becomes -1.51.
  const bool dropped = text.substr(kept.size()).find_first_not_of("0") != std::string_view::npos;
  return neg && dropped ? *cut - 0.01 : *cut;
}

// Gives 0 when no line names the pool, and an error with code 25 when a line names it but has no
// readable number in parentheses. The search respects case, so callers pass the name in upper
// case. For POOL1, a line like "-> Pool POOL1(3)" gives 3.
Result<int64_t> findPoolIDFromShowSSP(std::string_view name, const std::vector<std::string>& lines) {
  logs::Entry(logs::TrApi, {logs::String("name", std::string(name))});
  int64_t id = 0;
  // Captures id by reference, so the exit trace shows the value held at whichever return is taken.
  ScopeExit exit{[&] { logs::Exit(logs::TrApi, {logs::Int("id", id)}); }};
  const std::string needle = "Pool " + std::string(name);
  for (const auto& line : lines) {
    size_t at = std::string::npos;
    // Goes on searching the same line after a partial match, since the full name may still follow
    // a longer one.
    for (size_t from = 0; (from = line.find(needle, from)) != std::string::npos; ++from) {
      const size_t after = from + needle.size();
      // "Pool POOL1" must not take the line of POOL10.
      if (after == line.size() || line[after] == ' ' || line[after] == '(') {
        at = from;
        break;
      }
    }
    // A match at the very start of a line is passed over as well; text has to precede it.
    if (at == std::string::npos || at == 0) continue;
    const std::string_view rest = std::string_view(line).substr(at);
    // Both parentheses are looked up from the match onward, so any that stand earlier in the line
    // are ignored.
    const size_t open = rest.find('('), close = rest.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
      return errors::WithCode(errors::Errorf("no pool id for {} in \"{}\"", name, line), 25, false);
    auto n = util::ParseDecimal(rest.substr(open + 1, close - open - 1));
    if (!n.ok()) return errors::WithCode(errors::Errorf("no pool id for {} in \"{}\"", name, line), 25, false);
    id = *n;
    return id;
  }
  return id;
}

// Goes from domains to the destination pool of each, then to the nodes of each domain, keeping the
// nodes that belong to this account. Besides its result it fills pod.NodeServerMap for replica
// nodes. An error in any query or mandatory cell discards the whole list.
Result<std::vector<HuxPool>> FindHuxPools(Pod& pod) {
  const std::string account = pod.PUser ? pod.PUser->Name : std::string();
  auto doms = Query(pod, "SELECT DOMAIN_NAME FROM DOMAINS WHERE DOMAINTYPE='JORV'", {kNoMatch});
  if (!doms.ok()) return doms.error();
  std::vector<std::string> names;
  for (const auto& t : (*doms)->Tables)
    for (const auto& row : t.Rows) {
      auto n = Required(row, "DOMAIN_NAME");
      if (!n.ok()) return n.error();
      names.push_back(*n);
    }
  logs::LogDebug(logs::TrApi, pod.PodLog("Jorv domains found on server"),
                 {logs::String("domains", fmt::format("{}", fmt::join(names, ",")))});
  std::vector<HuxPool> out;
  for (const auto& domain : names) {
    auto dest = Query(pod,
                      "SELECT DESTINATION FROM BU_COPYGROUPS WHERE DOMAIN_NAME=" + kuvo::QuotedLiteral(domain) +
                          " AND SET_NAME='ACTIVE' AND CLASS_NAME='STANDARD' AND COPYGROUP_NAME='STANDARD'",
                      {});
    // No code is tolerated for this query, so a failure ends the discovery, while a successful
    // answer without rows only skips the domain.
    if (!dest.ok()) return dest.error();
    if ((*dest)->Tables.empty() || (*dest)->Tables[0].Rows.empty()) continue;
    // Only the first row decides the destination.
    auto destination = Required((*dest)->Tables[0].Rows[0], "DESTINATION");
    if (!destination.ok()) return destination.error();
    HuxPool hp{domain, *destination, {}};
    hp.Credentials.reserve(5);
    logs::LogDebug(logs::TrApi, pod.PodLog("found hux pool"), {logs::String("name", hp.Name)});
    auto nodes = Query(pod, "SELECT * FROM NODES WHERE DOMAIN_NAME=" + kuvo::QuotedLiteral(domain), {kNoMatch});
    if (!nodes.ok()) return nodes.error();
    for (const auto& t : (*nodes)->Tables)
      for (const auto& row : t.Rows) {
        // These cells are checked before the account filter, so the row of a foreign node must
        // have them too.
        auto name = Required(row, "NODE_NAME"), id = Required(row, "NODE_ID"), mode = Required(row, "REPL_MODE");
        for (auto* v : {&name, &id, &mode})
          if (!v->ok()) return v->error();
        if (!AccountNode(*name, account)) continue;
        auto c = std::make_shared<PoolCredential>();
        c->User = *name;
        auto n = util::ParseDecimal(*id);
        // An unreadable id becomes 0 and does not stop the discovery. The id is later the key in
        // the pool's Credentials.
        c->ID = n.ok() ? static_cast<int32_t>(*n) : 0;
        c->IsReplica = *mode == "RECEIVE" || *mode == "SYNCRECEIVE";
        // CONTACT is kept for non-replica nodes only, because the load looks for the unstaged mark
        // there. For replicas the partner server is recorded by node name instead; its absence is
        // only warned about.
        if (!c->IsReplica) {
          c->contact = TextCell(row, "CONTACT").value_or("");
        } else if (auto srv = TextCell(row, "REPLICATION_PRIMARY_SERVER")) {
          pod.NodeServerMap.Store(*name, *srv);
        } else {
          logs::LogWarning(pod.PodLog(fmt::format(
              "replica node {} misses replication_primary_server, subsequent replication could fail.", *name)));
        }
        logs::LogDebug(logs::TrApi, pod.PodLog("Found jorv node for pool"),
                       {logs::String("pool name", hp.Name), logs::String("node", *name)});
        hp.Credentials.push_back(std::move(c));
      }
    out.push_back(std::move(hp));
  }
  return out;
}

// Runs the domain, SHOW SSP and STGPOOLS queries once each, then one directory query per pool.
// With immediateEntryOnly set, volumes are not loaded, but node clients are still created.
Error FetchPoolsFromKuvov1(Pod& pod, bool immediateEntryOnly, logs::FederalTracer* federal,
                           const VolumeLoader& loadVolumes) {
  logs::LogInfo(pod.PodLog(immediateEntryOnly ? "Reconciling stgpools with Storage Strivel server..."
                                              : "Reconciling volumes with Storage Strivel server..."),
                {logs::Bool("immediate entries only", immediateEntryOnly)});
  // Paired with the call in the guard below, which undoes it on every way out.
  if (federal) kuvo::specialTracer().QuiesceTracer(*federal, true);
  // Declared before the guard because the guard refers to it and must be destroyed first.
  Error err;
  ScopeExit done{[&] {
    logs::LogInfo(pod.PodLog(immediateEntryOnly ? "Reconciling stgpools process is done"
                                                : "Reconciling volume process is done"),
                  logs::ErrIfAny(err));
    if (federal) kuvo::specialTracer().QuiesceTracer(*federal, false);
  }};

  // A lambda lets the many early returns below end in a single assignment to err.
  auto run = [&]() -> Error {
    auto hux = FindHuxPools(pod);
    if (!hux.ok()) return hux.error();
    auto ssp = ShowSSP(pod);
    if (!ssp.ok()) return ssp.error();
    auto stg = Query(pod, "SELECT * FROM STGPOOLS", {kNoMatch});
    if (!stg.ok()) return stg.error();
    for (const auto& t : (*stg)->Tables)
      for (const auto& row : t.Rows) {
        // A row without STG_TYPE compares unequal too and is skipped like a pool of another type.
        if (TextCell(row, "STG_TYPE") != std::optional<std::string>("DIRECTORY")) continue;
        logs::LogDebug(logs::TrApi, pod.PodLog("Processing pool"),
                       {logs::String("pool name", TextCell(row, "STGPOOL_NAME").value_or(""))});
        auto f = ReadFigures(pod, row, true);
        if (!f.ok()) return f.error();
        auto pool = std::make_shared<Poolv1>();
        pool->pod = &pod;
        pool->Name = f->Name;
        pool->Type = f->Type;
        Publish(*pool, *f);
        // The load reads the directories from every returned table; the refreshes use only the
        // first.
        auto dirs = QueryDirs(pod, pool->Name, true);
        if (!dirs.ok()) return dirs.error();
        pool->Dirs = std::move(*dirs);
        pool->NumAssignedDir = static_cast<int64_t>(pool->Dirs.size());
        // Several domains may share one destination, so there is no break: the nodes of all of
        // them join the pool. If more than one is not a replica, the last one met becomes the
        // primary.
        for (const auto& hp : *hux) {
          if (hp.Name != pool->Name) continue;
          for (const auto& c : hp.Credentials) {
            pool->Credentials.Store(c->ID, c);
            if (!c->IsReplica) {
              pool->PrimaryCredential = c;
              // Takes the unstaged state from the contact text the server holds for the node.
              if (c->contact.find(";unstaged") != std::string::npos) pool->Unstaged = 1;
            }
            // Must be set before the steps below: both the volume load and the node client skip
            // credentials whose isDone is still 0.
            c->isDone = 1;
          }
        }
        // The id stays 0 when SHOW SSP does not list the pool, and the pool is still stored, under
        // key 0.
        auto id = findPoolIDFromShowSSP(Upper(pool->Name), *ssp);
        if (!id.ok()) return id.error();
        pool->ID = *id;
        if (!immediateEntryOnly) {
          Error e;
          // Returning true moves on to the next credential and false stops the walk, so the first
          // failing load ends it and its error is left in e.
          pool->Credentials.Range([&](const int32_t&, const std::shared_ptr<PoolCredential>& c) {
            if (c->isDone.load() <= 0) return true;
            if (c->IsReplica) c->SetLastRefreshTime(jorv::util::Time::Now());
            if (loadVolumes) e = loadVolumes(*pool, *c);
            return !e;
          });
          if (e) return e;
        }
        auto& primary = pool->PrimaryCredential;
        // A pool without a primary still has its default credential with isDone 0, and therefore
        // gets no node client.
        if (primary->isDone.load() > 0) {
          // Comes before the read of the store, so that a password change still pending for this
          // node is dealt with first.
          SettlePendingNodePassword(pod, primary->User);
          StoredCredential stored = GetNodeCredential(primary->User);
          // Only a node that is not in the store is repaired, and only once. The second read then
          // decides: if the password is still empty, the load ends with the store's error or,
          // lacking one, a plain one.
          if (sec::IsError(stored.err, ErrCredentialNotProtected)) {
            if (Error e = RepairNodeCredential(pod, primary->User)) return e;
            stored = GetNodeCredential(primary->User);
          }
          if (stored.password.empty()) return stored.err ? stored.err : errors::New("empty node password");
          auto nc = kuvo::NewKuvoNodec(primary->User, stored.password, pod.KuvoS.ServerAddr,
                                       static_cast<int>(pod.KuvoS.ServerPort), pod.Secret, pod.IsCA, pod.AgentHost,
                                       static_cast<int32_t>(pool->ID));
          if (!nc.ok()) return nc.error();
          // No lock is needed for nodeC because the record is not yet in the registry.
          primary->nodeC = std::shared_ptr<kuvo::KuvoNodec>(std::move(*nc));
        }
        logs::LogDebug(logs::TrApi, pod.PodLog("added pool to pool list"), {logs::String("pool name", pool->Name)});
        // Storing comes last, so registry readers find the pool with its credentials and client in
        // place. It is not stamped here: LastRefreshed stays at the zero time until a refresh
        // reports the pool.
        pod.PoolsHM.Store(pool->ID, pool);
      }
    return {};
  };
  err = run();
  return err;
}

Error RefreshForNewPools(Pod& pod) { return RefreshForNewPoolsAt(pod, jorv::util::Time::Now()); }

// Every pool reported in one pass gets the same refreshTime, which lets GetPools tell them from
// pools the server no longer lists. Those are not removed; they merely keep an older stamp.
Error RefreshForNewPoolsAt(Pod& pod, jorv::util::Time refreshTime) {
  auto stg = Query(pod, "SELECT * FROM STGPOOLS", {kNoMatch});
  if (!stg.ok()) return stg.error();
  // Filled on the first name that is not registered and reused for the rest, so a pass that meets
  // only known pools never sends SHOW SSP.
  std::optional<std::vector<std::string>> ssp;
  for (const auto& t : (*stg)->Tables)
    for (const auto& row : t.Rows) {
      if (TextCell(row, "STG_TYPE") != std::optional<std::string>("DIRECTORY")) continue;
      const std::string name = TextCell(row, "STGPOOL_NAME").value_or("");
      logs::LogDebug(logs::TrApi, pod.PodLog("Processing pool"), {logs::String("pool name", name)});
      auto f = ReadFigures(pod, row, false);
      if (!f.ok()) return f.error();
      // Queried before any lock is taken, so mu is held only for the assignments and readers do
      // not wait on the server.
      auto dirs = QueryDirs(pod, f->Name, false);
      if (!dirs.ok()) return dirs.error();
      std::shared_ptr<Poolv1> pool = PoolExists(pod, f->Name);
      int64_t id = 0;
      if (!pool) {
        if (!ssp) {
          auto lines = ShowSSP(pod);
          if (!lines.ok()) return lines.error();
          ssp = std::move(*lines);
        }
        auto found = findPoolIDFromShowSSP(Upper(f->Name), *ssp);
        if (!found.ok()) return found.error();
        id = *found;
        // A registered record under that id is the same pool renamed: it
        // keeps its credentials and the lock its holders wait on.
        if (id != 0)
          if (auto known = pod.PoolsHM.Load(id)) pool = *known;
      }
      if (pool) {
        {
          // Name, figures and directories change under one lock, so a reader holding mu sees them
          // all from the same pass.
          std::lock_guard l(pool->mu);
          pool->Name = f->Name;
          Publish(*pool, *f);
          pool->Dirs = std::move(*dirs);
          pool->NumAssignedDir = static_cast<int64_t>(pool->Dirs.size());
        }
        // The stamp is an atomic and needs no lock. It follows the update, so a pool counted as
        // refreshed already has its new figures.
        pool->StampRefreshed(refreshTime);
        continue;
      }
      // A pool first met here gets no credentials: PrimaryCredential remains the default one with
      // an empty User.
      pool = std::make_shared<Poolv1>();
      pool->pod = &pod;
      pool->Name = f->Name;
      pool->Type = f->Type;
      Publish(*pool, *f);
      pool->Dirs = std::move(*dirs);
      pool->NumAssignedDir = static_cast<int64_t>(pool->Dirs.size());
      pool->ID = id;
      pool->StampRefreshed(refreshTime);
      logs::LogDebug(logs::TrApi, pod.PodLog("Added pool to pool list"), {logs::String("pool name", pool->Name)});
      // Pools without an id share the key 0: the later one replaces the
      // earlier. Two refreshes that meet the same new pool keep the first record.
      if (pool->ID == 0) {
        pod.PoolsHM.Store(0, pool);
        continue;
      }
      auto [kept, loaded] = pod.PoolsHM.LoadOrStore(pool->ID, pool);
      if (loaded) {
        // Another thread registered this id first. Its record stays, because others may already
        // hold it, and receives this pass's figures. The directories come from pool, since dirs
        // was moved into it above.
        std::lock_guard l(kept->mu);
        kept->Name = f->Name;
        Publish(*kept, *f);
        kept->Dirs = pool->Dirs;
        kept->NumAssignedDir = pool->NumAssignedDir;
      }
      // Covers both outcomes: kept is either the earlier record or the one just stored, for which
      // repeating the same stamp changes nothing.
      kept->StampRefreshed(refreshTime);
    }
  return {};
}

// Replaces only the directories and their count; figures and refresh stamp stay as they are. On a
// query error the old directories remain.
Error RefreshPoolForStgdirs(Pod& pod, const std::shared_ptr<Poolv1>& pool) {
  if (!pool) return errors::New("invalid pool pointer (nil)");
  std::string name;
  {
    // The name is copied under the lock, which is released before the query, so a slow server does
    // not hold up readers of the pool.
    std::lock_guard l(pool->mu);
    name = pool->Name;
  }
  auto dirs = QueryDirs(pod, name, false);
  if (!dirs.ok()) return dirs.error();
  std::lock_guard l(pool->mu);
  pool->Dirs = std::move(*dirs);
  pool->NumAssignedDir = static_cast<int64_t>(pool->Dirs.size());
  return {};
}

}  // namespace jorv::controlagent::pod
