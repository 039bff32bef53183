/*
 * Turns members of one JSON object into typed values or an error text. A caller goes through
 * open() first, which rejects anything but an object, so the getters can look keys up without
 * checking again. Each getter then uses find() and settles for itself what a missing key, a null
 * or a wrong type means. The reader keeps only a pointer, so the JSON value must outlive it.
 */
#include "dream/record_reader.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/chat_turn.hpp"

namespace pebblix::dream {

std::expected<RecordReader, std::string> RecordReader::open(const Json& value,
                                                            std::string_view record) {
  if (!value.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected {}", describe_json_value(value), record));
  return RecordReader(value);
}

// Null means the key is absent; a key holding JSON null gives a non-null pointer, which is why the
// getters treat the two cases separately.
const Json* RecordReader::find(std::string_view key) const {
  auto it = v_->find(std::string(key));
  return it == v_->end() ? nullptr : &*it;
}

std::expected<uint32_t, std::string> RecordReader::u32(std::string_view key,
                                                       std::optional<uint32_t> fallback) const {
  const Json* v = find(key);
  if (!v) {
    // The fallback covers only an absent key: a null or a wrong type still fails below.
    if (fallback)
      return *fallback;
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  // The range is checked at 64 bits before narrowing, so 4294967295 passes and 4294967296 does not
  // wrap to 0.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max())
    return static_cast<uint32_t>(v->get<uint64_t>());
  // Integers that got this far are negative or too large, such as -1, and are reported as a bad
  // value; 1.5 or a string falls through to the type error.
  if (v->is_number_integer())
    return std::unexpected(
        fmt::format("invalid value: {}, expected u32 at `{}`", describe_json_value(*v), key));
  return std::unexpected(
      fmt::format("invalid type: {}, expected u32 at `{}`", describe_json_value(*v), key));
}

std::expected<std::optional<std::string>, std::string>
RecordReader::stamp(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null())
    return std::optional<std::string>();
  if (!v->is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string at `{}`", describe_json_value(*v), key));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::string, std::string> RecordReader::text(std::string_view key) const {
  const Json* v = find(key);
  if (!v)
    return std::string();
  // Unlike stamp(), a null is an error here.
  if (!v->is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string at `{}`", describe_json_value(*v), key));
  return v->get<std::string>();
}

std::expected<std::vector<std::string>, std::string>
RecordReader::texts(std::string_view key) const {
  const Json* v = find(key);
  std::vector<std::string> out;
  if (!v)
    return out;
  if (!v->is_array())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a sequence at `{}`", describe_json_value(*v), key));
  for (const auto& item : *v) {
    // One element that is not a string fails the whole list; the elements read so far are dropped.
    if (!item.is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string at `{}`",
                                         describe_json_value(item), key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

} // namespace pebblix::dream
