// The protocol client's log lines. Each goes through the process-wide default
// logger (no caller or function key of its own) with the message
// "[<thread number>] <WhereAmI location> <msg>", the field "requestID" when
// the context carries one (pctx.h), then "class", then the caller's fields.
//
// The location is `loc`: by default the call site of the logging function;
// entry, exit and errorWithContext name the call site of themselves, i.e. the
// operation. Helpers that log for their caller take a Loc and pass it on.
//
// Info and debug lines are gated by the installed TraceMgr (trace.h) before
// anything is built; error lines are always written.
#pragma once

#include <string_view>

#include "api/pctx/pctx.h"
#include "api/pctx/trace.h"
#include "api/pctx/whereami.h"
#include "common/logs/logs.h"

namespace jorv::api::pctx {

namespace internal {
void WriteLine(logs::Level level, const Context& ctx, std::string_view cls, std::string_view msg,
               const logs::Fields& fields, const Loc& loc);
}  // namespace internal

// Whether each kind of line below is written now. A caller that would spend
// something on a line's message asks first; fields are better given as a
// callable (logs::FieldsMaker), which the line functions call only then.
inline bool InfoOn(TraceFlag flag) { return FlagOn(flag); }
inline bool DebugOn(TraceFlag flag) { return FlagOn(flag) && debugMode(); }
// entry: "entry" and the area `flag` are on and tracing runs; exit likewise.
bool EntryOn(TraceFlag flag);
bool ExitOn(TraceFlag flag);

// An info line, written while tracing runs and `flag` is on.
inline void InfoWithContext(const Context& ctx, TraceFlag flag, std::string_view cls,
                            std::string_view msg, const logs::Fields& fields = {},
                            Loc loc = Loc::current()) {
  if (InfoOn(flag)) internal::WriteLine(logs::Level::Info, ctx, cls, msg, fields, loc);
}
template <logs::FieldsMaker F>
void InfoWithContext(const Context& ctx, TraceFlag flag, std::string_view cls, std::string_view msg,
                     F&& fields, Loc loc = Loc::current()) {
  if (InfoOn(flag)) internal::WriteLine(logs::Level::Info, ctx, cls, msg, fields(), loc);
}

// A debug line, written while debug mode is on, tracing runs and `flag` is on.
inline void debugWithContext(const Context& ctx, TraceFlag flag, std::string_view cls,
                             std::string_view msg, const logs::Fields& fields = {},
                             Loc loc = Loc::current()) {
  if (DebugOn(flag)) internal::WriteLine(logs::Level::Debug, ctx, cls, msg, fields, loc);
}
template <logs::FieldsMaker F>
void debugWithContext(const Context& ctx, TraceFlag flag, std::string_view cls, std::string_view msg,
                      F&& fields, Loc loc = Loc::current()) {
  if (DebugOn(flag)) internal::WriteLine(logs::Level::Debug, ctx, cls, msg, fields(), loc);
}

// An error line, always written.
void ErrorWithContext(const Context& ctx, std::string_view cls, std::string_view msg,
                      const logs::Fields& fields = {}, Loc loc = Loc::current());

// An error line, always written; when the context carries a request
// identifier the message goes out unchanged, without the prefix.
void errorWithContext(const Context& ctx, std::string_view cls, std::string_view msg,
                      const logs::Fields& fields = {}, Loc loc = Loc::current());

// "-> Entry" (class "entry") when "entry" and the operation's area `flag` are
// on and tracing runs; "<- Exit" (class "exit") likewise with "exit".
void entry(const Context& ctx, TraceFlag flag, const logs::Fields& fields = {},
           Loc loc = Loc::current());
void exit(const Context& ctx, TraceFlag flag, const logs::Fields& fields = {},
          Loc loc = Loc::current());
template <logs::FieldsMaker F>
void entry(const Context& ctx, TraceFlag flag, F&& fields, Loc loc = Loc::current()) {
  if (EntryOn(flag)) entry(ctx, flag, fields(), loc);
}
template <logs::FieldsMaker F>
void exit(const Context& ctx, TraceFlag flag, F&& fields, Loc loc = Loc::current()) {
  if (ExitOn(flag)) exit(ctx, flag, fields(), loc);
}

}  // namespace jorv::api::pctx
