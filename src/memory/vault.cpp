#include "memory/vault.hpp"

namespace pebblix::memory {

// Placeholder until the vault lands.
std::expected<std::optional<std::string>, std::string> decrypt_vault() { return std::nullopt; }

}  // namespace pebblix::memory
