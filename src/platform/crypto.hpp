#pragma once
// Hashes, randomness and Base64 on OpenSSL.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pebblix::platform {

std::array<uint8_t, 32> sha256(std::string_view data);
std::string hex(std::string_view bytes);
std::string sha256_hex(std::string_view data);

// Bytes from the system's random source; none when it fails.
std::optional<std::string> random_bytes(size_t n);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Strict: standard alphabet, padding required to a multiple of 4, no white space, no bits left
// over in the last symbol. None when the text is not exactly such Base64.
std::optional<std::string> base64_decode_strict(std::string_view text);

} // namespace pebblix::platform
