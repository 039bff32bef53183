#pragma once
// A work's page as a model writes it: the document taken out of the reply, and its smoke test.
#include <string>
#include <string_view>
#include <utility>

namespace pebblix::works {

// The HTML document in a model reply (or the trimmed reply).
std::string extract_html_document(std::string_view reply);

// Smoke test of a written page: (passed, "ok" or what is wrong).
std::pair<bool, std::string> validate_work_html(std::string_view html);

// The script run in a work's page before the page's own (own_media.js): the page's own sounds
// and films reach the media player, which cannot read the asset scheme, as blob: addresses of
// the bytes the page reads itself.
std::string_view own_media_script();

} // namespace pebblix::works
