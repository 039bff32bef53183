#pragma once
#include <expected>
#include <string>
#include <vector>

namespace pebblix::store {

// A chain of English context texts, outermost first; the last is the root cause.
struct StoreError {
  std::vector<std::string> chain;
  StoreError() = default;
  explicit StoreError(std::string text) { chain.push_back(std::move(text)); }
  // Prepends an outer context.
  StoreError context(std::string outer) && {
    chain.insert(chain.begin(), std::move(outer));
    return std::move(*this);
  }
  const std::string& outermost() const { return chain.front(); }
  // Every context joined with ": ".
  std::string full() const;
};
template <typename T> using StoreResult = std::expected<T, StoreError>;

} // namespace pebblix::store
