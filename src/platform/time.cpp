/*
 * Supplies real clocks and one moved by hand, and converts time points to and from Unix seconds
 * and text. The real steady clock waits for a duration, while the fixed one lists its waiters so
 * that advance can wake them. Formatting goes through whole seconds and strftime; parsing checks
 * fields by position and computes the day number itself.
 */
#include "platform/time.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

namespace pebblix::platform {
namespace {

class RealClock final : public Clock {
public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

class RealSteadyClock final : public SteadyClock {
public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
};

std::string format_tm(const std::tm& tm, const char* fmt) {
  char buf[256];
  // strftime returns 0 when the result does not fit, which gives an empty string.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// Days from civil date (Howard Hinnant's algorithm) so parsing never depends on the local zone.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// On failure out may hold a partial number, so it counts only after a true.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size())
    return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

} // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

const SteadyClock& steady_clock() {
  static const RealSteadyClock clock;
  return clock;
}

bool SteadyClock::wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                             std::stop_token stop, SteadyTime until,
                             const std::function<bool()>& ready) const {
  // A target already past gives a negative duration, and the wait returns the state of ready at
  // once.
  return cv.wait_for(lock, stop, until - now(), ready);
}

void FixedSteadyClock::advance(std::chrono::nanoseconds d) {
  // The time is stored before the waiters are notified, so a woken predicate reads the new value.
  // The caller must not hold a waiter's mutex, as it is locked below.
  t_.store(t_.load() + d);
  // Each waiter's mutex taken: one about to sleep sees the new time before it does.
  std::lock_guard w(waits_);
  for (const Waiter& waiter : waiters_) {
    std::lock_guard held(*waiter.mutex);
    waiter.cv->notify_all();
  }
}

bool FixedSteadyClock::wait_until(std::condition_variable_any& cv,
                                  std::unique_lock<std::mutex>& lock, std::stop_token stop,
                                  SteadyTime until, const std::function<bool()>& ready) const {
  const Waiter self{&cv, lock.mutex()};
  // advance takes waits_ first and then the waiters' mutexes. Taking waits_ with the caller's lock
  // held would reverse that order and could deadlock. The predicate below runs under the lock
  // again, so a change made in this gap is noticed.
  lock.unlock();
  {
    std::lock_guard w(waits_);
    waiters_.push_back(self);
  }
  lock.lock();
  cv.wait(lock, stop, [&] {
    const bool done = ready() || now() >= until;
    // Publishes the target only when about to sleep, which lets waiting_until show that the waiter
    // has got that far.
    sleeping_until_.store(done ? SteadyTime::min() : until);
    return done;
  });
  sleeping_until_.store(SteadyTime::min());
  lock.unlock();
  {
    std::lock_guard w(waits_);
    // Two threads may wait on the same pair; their entries are equal, so removing either one is
    // right.
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& x) {
      return x.cv == self.cv && x.mutex == self.mutex;
    });
    if (it != waiters_.end())
      waiters_.erase(it);
  }
  lock.lock();
  // Asked again because the state may have changed while the lock was released. False means the
  // time came or a stop was requested without it.
  return ready();
}

std::optional<SteadyTime> FixedSteadyClock::waiting_until() const {
  const SteadyTime t = sleeping_until_.load();
  return t == SteadyTime::min() ? std::nullopt : std::optional(t);
}

int64_t unix_seconds(TimePoint t) {
  // Rounds down, also before 1970: -0.5 s becomes -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

TimePoint from_unix_seconds(int64_t s) {
  return TimePoint(std::chrono::seconds(s));
}

std::string format_utc(TimePoint t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return format_tm(tm, fmt);
}

std::string format_local(TimePoint t, const char* fmt) {
  std::time_t tt = static_cast<std::time_t>(unix_seconds(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return format_tm(tm, fmt);
}

std::string rfc3339(TimePoint t) {
  auto ns_total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = unix_seconds(t);
  // Never negative, as the seconds are rounded down: -0.5 s gives second -1 and 500000000 ns,
  // written as 23:59:59.500.
  int64_t frac = ns_total - secs * 1'000'000'000;
  std::string out = format_utc(t, "%Y-%m-%dT%H:%M:%S");
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

std::optional<TimePoint> parse_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  static constexpr int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > mdays[mo - 1] || h > 23 || mi > 59 || se > 60)
    return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap)
    return std::nullopt;
  size_t i = 19;
  int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is
      // 0 and further ones are accepted but add nothing.
      ns += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start)
      return std::nullopt;
  }
  if (i >= s.size())
    return std::nullopt;
  int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00+02:00 is
    // 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size())
    return std::nullopt;
  // A leap second, 60, is counted as 59.
  int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + std::min(se, 59) - offset;
  // The clock counts nanoseconds in 64 bits (1677 to 2262): a stamp outside would overflow.
  using Rep = TimePoint::duration::rep;
  static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>);
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  constexpr Rep kGiga = 1'000'000'000;
  // Only the upper end needs a look at ns: at the lowest second allowed, ns can only move the sum
  // away from the minimum.
  if (secs > kMax / kGiga || secs < kMin / kGiga || (secs == kMax / kGiga && ns > kMax % kGiga))
    return std::nullopt;
  return TimePoint(std::chrono::nanoseconds(secs * kGiga + ns));
}

} // namespace pebblix::platform
