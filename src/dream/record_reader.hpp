#pragma once
// Reads the members of the dream's JSON records (parsed by platform::parse_json_strict) strictly:
// a wrong type or a number that is not an unsigned 32-bit integer makes the whole record
// unreadable, with the reader's error text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"

namespace pebblix::dream {

// The members of one object record named `record` ("struct DreamState").
class RecordReader {
public:
  // Fails when `value` is not an object.
  static std::expected<RecordReader, std::string> open(const Json& value, std::string_view record);

  // Missing: `fallback`, or the error "missing field `key`" when there is none.
  std::expected<uint32_t, std::string> u32(std::string_view key,
                                           std::optional<uint32_t> fallback) const;
  // Text or null; missing is null.
  std::expected<std::optional<std::string>, std::string> stamp(std::string_view key) const;
  // Missing: the empty text.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // Missing: the empty list.
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const;
  const Json* find(std::string_view key) const;

private:
  explicit RecordReader(const Json& v) : v_(&v) {}
  const Json* v_;
};

} // namespace pebblix::dream
