#pragma once
// The encrypted vault secure.bin: personal data as lines of text under AES-256-GCM, with the
// data key in the credential store.
//
// Version 1 (written): "PBS1", a 12-byte nonce, the ciphertext, the 16-byte tag; fixed
// associated data. Version 0 (read only): nonce, ciphertext, tag, no associated data.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "memory/services.hpp"

namespace pebblix::memory {

[[nodiscard]] std::expected<std::filesystem::path, std::string>
vault_path(const platform::Paths& at);

// The 32-byte data key. Created only when no credential exists and secure.bin is absent or empty;
// never created over data it could no longer decrypt.
[[nodiscard]] std::expected<std::string, std::string>
load_or_create_dek(platform::CredentialStore& creds, const platform::Paths& at);

// The version-1 file for a plaintext (a fresh nonce every time).
[[nodiscard]] std::expected<std::string, std::string>
encrypt_vault(platform::CredentialStore& creds, std::string_view plaintext,
              const platform::Paths& at);

// Compacted to about 51,200 bytes past 102,400; a secure.bin past this is not read (logged):
// every reader and writer of the vault fails and the file is left as it is.
inline constexpr size_t kMaxVaultFileBytes = size_t{4} << 20;

// The plaintext; none for an absent or empty file. Takes no lock (writes replace the file).
[[nodiscard]] std::expected<std::optional<std::string>, std::string>
decrypt_vault(platform::CredentialStore& creds, const platform::Paths& at);

// Appends an entry line; compacts to about the newest 51,200 bytes past 102,400.
[[nodiscard]] std::expected<void, std::string> append_vault_entry(const Services& s,
                                                                  std::string_view text);

// Removes every line whose lower-cased form holds the needle; the number removed.
[[nodiscard]] std::expected<size_t, std::string>
forget_vault_lines(platform::CredentialStore& creds, std::string_view needle,
                   const platform::Paths& at);

// Serialises the vault's writers. Taken after memory_file_lock, never before it.
std::mutex& vault_lock();

} // namespace pebblix::memory
