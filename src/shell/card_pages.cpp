/*
 * Writes the addresses the card views load and reads a card's id back from its request path, so
 * card_page_id must accept what card_page_address produces.
 */
#include "shell/card_pages.hpp"

#include <charconv>

#include <fmt/format.h>

namespace pebblix::shell {
namespace {

bool kept_by_encode_uri_component(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

std::string asset_address(const std::filesystem::path& file) {
  std::string out = "asset://localhost/";
  // Bytes are taken unsigned so that those above 0x7F format as two hex digits: é in UTF-8 becomes
  // %C3%A9.
  for (unsigned char c : file.string()) {
    if (c == '/' || kept_by_encode_uri_component(c))
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string card_page_address(uint64_t id) {
  return fmt::format("{}://localhost/{}.html", kCardScheme, id);
}

std::optional<uint64_t> card_page_id(std::string_view path) {
  constexpr std::string_view suffix = ".html";
  // The 1 is the leading slash: "/.html", 6 characters long, has no id and is refused.
  if (path.size() <= suffix.size() + 1 || path.front() != '/' || !path.ends_with(suffix))
    return std::nullopt;
  std::string_view digits = path.substr(1, path.size() - 1 - suffix.size());
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // An id past 64 bits sets ec; the end check refuses leftovers, as in "/12x.html".
  if (ec != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  return id;
}

} // namespace pebblix::shell
