#pragma once
// AES-256-GCM with a 96-bit nonce and a 128-bit tag (OpenSSL EVP).
#include <expected>
#include <string>
#include <string_view>

namespace pebblix::platform {

inline constexpr size_t kAesGcmKeyBytes = 32;
inline constexpr size_t kAesGcmNonceBytes = 12;
inline constexpr size_t kAesGcmTagBytes = 16;

// Ciphertext followed by the tag. The error text carries no detail, by design.
[[nodiscard]] std::expected<std::string, std::string> aes256gcm_seal(std::string_view key,
                                                                     std::string_view nonce,
                                                                     std::string_view plaintext,
                                                                     std::string_view aad);
// Takes ciphertext followed by the tag; fails when the tag does not authenticate.
[[nodiscard]] std::expected<std::string, std::string> aes256gcm_open(std::string_view key,
                                                                     std::string_view nonce,
                                                                     std::string_view sealed,
                                                                     std::string_view aad);

} // namespace pebblix::platform
