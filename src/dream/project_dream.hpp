#pragma once
// The project dream: condenses a project's review.md into its permanent block; and the
// cross-project context of the memory dream, read from those blocks.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "dream/memory_dream.hpp"
#include "dream/services.hpp"

namespace pebblix::dream {

struct ProjectDreamResult {
  std::string project_goal;
  std::vector<std::string> accumulated_requirements;
  std::vector<std::string> key_decisions;
  std::string summary;
};

std::expected<ProjectDreamResult, std::string> parse_project_dream_result(std::string_view text);

extern const std::string_view kProjectDreamInstruction;
std::string build_project_dream_prompt(std::string_view review);

// The block as the next dream reads it back, before sanitising.
std::string build_permanent_block(const Services& s, std::string_view goal,
                                  const std::vector<std::string>& requirements,
                                  const std::vector<std::string>& decisions,
                                  std::string_view summary);

inline constexpr size_t kMaxReviewBytes = 184320;

// Rewrites review.md with the merged block and the newest entries, under the review-file lock,
// unless the file changed or went away since `fingerprint` was taken.
std::expected<void, std::string> apply_project_dream(const Services& s, const fs::path& review_path,
                                                     const ProjectDreamResult& r,
                                                     const Digest& fingerprint);

// A folder directly under the works root, and its review.md, both resolving inside the root:
// links pointing out are never read. The canonical review.md.
std::optional<fs::path> review_inside_root(const fs::path& folder, const fs::path& canonical_root);

// The permanent blocks of the most recently reviewed projects, or none; the root listed by `list`.
std::optional<std::string>
collect_project_reviews(const fs::path& works_root, size_t max_projects, size_t max_bytes,
                        const platform::ListDir& list = platform::list_dir);

struct ProjectDreamCandidate {
  fs::path folder;
  std::string review;
  platform::TimePoint written;
};
// Folders whose review.md holds 4 or more entry markers outside the block, newest review first,
// at most `max`; the error of a root that cannot be listed (by `list`).
[[nodiscard]] std::expected<std::vector<ProjectDreamCandidate>, std::error_code>
choose_project_candidates(const fs::path& works_root, size_t max,
                          const platform::ListDir& list = platform::list_dir);

// The last path component as text, lossy.
std::string project_name(const fs::path& folder);

} // namespace pebblix::dream
