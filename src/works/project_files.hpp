#pragma once
// Instant projects, attachments, reading a project's page and revealing a file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/json.hpp"
#include "platform/time.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

struct InstantProjectResult {
  std::string project_dir;
  std::string project_url;
};
Json to_json(const InstantProjectResult& r);

// Only ASCII letters, digits, "-" and "_" stay.
std::string project_name_slug(std::string_view name);
// ASCII letters, digits, "-" and "." stay; every other character becomes "_".
std::string sanitize_attachment_name(std::string_view name);

// A new folder "<UTC stamp>_<slug>" under the works root holding the page with policy and shim.
[[nodiscard]] AppResult<InstantProjectResult> create_instant_project(std::string_view name,
                                                                     std::string_view html,
                                                                     const platform::Clock& clock,
                                                                     const platform::Paths& at);
// Deletes the agent's leftover files directly in the works root; gives the count.
[[nodiscard]] AppResult<unsigned> cleanup_workspace_junk(const platform::Paths& at);
// Stores the decoded image in <private temp>/pebblix_inputs (mode 0600, never through a link).
[[nodiscard]] AppResult<std::string>
save_image_attachment(std::string_view data_base64, std::string_view filename,
                      const platform::Clock& clock = platform::system_clock());
// Why a text is not strict Base64, in the words of a Base64 decoder.
std::string base64_error_text(std::string_view text);

// A last "." or ".." of project_dir is resolved, inside the root like every other component.
[[nodiscard]] AppResult<std::string> read_project_index(const std::string& project_dir,
                                                        const platform::Paths& at);
[[nodiscard]] AppResult<std::string> read_project_index_clean(const std::string& project_dir,
                                                              const platform::Paths& at);
[[nodiscard]] AppResult<bool> project_has_recent_index(std::string_view project_dir,
                                                       int64_t since_ms, const platform::Paths& at);
// Only an absolute path is shown; the file is never opened.
[[nodiscard]] AppResult<void> reveal_in_folder(const std::string& path);

} // namespace pebblix::works
