#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pebblix::store {

// What a damaged store's errors begin with, as the page recognises the store-broken card by it.
inline constexpr std::string_view kStoreBrokenPrefix = "STORE_BROKEN: ";

// A chain of English context texts, outermost first; the last is the root cause.
struct StoreError {
  std::vector<std::string> chain;
  // SQLite read the file and found its content damaged (CORRUPT, NOTADB): never set for a store
  // that is busy, locked, read-only or on a full disk.
  bool damaged = false;
  StoreError() = default;
  explicit StoreError(std::string text, bool damaged_content = false) : damaged(damaged_content) {
    chain.push_back(std::move(text));
  }
  // Prepends an outer context.
  StoreError context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }
  // The outermost context, behind kStoreBrokenPrefix when damaged.
  std::string outermost() const;
  // Every context joined with ": ", behind kStoreBrokenPrefix when damaged.
  std::string full() const;
};
template <typename T> using StoreResult = std::expected<T, StoreError>;

} // namespace pebblix::store
