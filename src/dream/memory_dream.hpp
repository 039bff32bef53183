#pragma once
// The memory dream: the prompt that asks the model to prune and rewrite memory.md, its answer,
// the rewrite with backups, and the parents' log.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dream/services.hpp"

namespace pebblix::dream {

using Digest = std::array<uint8_t, 32>;

struct DreamResult {
  std::string rewritten_memory;
  std::vector<std::string> new_pins;
  uint32_t removed_count = 0;
  std::vector<std::string> themes;
  std::string dream_log;
};

// SHA-256 of the text: what the apply compares to see that a file was not changed meanwhile.
Digest content_digest(std::string_view text);

extern const std::string_view kDreamInstruction;
extern const std::string_view kCrossProjectOpening; // opening and note, before the context
std::string build_dream_prompt(std::string_view memory, const std::optional<std::string>& context);

std::expected<DreamResult, std::string> parse_dream_result(std::string_view text);

inline constexpr size_t kMaxRewriteBytes = 184320;
inline constexpr size_t kBackupsKept = 10;
// The parents' log is never trimmed: past this (years of nightly entries) an entry is refused,
// and the memory it reports stays applied.
inline constexpr size_t kMaxDreamLogBytes = size_t{4} << 20;

// Replaces memory.md with the sanitised rewrite under the memory-file lock, after a backup,
// unless it changed (or went away) since `fingerprint` was taken.
std::expected<void, std::string> apply_dream_result(const Services& s, const DreamResult& r,
                                                    const fs::path& memory_path,
                                                    const Digest& fingerprint);

// The entry appended to dream_log.md for parents.
std::string dream_log_entry(const Services& s, const DreamResult& r);
std::expected<void, std::string> append_dream_log(const Services& s, const DreamResult& r);

} // namespace pebblix::dream
