#pragma once
// The parent PIN: kept only as a salted PBKDF2-SHA256 hash in its credential entry, checked in
// constant time, with a back-off after repeated failures. A successful check unlocks the vault
// and password commands for ten minutes.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_error.hpp"
#include "platform/credentials.hpp"
#include "platform/time.hpp"

namespace pebblix::memory {

inline constexpr uint32_t kPinHashIterations = 600000;
inline constexpr auto kParentUnlockWindow = std::chrono::minutes(10);
inline constexpr unsigned kPinFailuresBeforeBackoff = 5;
inline constexpr auto kPinFirstBackoff = std::chrono::seconds(30);
inline constexpr auto kPinMaxBackoff = std::chrono::minutes(15);

// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>"; none when the random source fails.
std::optional<std::string> hash_parent_pin(std::string_view pin, uint32_t iterations);
// Constant-time comparison against a stored record.
bool parent_pin_matches(std::string_view stored, std::string_view pin);

// The failures since the last success and the lock they set are kept in a credential entry of
// their own beside the PIN's, so closing and starting the program gives no fresh tries. Within a
// run the lock is timed by the steady clock; a restart takes over what is left of it by the wall
// clock, never more than the lock's own length, so no clock setting can make it last for good.
class ParentGate {
public:
  explicit ParentGate(const platform::Clock& clock, uint32_t iterations = kPinHashIterations,
                      const platform::SteadyClock& steady = platform::steady_clock())
      : clock_(clock), steady_(steady), iterations_(iterations) {}

  // 4 to 12 bytes after trimming. Replacing an existing PIN needs an unlock; a new PIN unlocks.
  [[nodiscard]] AppResult<void> set_pin(platform::CredentialStore& creds, std::string_view pin);
  // False without a PIN; during a back-off it fails without checking. Each check counts as a
  // failure, kept, before the PIN is compared; a success clears the count. A wrong PIN, or an
  // attempt during a back-off, ends the current unlock.
  [[nodiscard]] AppResult<bool> verify_pin(platform::CredentialStore& creds, std::string_view pin);
  bool has_pin(platform::CredentialStore& creds);
  // Fails with "需要家长 PIN" unless a verify succeeded within the unlock window.
  [[nodiscard]] AppResult<void> require_unlock();

private:
  struct Backoff {
    unsigned failures = 0;
    std::chrono::seconds lock{0}; // set by the last failure; none below the threshold
    platform::SteadyTime last_failure{};
  };
  // The kept count, read once per gate. Callers hold mutex_.
  [[nodiscard]] AppResult<void> load_backoff(platform::CredentialStore& creds);
  [[nodiscard]] AppResult<void> charge_failure(platform::CredentialStore& creds);
  void clear_backoff(platform::CredentialStore& creds);

  const platform::Clock& clock_;
  const platform::SteadyClock& steady_;
  uint32_t iterations_;
  std::mutex mutex_;
  std::optional<platform::TimePoint> unlocked_at_;
  std::optional<Backoff> backoff_; // none until read
};

} // namespace pebblix::memory
