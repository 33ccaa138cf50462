/*
 * Puts together the client's log lines and hands them to the process-wide logger. WriteLine builds
 * the prefixed message and LineFields the ordered fields. The error functions write without asking
 * the trace manager, while entry and exit write only when EntryOn or ExitOn agrees.
 */
#include "api/pctx/ctxlog.h"

#include <fmt/format.h>

namespace jorv::api::pctx {

namespace {

// An empty request identifier adds no field: two caller fields give three entries without one and
// four with it.
logs::Fields LineFields(const std::string& requestID, std::string_view cls,
                        const logs::Fields& fields) {
  logs::Fields all;
  all.reserve(fields.size() + 2);
  if (!requestID.empty()) all.push_back(logs::String("requestID", requestID));
  all.push_back(logs::String("class", std::string(cls)));
  all.insert(all.end(), fields.begin(), fields.end());
  return all;
}

}  // namespace

namespace internal {

void WriteLine(logs::Level level, const Context& ctx, std::string_view cls, std::string_view msg,
               const logs::Fields& fields, const Loc& loc) {
  std::string text = fmt::format("[{}] {} {}", logs::ThreadNumber(), WhereAmI(loc), msg);
  logs::LogDirect(level, text, LineFields(RequestID(ctx), cls, fields));
}

}  // namespace internal

void ErrorWithContext(const Context& ctx, std::string_view cls, std::string_view msg,
                      const logs::Fields& fields, Loc loc) {
  internal::WriteLine(logs::Level::Error, ctx, cls, msg, fields, loc);
}

// With a request identifier loc is not used, since the message goes out without its prefix.
void errorWithContext(const Context& ctx, std::string_view cls, std::string_view msg,
                      const logs::Fields& fields, Loc loc) {
  std::string id = RequestID(ctx);
  if (id.empty()) {
    internal::WriteLine(logs::Level::Error, ctx, cls, msg, fields, loc);
    return;
  }
  logs::LogDirect(logs::Level::Error, msg, LineFields(id, cls, fields));
}

// The pointer is tested first, so with no manager installed the answer is false.
bool EntryOn(TraceFlag flag) {
  TraceMgr* m = InstalledTraceMgr();
  return m && m->FlagsMax() > 0 && m->FlagEnabled(TrEntry) && m->On(flag);
}

// Asks for FlagsMax above 1 where EntryOn asks for above 0: at exactly 1, entry lines can be
// written but exit lines cannot.
bool ExitOn(TraceFlag flag) {
  TraceMgr* m = InstalledTraceMgr();
  return m && m->FlagsMax() > 1 && m->FlagEnabled(TrExit) && m->On(flag);
}

void entry(const Context& ctx, TraceFlag flag, const logs::Fields& fields, Loc loc) {
  if (EntryOn(flag)) internal::WriteLine(logs::Level::Info, ctx, "entry", "-> Entry", fields, loc);
}

void exit(const Context& ctx, TraceFlag flag, const logs::Fields& fields, Loc loc) {
  if (ExitOn(flag)) internal::WriteLine(logs::Level::Info, ctx, "exit", "<- Exit", fields, loc);
}

}  // namespace jorv::api::pctx
