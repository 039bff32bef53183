#pragma once
// The password vault: passwords in the credential store under "pebblix.<service>" / account, and
// keyring-index.json, the list of what was stored (no secret in it). The index is the gate: a
// credential that is not listed is never handed out.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/services.hpp"
#include "platform/app_error.hpp"
#include "platform/json.hpp"

namespace pebblix::memory {

struct KeyringIndexEntry {
  std::string service; // without the "pebblix." prefix
  std::string account;
  std::string created_at; // RFC 3339, UTC
  bool operator==(const KeyringIndexEntry&) const = default;
};
Json to_json(const KeyringIndexEntry& e);

[[nodiscard]] AppResult<std::filesystem::path> keyring_index_path(const platform::Paths& at);
// Thousands of entries; an index past this or the JSON depth bound is not read (logged), and
// neither a store nor a forget rewrites it.
inline constexpr size_t kMaxKeyringIndexBytes = size_t{1} << 20;
// Empty for a missing or damaged file.
std::vector<KeyringIndexEntry> load_keyring_index(const platform::Paths& at);
[[nodiscard]] AppResult<void> save_keyring_index(const std::vector<KeyringIndexEntry>& entries,
                                                 const platform::Paths& at);
void retain_other_keyring_entries(std::vector<KeyringIndexEntry>& entries, std::string_view service,
                                  std::string_view account);
[[nodiscard]] AppResult<void> validate_keyring_ids(std::string_view service,
                                                   std::string_view account);

// "pebblix." + service.
std::string keyring_credential_service(std::string_view service);

// Replaces the pair's index entry by a new one at the end, under the index lock.
[[nodiscard]] AppResult<void> record_keyring_store(const platform::Clock& clock,
                                                   std::string_view service,
                                                   std::string_view account,
                                                   const platform::Paths& at);

// The password, or none (not listed, or not stored).
[[nodiscard]] AppResult<std::optional<std::string>>
recall_password(platform::CredentialStore& creds, std::string_view service,
                std::string_view account, const platform::Paths& at);
// Deletes the credential and the pair's index entry (the entry also when the delete fails).
[[nodiscard]] AppResult<void> forget_password(platform::CredentialStore& creds,
                                              std::string_view service, std::string_view account,
                                              const platform::Paths& at);

} // namespace pebblix::memory
