/*
 * Stores and checks the parent PIN through two credential entries, one for the hash record and one
 * for the count of failed tries. A check goes through load_backoff, the lock test, charge_failure,
 * the slow hash and then either clear_backoff or a closed unlock; later calls ask require_unlock
 * whether the window is still open. The mutex guards the unlock time and the back-off state, and
 * is released while the hash runs. Waiting is timed by the steady clock within a run, while the
 * unlock window and the kept record use the wall clock.
 */
#include "memory/parent_pin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "memory/services.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace pebblix::memory {
namespace {

// Written by hash_parent_pin and demanded by parse_record, so changing it makes every PIN already
// stored stop matching.
constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr const char* kPinUser = "parent_pin";
constexpr const char* kBackoffUser = "parent_pin_backoff";
// "backoff$<failures>$<lock seconds>$<last failure, Unix seconds>"
constexpr std::string_view kBackoffScheme = "backoff";
// The longest record that parse_backoff accepts in its written form has 32 characters (7 + 1 + 7 +
// 1 + 3 + 1 + 12), so 64 leaves room and still bounds the parsing.
constexpr size_t kMaxBackoffRecord = 64;
constexpr unsigned kMaxCountedFailures = 1'000'000;
constexpr int64_t kMaxUnixSeconds = 253'402'300'799; // 9999-12-31, far from any overflow
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr uint32_t kMaxIterations = 10'000'000; // a tampered entry must not stall the check

// Fills exactly kHashBytes of output. Iterations from a parsed record are at most kMaxIterations,
// which fits the int that OpenSSL takes.
std::optional<std::string> pbkdf2(std::string_view pin, std::string_view salt,
                                  uint32_t iterations) {
  std::string out(kHashBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()),
                        reinterpret_cast<unsigned char*>(out.data())) != 1)
    return std::nullopt;
  return out;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ. The length test may return early
// because a parsed hash is always kHashBytes long, so it tells nothing about the PIN.
bool equal_ct(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The next '$'-separated field of `s`, taken off it.
std::string_view next_field(std::string_view& s) {
  // Without a '$' the whole rest is the field and s becomes empty; further calls then give empty
  // fields, which parse_number rejects. "6$60" gives "6", then "60", then "".
  size_t d = s.find('$');
  std::string_view part = s.substr(0, d);
  s = d == std::string_view::npos ? std::string_view() : s.substr(d + 1);
  return part;
}

template <typename T> std::optional<T> parse_number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole field has to be the number: "30x" stops at the x and is refused, as are an empty
  // field and a value too large for T.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    return std::nullopt;
  return v;
}

// The lock after a given number of failures: 4 give 0 s, 5 give 30 s, 6 give 60 s, 9 give 480 s,
// and 10 would give 960 s but are held at 900 s. Capping the doublings at 16 keeps the shift
// within its type for large counts.
std::chrono::seconds backoff_for(unsigned failures) {
  if (failures < kPinFailuresBeforeBackoff)
    return std::chrono::seconds(0);
  unsigned doublings = std::min(failures - kPinFailuresBeforeBackoff, 16u);
  return std::min<std::chrono::seconds>(
      kPinFirstBackoff * (1u << doublings),
      std::chrono::duration_cast<std::chrono::seconds>(kPinMaxBackoff));
}

struct KeptBackoff {
  unsigned failures;
  std::chrono::seconds lock;
  platform::TimePoint last_failure;
};

// Reads what charge_failure wrote. A value out of range makes the whole record count as damaged,
// and load_backoff then starts a first lock instead of trusting part of it.
std::optional<KeptBackoff> parse_backoff(std::string_view s) {
  if (s.size() > kMaxBackoffRecord || next_field(s) != kBackoffScheme)
    return std::nullopt;
  auto failures = parse_number<unsigned>(next_field(s));
  auto lock = parse_number<int64_t>(next_field(s));
  auto last = parse_number<int64_t>(next_field(s));
  if (!failures || !lock || !last || !s.empty() || *failures > kMaxCountedFailures || *lock < 0 ||
      std::chrono::seconds(*lock) > kPinMaxBackoff || *last < 0 || *last > kMaxUnixSeconds)
    return std::nullopt;
  return KeptBackoff{*failures, std::chrono::seconds(*lock), platform::from_unix_seconds(*last)};
}

struct Record {
  uint32_t iterations;
  std::string salt, hash;
};

// Takes the record apart in the order hash_parent_pin writes it. The iteration bound is tested
// here, before parent_pin_matches spends any time on the hash.
std::optional<Record> parse_record(std::string_view s) {
  if (s.find('$') == std::string_view::npos || next_field(s) != kScheme)
    return std::nullopt;
  auto iterations = parse_number<uint32_t>(next_field(s));
  if (!iterations || *iterations == 0 || *iterations > kMaxIterations)
    return std::nullopt;
  auto salt = platform::base64_decode_strict(next_field(s));
  auto hash = platform::base64_decode_strict(next_field(s));
  if (!salt || !hash || salt->empty() || hash->size() != kHashBytes || !s.empty())
    return std::nullopt;
  return Record{*iterations, std::move(*salt), std::move(*hash)};
}

AppError need_unlock() {
  return AppError::db_op("需要家长 PIN");
}

} // namespace

// A fresh salt each time gives the same PIN a different record on each call. The iteration count
// is stored along, so records made with another count can still be checked.
std::optional<std::string> hash_parent_pin(std::string_view pin, uint32_t iterations) {
  auto salt = platform::random_bytes(kSaltBytes);
  if (!salt)
    return std::nullopt;
  auto hash = pbkdf2(pin, *salt, iterations);
  if (!hash)
    return std::nullopt;
  return fmt::format("{}${}${}${}", kScheme, iterations, platform::base64_encode(*salt),
                     platform::base64_encode(*hash));
}

// Derives the hash again with the record's own salt and iterations. A damaged record gives false,
// just like a wrong PIN.
bool parent_pin_matches(std::string_view stored, std::string_view pin) {
  auto record = parse_record(stored);
  if (!record)
    return false;
  auto hash = pbkdf2(pin, record->salt, record->iterations);
  return hash && equal_ct(*hash, record->hash);
}

AppResult<void> ParentGate::set_pin(platform::CredentialStore& creds, std::string_view pin) {
  // verify_pin trims the same way; if only one of them did, a PIN typed with spaces around it
  // would never match.
  auto trimmed = platform::trim_ws(pin);
  if (trimmed.size() < 4 || trimmed.size() > 12)
    return std::unexpected(AppError::db_op("PIN 必须 4-12 位"));
  auto entry = creds.entry(kAppIdentifier, kPinUser);
  if (!entry)
    return std::unexpected(AppError::db_op("keyring entry: " + entry.error()));
  // Only a definite "not found" counts as having no PIN. Any other read error stops here, or an
  // existing PIN could be replaced without an unlock.
  auto existing = entry->get_password();
  if (existing) {
    // require_unlock locks mutex_ itself and the mutex is not recursive, so it must not be held
    // yet at this point.
    if (auto u = require_unlock(); !u)
      return u;
  } else if (!existing.error().not_found) {
    return std::unexpected(AppError::db_op("keyring get: " + existing.error().text));
  }
  auto record = hash_parent_pin(trimmed, iterations_);
  if (!record)
    return std::unexpected(AppError::db_op("keyring set: system random source failed"));
  if (auto s = entry->set_password(*record); !s)
    return std::unexpected(AppError::db_op("keyring set: " + s.error()));
  std::lock_guard lock(mutex_);
  unlocked_at_ = clock_.now();
  clear_backoff(creds);
  return {};
}

AppResult<bool> ParentGate::verify_pin(platform::CredentialStore& creds, std::string_view pin) {
  auto entry = creds.entry(kAppIdentifier, kPinUser);
  if (!entry)
    return false;
  {
    std::lock_guard lock(mutex_);
    TRY(load_backoff(creds));
    // A count below the threshold has a lock of 0 s, so this test lets it through.
    auto since = steady_.now() - backoff_->last_failure;
    if (since < backoff_->lock) {
      unlocked_at_.reset();
      // Rounded up, so 0.2 s left is shown as 1 second and not as 0.
      auto left = std::chrono::ceil<std::chrono::seconds>(backoff_->lock - since).count();
      return std::unexpected(
          AppError::db_op(fmt::format("PIN 错误次数太多, 请 {} 秒后再试", left)));
    }
  }
  auto stored = entry->get_password();
  if (!stored) {
    if (stored.error().not_found)
      return false;
    return std::unexpected(AppError::db_op("keyring get: " + stored.error().text));
  }
  {
    // Counted before the slow comparison: ending the program while it runs takes no try back.
    std::lock_guard lock(mutex_);
    // When the count cannot be kept, the PIN is not compared at all, so a store that refuses
    // writes gives no free tries.
    if (auto charged = charge_failure(creds); !charged) {
      unlocked_at_.reset();
      return std::unexpected(charged.error());
    }
  }
  // Runs without the mutex, so require_unlock in another thread does not wait for the hash.
  bool ok = parent_pin_matches(*stored, platform::trim_ws(pin));
  std::lock_guard lock(mutex_);
  if (ok) {
    clear_backoff(creds);
    unlocked_at_ = clock_.now();
    return true;
  }
  // Someone is guessing: whatever an earlier PIN opened closes now.
  unlocked_at_.reset();
  return false;
}

AppResult<void> ParentGate::load_backoff(platform::CredentialStore& creds) {
  // After an error backoff_ stays empty, so the next check reads the entry again.
  if (backoff_)
    return {};
  auto entry = creds.entry(kAppIdentifier, kBackoffUser);
  if (!entry)
    return std::unexpected(AppError::db_op("keyring entry: " + entry.error()));
  auto text = entry->get_password();
  if (!text && !text.error().not_found)
    return std::unexpected(AppError::db_op("keyring get: " + text.error().text));
  Backoff b;
  const auto now = steady_.now();
  // Serves both cases without a usable record: with no entry the lock is zero and nothing waits,
  // with a damaged one the full first lock runs from now.
  b.last_failure = now;
  if (text) {
    if (auto kept = parse_backoff(*text)) {
      // Wall time since the failure: none when the clock went back, and at most the lock, so
      // neither way of setting the clock makes what is left longer than the lock itself.
      auto elapsed = std::clamp<platform::TimePoint::duration>(
          clock_.now() - kept->last_failure, platform::TimePoint::duration::zero(), kept->lock);
      b.failures = kept->failures;
      b.lock = kept->lock;
      // Moves the failure onto the steady clock: a 120 s lock whose failure was 50 s ago by the
      // wall clock leaves 70 s.
      b.last_failure = now - std::chrono::duration_cast<platform::SteadyTime::duration>(elapsed);
    } else {
      // Damaged: as if the back-off had just begun, rather than as fresh tries.
      platform::log_line("⚠️ 家长 PIN 的失败计数读不了, 按刚开始等待处理");
      b.failures = kPinFailuresBeforeBackoff;
      b.lock = kPinFirstBackoff;
    }
  }
  backoff_ = b;
  return {};
}

// The caller holds mutex_ and has run load_backoff, since backoff_ is dereferenced unchecked.
AppResult<void> ParentGate::charge_failure(platform::CredentialStore& creds) {
  Backoff b = *backoff_;
  // A higher count would be refused by parse_backoff as damaged, so it stops at the limit.
  b.failures = std::min(b.failures + 1, kMaxCountedFailures);
  b.lock = backoff_for(b.failures);
  b.last_failure = steady_.now();
  backoff_ = b; // counted in this run whether or not it could be kept
  auto entry = creds.entry(kAppIdentifier, kBackoffUser);
  if (!entry)
    return std::unexpected(AppError::db_op("keyring entry: " + entry.error()));
  // Wall time is written because a steady time means nothing to the next run. A sixth failure
  // gives a record such as "backoff$6$60$1700000000".
  std::string record = fmt::format("{}${}${}${}", kBackoffScheme, b.failures, b.lock.count(),
                                   platform::unix_seconds(clock_.now()));
  if (auto s = entry->set_password(record); !s)
    return std::unexpected(AppError::db_op("keyring set: " + s.error()));
  return {};
}

void ParentGate::clear_backoff(platform::CredentialStore& creds) {
  // Set to an empty count, not to none: with none, load_backoff would read the entry again and
  // bring back the old count if the delete below fails.
  backoff_ = Backoff{};
  auto entry = creds.entry(kAppIdentifier, kBackoffUser);
  if (!entry)
    return;
  if (auto d = entry->delete_credential(); !d && !d.error().not_found)
    platform::log_line("⚠️ 家长 PIN 的失败计数没能清掉: " + d.error().text);
}

bool ParentGate::has_pin(platform::CredentialStore& creds) {
  auto entry = creds.entry(kAppIdentifier, kPinUser);
  return entry && entry->get_password().has_value();
}

AppResult<void> ParentGate::require_unlock() {
  std::lock_guard lock(mutex_);
  auto now = clock_.now();
  // The window includes its end, so exactly ten minutes still passes. A wall clock set to before
  // the unlock closes it.
  if (!unlocked_at_ || now < *unlocked_at_ || now - *unlocked_at_ > kParentUnlockWindow)
    return std::unexpected(need_unlock());
  return {};
}

} // namespace pebblix::memory
