/*
 * Builds access-log lines and wraps request handlers in layers that log them and that turn
 * exceptions into status 500. A logging layer fills a set of parameters on arrival, has the
 * formatter write one line, runs the inner handler and writes the second line from a destructor.
 * The account-marking variant leaves a pointer to its per-request state in the request's env,
 * where SetLogAccount finds it and releases the held arrival line. The recovery layer belongs
 * inside the logging layer, so that the 500 it sets is already in the response when the completion
 * line is made.
 */
#include "control-agent/api/request_log.h"

#include <execinfo.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <ctime>
#include <exception>

#include <fmt/format.h>

namespace jorv::controlagent::api {

namespace {

// Go-style host:port split: "[::1]:5" -> "::1"; none when it is no pair.
std::optional<std::string_view> HostOf(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    return host.substr(1, host.size() - 2);
  }
  // An IPv6 address without brackets is ambiguous and is refused: "::1" splits into ":" and "1",
  // and the colon left in the host shows it. The caller then logs the whole address.
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  return host;
}

// The user name of an absolute-form target's user information.
std::string UserOf(std::string_view url) {
  size_t scheme = url.find("://");
  // A target that starts with a slash is a path, even if a URL with user information appears in
  // its query. front() is valid here, as a match was found and url is therefore not empty.
  if (scheme == std::string_view::npos || url.front() == '/') return {};
  std::string_view rest = url.substr(scheme + 3);
  // Cut at the first '/', '?' or '#', so an '@' further along in the path is not taken for the end
  // of user information.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  // The name ends at the first colon or at the '@', whichever comes first. "ann:pw@host" gives
  // "ann", leaving the password out of the user field; in "ann@host:80" the colon lies behind the
  // '@' and the name is "ann" again.
  std::string_view user = authority.substr(0, std::min(authority.find(':'), at));
  // A name that cannot be unescaped is used as it was sent.
  return http::PathUnescape(user).value_or(std::string(user));
}

std::string FormatTime(std::chrono::system_clock::time_point ts) {
  std::time_t t = std::chrono::system_clock::to_time_t(ts);
  // Every request formats its arrival second twice, and requests come
  // many a second: the last one is kept per thread.
  thread_local std::time_t lastT = -1;
  thread_local std::string last;
  // The key is the whole second, which is as fine as the line shows, so times within one second
  // share the text.
  if (t == lastT) return last;
  std::tm l{};
  localtime_r(&t, &l);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Minutes east of UTC. An offset of 3600 seconds becomes 60 and prints as +0100; -12600 becomes
  // -210 and prints as -0330. The sign is taken first, so that division and remainder work on a
  // positive number.
  long off = l.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  last = fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", l.tm_mday, kMonths[l.tm_mon], l.tm_year + 1900,
                     l.tm_hour, l.tm_min, l.tm_sec, sign, off / 60, off % 60);
  lastT = t;
  return last;
}

// Decodes one UTF-8 character at s[i]; 0 bytes when it is not valid.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  size_t n;
  // min is the smallest code point that needs a sequence of this length. It is compared at the end
  // to reject overlong forms: C0 AF decodes to 0x2F, below 0x80.
  char32_t r, min;
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07, min = 0x10000;
  else return {0, 0};
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form, even when the bit pattern is
  // well made.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Format characters and spaces other than the ASCII one, which the C
// library may count as graphic.
bool IsFormatOrSpace(char32_t r) {
  // Both ends of a range are included. The first two rows are the spaces, the rest the format
  // characters.
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00A0, 0x00A0},   {0x1680, 0x1680},   {0x2000, 0x200A},   {0x2028, 0x2029},   {0x202F, 0x202F},
      {0x205F, 0x205F},   {0x3000, 0x3000},
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (auto [lo, hi] : kRanges)
    if (r >= lo && r <= hi) return true;
  return false;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r) {
  // ASCII is settled without the locale, so these characters print the same even if the locale
  // below cannot be had.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Made once, on the first character beyond ASCII, and kept for the life of the process. Having
  // its own locale makes the result independent of what the process has set. If it cannot be made,
  // all characters beyond ASCII are escaped.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return false;
  if (IsFormatOrSpace(r)) return false;
  // The upper limit is open because planes 15 and 16, from 0xF0000 on, are set aside for private
  // use.
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  return iswgraph_l(static_cast<wint_t>(r), utf8) != 0;
}

void Log(const recoveryHandler& h, std::string_view text) {
  if (h.logger) return h.logger->Println(text);
  std::time_t t = std::time(nullptr);
  std::tm l{};
  localtime_r(&t, &l);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", l.tm_year + 1900, l.tm_mon + 1,
                                 l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec, text);
  // One write, so that entries of concurrent requests do not interleave.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Called after the exception was caught, so the frames are those of the recovery layer and its
// callers. At most 64 are listed, and "?" stands in when the names could not be allocated. The
// names and their array are one block, so a single free releases them.
std::string Stack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out = "request thread stack:";
  for (int i = 0; i < n; ++i) out += fmt::format("\n  #{} {}", i, names ? names[i] : "?");
  free(names);
  return out;
}

}  // namespace

void appendQuoted(std::string& buf, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (n == 0) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      buf += "\\x";
      buf += kHex[c >> 4];
      buf += kHex[c & 15];
      // Only one byte is passed over, and decoding starts afresh at the next. The surrogate ED A0
      // 80 thus comes out as three escapes, and a valid character after a bad byte is kept.
      ++i;
      continue;
    }
    std::string_view bytes = s.substr(i, n);
    i += n;
    // Has to come before the test for printable characters, which both of these would pass
    // unescaped.
    if (r == '"' || r == '\\') {
      buf += '\\';
      buf += static_cast<char>(r);
    } else if (IsPrint(r)) {
      buf += bytes;
    } else {
      switch (r) {
        case '\a': buf += "\\a"; break;
        case '\b': buf += "\\b"; break;
        case '\f': buf += "\\f"; break;
        case '\n': buf += "\\n"; break;
        case '\r': buf += "\\r"; break;
        case '\t': buf += "\\t"; break;
        case '\v': buf += "\\v"; break;
        default:
          if (r < ' ') buf += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          else if (r <= 0xFFFF) buf += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          else buf += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
      }
    }
  }
}

std::string buildCommonLogLine(const http::Request& req, std::chrono::system_clock::time_point ts, int status,
                               int64_t size, std::string_view url) {
  std::string_view host = HostOf(req.remoteAddr).value_or(req.remoteAddr);
  std::string user = UserOf(url);
  if (user.empty()) user = "-";
  // The request's current target is preferred and url serves only when that is empty, whereas the
  // user name is always read from url.
  std::string_view uri = req.target.empty() ? url : std::string_view(req.target);
  std::string buf;
  // An estimate to spare reallocations: one and a half times the variable parts, leaving room for
  // escapes, plus 75 for the rest. A longer line still fits, as the string grows.
  buf.reserve(3 * (host.size() + user.size() + uri.size() + req.method.size() + req.proto.size()) / 2 + 75);
  buf += host;
  buf += " - ";
  buf += user;
  buf += " [";
  buf += FormatTime(ts);
  buf += "] \"";
  buf += req.method;
  buf += ' ';
  appendQuoted(buf, uri);
  buf += ' ';
  buf += req.proto;
  buf += "\" ";
  buf += std::to_string(status);
  buf += ' ';
  buf += std::to_string(size);
  return buf;
}

void writeLog(const LogWriter& writer, const LogFormatterParams& p) {
  std::string line = buildCommonLogLine(*p.Request, p.TimeStamp, p.StatusCode, p.Size, p.URL);
  line += '\n';
  writer(line);
}

http::Handler LoggingHandler(LogWriter writer, http::Handler handler, LogFormatter formatter) {
  return [writer = std::move(writer), handler = std::move(handler), formatter = std::move(formatter)](
             http::Request& r, http::Response& w) {
    LogFormatterParams p{&r, r.target, std::chrono::system_clock::now(), 0, 0};
    formatter(writer, p);
    // Runs on every way out, so that a request the recovery layer did not
    // catch still has its completion line.
    struct Completion {
      const LogWriter& writer;
      const LogFormatter& formatter;
      LogFormatterParams& p;
      http::Response& w;
      // Destructors are noexcept by default, so an exception from the formatter or the writer in
      // here would end the process.
      ~Completion() {
        p.StatusCode = w.Status() ? w.Status() : 200;
        p.Size = static_cast<int64_t>(w.BytesWritten());
        formatter(writer, p);
      }
    } completion{writer, formatter, p, w};
    handler(r, w);
  };
}

namespace {

// The r.env key of the account-marking layer's state of one request.
constexpr const char* kLogState = "access-log";

// One request in the account-marking layer; lives on the layer's frame for
// the whole request, which runs on one thread.
struct AccountLog {
  // Both references point into the layer's closure, and r.env holds a bare pointer to this object,
  // so neither may be used after the layer's frame is gone.
  const AccountLogWriter& writer;
  const LogFormatter& formatter;
  LogFormatterParams p;
  std::string account;
  bool arrivalWritten = false;

  void Write(const LogFormatterParams& params) {
    // Wraps the account writer as a plain LogWriter, so that one formatter serves both logging
    // layers. The account is read when the line is written, not when the state was created.
    formatter([this](std::string_view line) { writer(line, account); }, params);
  }
  void WriteArrival() {
    if (arrivalWritten) return;
    arrivalWritten = true;
    // A copy, so that p keeps its fields for the completion line. The time stamp stays that of the
    // arrival, however late the line is released.
    LogFormatterParams arrival = p;
    arrival.StatusCode = 0;
    arrival.Size = 0;
    Write(arrival);
  }
};

}  // namespace

http::Handler AccountLoggingHandler(AccountLogWriter writer, http::Handler handler, LogFormatter formatter) {
  return [writer = std::move(writer), handler = std::move(handler), formatter = std::move(formatter)](
             http::Request& r, http::Response& w) {
    AccountLog log{writer, formatter, {&r, r.target, std::chrono::system_clock::now(), 0, 0}, {}, false};
    // Runs on every way out, as in LoggingHandler.
    struct Completion {
      AccountLog& log;
      http::Request& r;
      http::Response& w;
      ~Completion() {
        // The entry goes first because it points to an object about to end. WriteArrival does
        // nothing if an account has already released the line; otherwise it puts the arrival line
        // ahead of the completion line.
        r.env.erase(kLogState);
        log.WriteArrival();
        log.p.StatusCode = w.Status() ? w.Status() : 200;
        log.p.Size = static_cast<int64_t>(w.BytesWritten());
        log.Write(log.p);
      }
    } completion{log, r, w};
    r.env[kLogState] = &log;
    handler(r, w);
  };
}

void SetLogAccount(http::Request& r, std::string account) {
  auto it = r.env.find(kLogState);
  if (it == r.env.end()) return;
  // The pointer form of any_cast gives null for another type instead of throwing; the stored type
  // is AccountLog*, so it has to match the assignment in the layer exactly. A second call for the
  // same request changes the account of the completion line only.
  auto* log = std::any_cast<AccountLog*>(&it->second);
  if (!log || !*log) return;
  (*log)->account = std::move(account);
  (*log)->WriteArrival();
}

RecoveryOption PrintRecoveryStack(bool print) {
  return [print](recoveryHandler& h) { h.printStack = print; };
}

RecoveryOption RecoveryLogger(std::shared_ptr<RecoveryHandlerLogger> logger) {
  // Copies the pointer and does not move it, since the same option is applied again for each
  // handler the middleware wraps.
  return [logger = std::move(logger)](recoveryHandler& h) { h.logger = logger; };
}

http::Middleware RecoveryHandler(std::vector<RecoveryOption> options) {
  return [options = std::move(options)](http::Handler next) -> http::Handler {
    // Every wrapped handler gets its own settings object, shared by all copies of the returned
    // function. It is not changed after the options have run, so requests only read it.
    auto h = std::make_shared<recoveryHandler>();
    h->handler = std::move(next);
    for (auto& o : options) o(*h);
    return [h](http::Request& r, http::Response& w) {
      std::string value;
      try {
        h->handler(r, w);
        return;
      } catch (const std::exception& e) {
        // The text is copied because the exception is destroyed at the end of the catch block,
        // before it is logged.
        value = e.what();
      } catch (...) {
        value = "unknown exception";
      }
      w.WriteHeader(500);
      Log(*h, value);
      if (h->printStack) Log(*h, Stack());
    };
  };
}

}  // namespace jorv::controlagent::api
