/*
 * Counts failed logins per account and locks an account out once too many fall within a week, a
 * day or five minutes. Adding a failure only stores it; the lock changes when CalculateNextTime
 * runs afterwards, and Locked compares the result with the clock. The Defender maps account names
 * to shared records. It has one mutex for the map and each record has its own, taken in that
 * order.
 */
#include "control-agent/user/defender.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/logs/logs.h"
#include "control-agent/user/local_time_internal.h"

namespace jorv::controlagent::user {

namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;

// Failures older than this are forgotten when the next one is added.
constexpr seconds kKeepFailures = days(30);

class HostClock final : public Clock {
 public:
  util::Time Now() const override { return util::Time::Now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const HostClock clock;
  return clock;
}

// Ordered from longest to shortest, because CalculateNextTime stops at the first tier reached: 30
// failures within a day lock for a week, although the day tier is met too.
const std::array<Tier, 3> Tiers = {{
    {days(7), 30, days(7), "week"},
    {days(1), 10, days(1), "day"},
    {minutes(5), 5, minutes(5), "minute"},
}};

void to_json(nlohmann::ordered_json& j, const LogInRecord& r) {
  auto fails = nlohmann::ordered_json::array();
  for (const FailedAttempt& f : r.Fails) {
    fails.push_back({{"timestamp", internal::RFC3339NanoLocal(f.Time)}, {"remote_addr", f.RemoteAddr}});
  }
  j = nlohmann::ordered_json{{"account", r.Account},
                             {"type", r.Type},
                             {"failed_attempts", std::move(fails)},
                             {"next_time", internal::RFC3339NanoLocal(r.NextTime)}};
}

// Starting at the current time leaves a new record unlocked, since Locked asks for a later one.
LogIn::LogIn(std::string account, int type, const Clock& clock)
    : Account(std::move(account)), Type(type), clock_(clock), nextTime_(clock.Now()) {}

void LogIn::AddFailedAttempt(util::Time t, const std::string& remoteAddr) {
  std::lock_guard l(mutex_);
  logs::LogDebug(logs::TrDetail1, "adding one failed login attempt", {logs::String("user", Account)});
  fails_.push_back({t, remoteAddr});
  util::Time cutoff = internal::Add(clock_.Now(), -kKeepFailures);
  // Failures are kept in the order added. With entries 40 days, 35 days and one minute old, the
  // search stops at the third and the first two are erased.
  auto keep = std::find_if(fails_.begin(), fails_.end(), [&](const FailedAttempt& f) { return f.Time > cutoff; });
  // With none newer than the cutoff nothing is dropped: only attempts that
  // lie before a kept one go.
  if (keep != fails_.end() && keep != fails_.begin()) {
    fails_.erase(fails_.begin(), keep);
    logs::LogDebug(logs::TrApi, "removed failed attempts one month ago", {logs::String("account", Account)});
  }
}

// Recomputes the lock from the stored failures. If no tier is reached the next time becomes now,
// which also ends an earlier lock.
void LogIn::CalculateNextTime() {
  std::lock_guard l(mutex_);
  util::Time now = clock_.Now();
  for (const Tier& tier : Tiers) {
    // Accounts of type HUX_ACC get twice the allowance: 60, 20 and 10 failures instead of 30, 10
    // and 5.
    int threshold = Type == HUX_ACC ? 2 * tier.Times : tier.Times;
    util::Time from = internal::Add(now, -tier.Interval);
    auto first = std::find_if(fails_.begin(), fails_.end(), [&](const FailedAttempt& f) { return !(f.Time < from); });
    if (first == fails_.end()) continue;
    auto count = static_cast<int64_t>(fails_.end() - first);
    logs::LogDebug(logs::TrApi, "failed attempts", [&] {
      return logs::Fields{logs::String("tier", tier.Type), logs::String("account", Account), logs::Int("count", count),
                          logs::Int("threshold times", threshold),
                          logs::Int("threshold interval(minutes)",
                                    std::chrono::duration_cast<minutes>(tier.Interval).count())};
    });
    if (count >= threshold) {
      // The lockout runs from this calculation, not from the last failure.
      nextTime_ = internal::Add(now, tier.LockedOut);
      logs::LogWarning("Account is locked in", {logs::String("account", Account),
                                                logs::String("next time", internal::RFC3339NanoLocal(nextTime_))});
      return;
    }
  }
  nextTime_ = now;
}

util::Time LogIn::NextTime() const {
  std::lock_guard l(mutex_);
  return nextTime_;
}

bool LogIn::Locked() const { return NextTime() > clock_.Now(); }

LogInRecord LogIn::Copy() const {
  std::lock_guard l(mutex_);
  return LogInRecord{Account, Type, fails_, nextTime_};
}

// Holds the map's mutex while Copy takes each record's, so code holding a record's mutex must not
// call into the Defender.
std::map<std::string, LogInRecord> Defender::All() const {
  std::lock_guard l(mutex_);
  std::map<std::string, LogInRecord> out;
  for (const auto& [name, rec] : records_) out.emplace(name, rec->Copy());
  return out;
}

std::shared_ptr<LogIn> Defender::Find(const std::string& account) const {
  std::lock_guard l(mutex_);
  auto it = records_.find(account);
  return it == records_.end() ? nullptr : it->second;
}

// Replaces an existing record, so lookups start again without failures; holders of the old one
// keep it alive but detached.
std::shared_ptr<LogIn> Defender::Add(const std::string& account, int type) {
  auto rec = std::make_shared<LogIn>(account, type, clock_);
  std::lock_guard l(mutex_);
  records_[account] = rec;
  return rec;
}

// Search and insertion share one lock, so two simultaneous first failures land in the same record.
// An existing record keeps its type.
std::shared_ptr<LogIn> Defender::FindOrAdd(const std::string& account, int type) {
  std::lock_guard l(mutex_);
  auto& rec = records_[account];
  if (!rec) rec = std::make_shared<LogIn>(account, type, clock_);
  return rec;
}

Defender& ProcessDefender() {
  static Defender defender;
  return defender;
}

std::map<std::string, LogInRecord> GlobalDefenders() { return ProcessDefender().All(); }

std::shared_ptr<LogIn> GlobalDefender(const std::string& account) { return ProcessDefender().Find(account); }

void AddToGlobalDefender(const std::string& account, int type) { ProcessDefender().Add(account, type); }

}  // namespace jorv::controlagent::user
