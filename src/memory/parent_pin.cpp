#include "memory/parent_pin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "memory/services.hpp"
#include "platform/crypto.hpp"
#include "platform/text.hpp"

namespace pebblix::memory {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr const char* kPinUser = "parent_pin";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr uint32_t kMaxIterations = 10'000'000; // a tampered entry must not stall the check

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

bool equal_ct(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct Record {
  uint32_t iterations;
  std::string salt, hash;
};

std::optional<Record> parse_record(std::string_view s) {
  auto next = [&s]() {
    size_t d = s.find('$');
    std::string_view part = s.substr(0, d);
    s = d == std::string_view::npos ? std::string_view() : s.substr(d + 1);
    return part;
  };
  if (s.find('$') == std::string_view::npos || next() != kScheme)
    return std::nullopt;
  auto it = next();
  uint32_t iterations = 0;
  auto [p, ec] = std::from_chars(it.data(), it.data() + it.size(), iterations);
  if (ec != std::errc() || p != it.data() + it.size() || iterations == 0 ||
      iterations > kMaxIterations)
    return std::nullopt;
  auto salt = platform::base64_decode_strict(next());
  auto hash = platform::base64_decode_strict(next());
  if (!salt || !hash || salt->empty() || hash->size() != kHashBytes || !s.empty())
    return std::nullopt;
  return Record{iterations, std::move(*salt), std::move(*hash)};
}

AppError need_unlock() {
  return AppError::db_op("需要家长 PIN");
}

} // namespace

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

bool parent_pin_matches(std::string_view stored, std::string_view pin) {
  auto record = parse_record(stored);
  if (!record)
    return false;
  auto hash = pbkdf2(pin, record->salt, record->iterations);
  return hash && equal_ct(*hash, record->hash);
}

AppResult<void> ParentGate::set_pin(platform::CredentialStore& creds, std::string_view pin) {
  auto trimmed = platform::trim_ws(pin);
  if (trimmed.size() < 4 || trimmed.size() > 12)
    return std::unexpected(AppError::db_op("PIN 必须 4-12 位"));
  auto entry = creds.entry(kAppIdentifier, kPinUser);
  if (!entry)
    return std::unexpected(AppError::db_op("keyring entry: " + entry.error()));
  auto existing = entry->get_password();
  if (existing) {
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
  failures_ = 0;
  locked_until_.reset();
  return {};
}

AppResult<bool> ParentGate::verify_pin(platform::CredentialStore& creds, std::string_view pin) {
  auto entry = creds.entry(kAppIdentifier, kPinUser);
  if (!entry)
    return false;
  {
    std::lock_guard lock(mutex_);
    auto now = clock_.now();
    if (locked_until_ && now < *locked_until_) {
      unlocked_at_.reset();
      auto left = std::chrono::ceil<std::chrono::seconds>(*locked_until_ - now).count();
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
  bool ok = parent_pin_matches(*stored, platform::trim_ws(pin));
  std::lock_guard lock(mutex_);
  auto now = clock_.now();
  if (ok) {
    failures_ = 0;
    locked_until_.reset();
    unlocked_at_ = now;
    return true;
  }
  // Someone is guessing: whatever an earlier PIN opened closes now.
  unlocked_at_.reset();
  ++failures_;
  if (failures_ >= kPinFailuresBeforeBackoff) {
    unsigned doublings = std::min(failures_ - kPinFailuresBeforeBackoff, 16u);
    auto wait = std::min<std::chrono::seconds>(
        kPinFirstBackoff * (1u << doublings),
        std::chrono::duration_cast<std::chrono::seconds>(kPinMaxBackoff));
    locked_until_ = now + wait;
  }
  return false;
}

bool ParentGate::has_pin(platform::CredentialStore& creds) {
  auto entry = creds.entry(kAppIdentifier, kPinUser);
  return entry && entry->get_password().has_value();
}

AppResult<void> ParentGate::require_unlock() {
  std::lock_guard lock(mutex_);
  auto now = clock_.now();
  if (!unlocked_at_ || now < *unlocked_at_ || now - *unlocked_at_ > kParentUnlockWindow)
    return std::unexpected(need_unlock());
  return {};
}

} // namespace pebblix::memory
