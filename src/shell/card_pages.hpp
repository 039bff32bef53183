#pragma once
// What the share-card view may load, in its own words. Pure: no GTK.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pebblix::shell {

// The asset address of a local file as the page's convertFileSrc writes it: every component
// encoded as encodeURIComponent does, the "/" between them kept, so that a page loaded from it
// resolves its relative addresses exactly as in the work frame.
std::string asset_address(const std::filesystem::path& file);

// The card page is served from memory by a scheme that the card's view alone knows, under a
// policy that lets it show its inline style and its data: picture and nothing else.
inline constexpr std::string_view kCardScheme = "pebblix-card";
inline constexpr std::string_view kCardPagePolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'";
std::string card_page_address(uint64_t id);
// The id of a card page from its request path ("/<id>.html"); none for anything else.
std::optional<uint64_t> card_page_id(std::string_view path);

} // namespace pebblix::shell
