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

} // namespace pebblix::works
