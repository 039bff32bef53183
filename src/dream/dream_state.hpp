#pragma once
// dream_state.json and project_dream_state.json: what the gates remember between runs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dream/services.hpp"

namespace pebblix::dream {

struct DreamState {
  std::optional<std::string> last_dream_at; // RFC 3339, kept as read
  uint32_t total_dreams = 0;
  uint32_t total_removed = 0;
  uint32_t total_pinned = 0;
  std::optional<std::string> last_failure_at;
  uint32_t consecutive_failures = 0;
  bool operator==(const DreamState&) const = default;
};

struct ProjectDreamThrottle {
  std::optional<std::string> last_dream_at;
  uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_at;
  bool operator==(const ProjectDreamThrottle&) const = default;
};

struct ProjectDreamState {
  std::map<std::string, ProjectDreamThrottle> per_project;
  bool operator==(const ProjectDreamState&) const = default;
};

inline constexpr std::string_view kTooSmall = "memory.md 太少 (< 5KB), 不值得做梦";
inline constexpr std::string_view kTooSoon = "距上次做梦不到 20 小时, 跳过";

// Each state file past its bound is not read (logged) and counts as damaged.
inline constexpr size_t kMaxDreamStateBytes = size_t{1} << 20;
inline constexpr size_t kMaxProjectDreamStateBytes = size_t{4} << 20; // thousands of projects

std::expected<DreamState, std::string> parse_dream_state(std::string_view text);
std::expected<ProjectDreamState, std::string> parse_project_dream_state(std::string_view text);
// JSON indented by two spaces, keys in record order.
std::string dream_state_text(const DreamState& s);
std::string project_dream_state_text(const ProjectDreamState& s);

// The data folder's dream_state.json (folder created); "找不到 home" without a home folder.
std::expected<fs::path, std::string> dream_state_path(const Services& s);
DreamState load_dream_state(const Services& s);
std::expected<void, std::string> save_dream_state(const Services& s, const DreamState& state);
void mark_dream_success(const Services& s, DreamState& state);
void mark_dream_failure(const Services& s, DreamState& state);
// None: the memory dream may run.
std::optional<std::string_view> should_dream(const Services& s, const DreamState& state,
                                             size_t memory_bytes);

ProjectDreamState load_project_dream_state(const Services& s);
std::expected<void, std::string> save_project_dream_state(const Services& s,
                                                          const ProjectDreamState& state);
ProjectDreamThrottle get_project_throttle(const ProjectDreamState& state, std::string_view name);
bool project_dream_throttled(const Services& s, const ProjectDreamThrottle& t);
void mark_project_dream_success(const Services& s, ProjectDreamState& state, std::string_view name);
void mark_project_dream_failure(const Services& s, ProjectDreamState& state, std::string_view name);

} // namespace pebblix::dream
