#pragma once
// The encrypted vault secure.bin.
#include <expected>
#include <optional>
#include <string>

namespace pebblix::memory {

// The decrypted vault text; none when there is no vault (absent or empty file).
std::expected<std::optional<std::string>, std::string> decrypt_vault();

}  // namespace pebblix::memory
