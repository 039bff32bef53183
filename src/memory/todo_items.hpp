#pragma once
// A to-do as its list holds it: the line an item is written as, the comparison form that tells a
// duplicate, and whether a list takes one more item.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/time.hpp"

namespace pebblix::memory {

// A list stops taking items past this size.
inline constexpr size_t kMaxTodoListBytes = 51200;

// "- (" + the time + ")" + the when and priority parts + " " + the trimmed text + "\n"; a double
// quote in an attribute's value becomes an apostrophe.
std::string todo_line(platform::TimePoint now, std::string_view trimmed,
                      const std::optional<std::string>& when,
                      const std::optional<std::string>& priority);

// The comparison form of duplicates: lower-cased, without white space and ! ( ) , - . : ; ? _.
std::string normalize_todo_for_dedup(std::string_view text);

// Whether a list holding `text` takes the item whose comparison form is `fresh` (`trimmed` its
// text, for the log): false for a duplicate (logged), an error when the list is full.
std::expected<bool, std::string> list_takes_todo(std::string_view text,
                                                 const std::filesystem::path& file,
                                                 const std::string& fresh,
                                                 std::string_view trimmed);

// A line of a list as the prompt block shows it: without its leading "- " marks, trimmed.
std::string todo_item_rest(std::string_view line);

} // namespace pebblix::memory
