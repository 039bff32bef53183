#pragma once
// Putting a work on the desktop: a chat work as a standalone page, a project as a share card.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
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
// file:// URL with every byte but unreserved characters and "/" percent-encoded.
std::string file_url(const fs::path& p);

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

struct ShareCardOptions {
  // Tried in order; the first that exists is run.
  std::vector<fs::path> browsers = {"/usr/bin/chromium",           "/usr/bin/chromium-browser",
                                    "/usr/bin/google-chrome",      "/usr/bin/google-chrome-stable",
                                    "/opt/google/chrome/chrome",   "/usr/bin/microsoft-edge",
                                    "/opt/microsoft/msedge/msedge"};
  // Each browser run is stopped, with everything it started, when this passes.
  std::chrono::milliseconds deadline = std::chrono::seconds(60);
};

// Screenshots the project's page, lays it out on a 1080x1350 card and copies the card's PNG to
// <desktop>/Pebblix. Gives the PNG's path.
[[nodiscard]] AppResult<std::string>
make_share_card(const std::string& project_dir, std::string_view title,
                const std::optional<std::string>& kid_name,
                const std::optional<std::string>& locale, const ShareCardOptions& options,
                const platform::Clock& clock, const platform::Paths& at);

} // namespace pebblix::works
