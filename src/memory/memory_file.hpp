#pragma once
// memory.md: the assistant's long-term facts about the child, one entry line per fact.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "memory/services.hpp"
#include "platform/fs.hpp"

namespace pebblix::memory {

// <data folder>/memory.md (the folder created, the file not touched).
[[nodiscard]] std::expected<std::filesystem::path, std::string>
memory_path(const platform::Paths& at);

// Years of remembered facts (an entry line is about 100 bytes; a dream keeps 180 KiB).
inline constexpr size_t kMaxMemoryFileBytes = size_t{4} << 20;

// memory.md's whole text, untrimmed, read as messages are: each invalid UTF-8 sequence becomes
// U+FFFD. None when missing, unreadable, past kMaxMemoryFileBytes (logged) or blank.
std::optional<std::string> read_nonempty_text(const std::filesystem::path& path);

// The temporary sibling of every rewrite in the data folder (the dream's too).
using platform::unique_tmp_path;

// "memory.md.bak.<stamp>": the backups of memory.md, written before a forget or a dream rewrites
// it. Every reader takes a name with this prefix for one, except a writer's temporary sibling.
inline constexpr std::string_view kBackupPrefix = "memory.md.bak.";
bool is_memory_backup_name(std::string_view name);

// Writes `text` as a new backup in `dir` named after the UTC second of `now`; a same-second one
// gets ".1", ".2"… after the stamp instead of replacing the first. Atomic; gives the path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code>
write_memory_backup(const std::filesystem::path& dir, platform::TimePoint now,
                    std::string_view text);

struct MemoryBackup {
  std::filesystem::path path;
  platform::TimePoint written; // last-write time
};
// The backups in `dir`, oldest first: by last-write time, equal times in the order they were
// written (stamp, then suffix). None when the folder cannot be listed.
std::vector<MemoryBackup> list_memory_backups(const std::filesystem::path& dir);

// Serialises every writer of memory.md (the dream's rewrite too). Taken before vault_lock.
std::mutex& memory_file_lock();

// The bytes of memory the <user_memory> block holds at most, pinned lines aside.
inline constexpr size_t kMemoryPromptBytes = 204800;

// The <user_memory> block of the system prompts; none without memory.
std::optional<std::string> load_memory_for_prompt(const platform::Paths& at);

// The same block cut so that its text holds at most `budget` bytes of memory (pinned lines
// always kept, then the newest tail of the rest); none without memory.
std::optional<std::string> load_memory_for_prompt(size_t budget, const platform::Paths& at);

struct Remembered {
  std::filesystem::path path;
  bool pii_detected = false; // the fact went to the vault, or was written masked
};
[[nodiscard]] std::expected<Remembered, std::string> remember_entry(const Services& s,
                                                                    std::string_view text);

// Removes the lines holding the needle as a whole word (ASCII boundaries); the number removed.
// Every other line is kept byte for byte, invalid UTF-8 too. A file past kMaxMemoryFileBytes is
// not rewritten: an error.
[[nodiscard]] std::expected<size_t, std::string> forget_memory_lines(const platform::Clock& clock,
                                                                     std::string_view needle,
                                                                     const platform::Paths& at);

bool has_negation(std::string_view text);
std::string normalize_fact_for_dedup(std::string_view text);
std::string_view strip_memory_bullet(std::string_view text);
std::string_view trim_email_punct(std::string_view word);
bool looks_like_email(std::string_view word);
std::string redact_pii_word(std::string_view word);
// The fact with e-mail words and runs of five or more digits replaced by "[已隐藏]".
std::string mask_pii(std::string_view fact);
// memory.md's own personal-data test (e-mail word, 7 digits in a row, 10 in a phone stretch).
bool memory_pii_detected(std::string_view fact);

} // namespace pebblix::memory
