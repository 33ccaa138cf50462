// The login defender: failed logins counted per account, and an account
// locked for a time once too many failures fall within a window (the tiers
// below). Records live in memory until the agent stops.
//
// A caller treats an account as locked while its record's NextTime lies
// after now (LogIn::Locked), checks that before it looks at the credential,
// and after a refused credential calls AddFailedAttempt, then
// CalculateNextTime. A refused attempt during a lock is not counted.
//
// Thread safety: every function may be called from any thread. A Defender's
// lock guards its map; each record's own lock guards its attempts and
// NextTime. The map's lock is held while records' locks are taken only by
// All(); nothing takes them in the other order.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/util/time.h"

namespace jorv::controlagent::user {

// Where the defender reads the time; tests give one they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual jorv::util::Time Now() const = 0;
};
// The host's clock.
const Clock& SystemClock();

// Account types: the OS user and the registration key, or an API key
// (whose thresholds are doubled).
inline constexpr int SERVICE_ACC = 0;
inline constexpr int HUX_ACC = 1;

struct Tier {
  std::chrono::seconds Interval;
  int Times;  // failures within Interval that lock; doubled for HUX_ACC
  std::chrono::seconds LockedOut;
  const char* Type;
};
// Looked at in this order; the first that locks decides.
extern const std::array<Tier, 3> Tiers;  // "week", "day", "minute"

struct FailedAttempt {
  jorv::util::Time Time;         // "timestamp"
  std::string RemoteAddr;  // "remote_addr"
};

// A copy of one record, as GET login shows it.
struct LogInRecord {
  std::string Account;                // "account"
  int Type = SERVICE_ACC;             // "type"
  std::vector<FailedAttempt> Fails;   // "failed_attempts", oldest first
  jorv::util::Time NextTime;                // "next_time"
};
// Times as RFC 3339 text in the host's zone, with fractional seconds.
void to_json(nlohmann::ordered_json& j, const LogInRecord& r);

// The defender record of one account.
class LogIn {
 public:
  // NextTime starts at the clock's now. `clock` must outlive the record.
  LogIn(std::string account, int type, const Clock& clock);
  LogIn(const LogIn&) = delete;
  LogIn& operator=(const LogIn&) = delete;

  const std::string Account;
  const int Type;

  // Records one failure at t and drops those older than 30 days.
  void AddFailedAttempt(jorv::util::Time t, const std::string& remoteAddr);
  // Recomputes NextTime from the failures: now plus the lock of the first
  // tier reached, or now when none is.
  void CalculateNextTime();

  jorv::util::Time NextTime() const;
  // Whether NextTime lies after the clock's now.
  bool Locked() const;
  LogInRecord Copy() const;

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;  // guards fails_ and nextTime_
  std::vector<FailedAttempt> fails_;
  jorv::util::Time nextTime_;
};

// Account name -> record. The process has one (ProcessDefender); tests make
// their own on a test clock.
class Defender {
 public:
  // `clock` must outlive the defender and its records.
  explicit Defender(const Clock& clock = SystemClock()) : clock_(clock) {}
  Defender(const Defender&) = delete;
  Defender& operator=(const Defender&) = delete;

  // A copy of every record, each read under its own lock.
  std::map<std::string, LogInRecord> All() const;
  // The record of `account`, or null.
  std::shared_ptr<LogIn> Find(const std::string& account) const;
  // A new record with no failures, replacing any of that name.
  std::shared_ptr<LogIn> Add(const std::string& account, int type);
  // The record of `account`, made with `type` when there is none.
  std::shared_ptr<LogIn> FindOrAdd(const std::string& account, int type);

  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;  // guards records_ (globalMutex)
  std::map<std::string, std::shared_ptr<LogIn>> records_;
};

// The process's defender (globalDefender), on the host's clock.
Defender& ProcessDefender();
// The process defender's All, Find and Add.
std::map<std::string, LogInRecord> GlobalDefenders();
std::shared_ptr<LogIn> GlobalDefender(const std::string& account);
void AddToGlobalDefender(const std::string& account, int type);

}  // namespace jorv::controlagent::user
