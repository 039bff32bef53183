#pragma once
// Putting a work on the desktop: a chat work as a standalone page, a project as a share card.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "works/gallery.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

// "-", "_", ASCII letters and digits and CJK ideographs (U+4E00..U+9FFF) stay; every other
// character becomes "_".
std::string sanitize_title_for_filename(std::string_view title);
using platform::fit_file_name;
std::string html_escape(std::string_view s);

// The reply `work_id` of the listed chain as a page with policy and an empty store, written to
// <desktop>/Pebblix. Gives the file's path.
[[nodiscard]] AppResult<std::string> save_to_desktop(int64_t work_id, std::string_view title,
                                                     const std::vector<ListedMessage>& chain,
                                                     const platform::Paths& at);

struct ShareCardStrings {
  std::string_view persona;
  std::string_view with_phrase; // "{m}" marks the persona
  std::string_view slogan;
};
const ShareCardStrings& share_card_strings(const std::optional<std::string>& locale);
// The card's date line in the language of `locale`.
std::string share_card_date(const std::optional<std::string>& locale, platform::TimePoint t);

struct CardValues {
  std::string brand, date, title, byline, subtitle, image_base64, watermark, slogan;
};
CardValues card_values(std::string_view title, const std::optional<std::string>& kid_name,
                       const std::optional<std::string>& locale, std::string image_base64,
                       platform::TimePoint now);
std::string card_html(const CardValues& v);

// Takes a share card's two screenshots. Both block the calling thread until the PNG's bytes are
// there, the deadline has passed or `stop` is requested; the error is the reason, for the message.
class CardRenderer {
public:
  virtual ~CardRenderer() = default;
  // The work's page (the real path of its index.html) as its frame shows it: its policy, its
  // saved values, no network and nothing outside the works.
  [[nodiscard]] virtual std::expected<std::string, std::string>
  work_shot(const fs::path& page, int width, int height, std::chrono::milliseconds deadline,
            std::stop_token stop) = 0;
  // The card page, which reaches nothing beyond its own text.
  [[nodiscard]] virtual std::expected<std::string, std::string>
  card_shot(const std::string& html, int width, int height, std::chrono::milliseconds deadline,
            std::stop_token stop) = 0;
};

struct ShareCardOptions {
  // Each screenshot is given up when this passes, its page ended.
  std::chrono::milliseconds deadline = std::chrono::seconds(20);
  // Closing the program ends the card.
  std::stop_token stop = {};
};

// Screenshots the project's page, lays it out on a 1080x1350 card and writes the card's PNG to
// <desktop>/Pebblix. Gives the PNG's path. A path ending in "." or ".." is resolved (inside the
// root).
[[nodiscard]] AppResult<std::string>
make_share_card(const std::string& project_dir, std::string_view title,
                const std::optional<std::string>& kid_name,
                const std::optional<std::string>& locale, CardRenderer& renderer,
                const ShareCardOptions& options, const platform::Clock& clock,
                const platform::Paths& at);

} // namespace pebblix::works
