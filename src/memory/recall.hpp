#pragma once
// Recall: the RECALL directive's search over every memory store, and the pending recall that the
// next agent turn receives once.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credentials.hpp"
#include "platform/folders.hpp"

namespace pebblix::memory {

struct RecallEntry {
  std::string source; // "memory", "secure", "todos:global", "todos:<project>", "review:<project>"
  std::string line;
  bool operator==(const RecallEntry&) const = default;
};

struct PendingRecall {
  std::string needle;
  std::vector<std::string> types;
  std::vector<RecallEntry> entries;
};

// At most 20 hits, sources in the order memory, secure, todos, review. Never fails.
std::vector<RecallEntry> recall_search(platform::CredentialStore& creds, std::string_view needle,
                                       const std::vector<std::string>& types,
                                       const std::optional<std::filesystem::path>& works_root,
                                       const std::optional<std::filesystem::path>& project,
                                       const platform::Paths& at);

std::vector<std::string_view> matching_lines(std::string_view text, std::string_view needle);
std::string clip_recall_line(std::string_view line);
std::string render_recall_result(std::string_view needle, const std::vector<RecallEntry>& entries);

[[nodiscard]] std::expected<std::filesystem::path, std::string>
pending_recall_path(const platform::Paths& at);

// Twenty clipped lines and a needle; a file past this or the JSON depth bound is not read
// (logged) and left as it is.
inline constexpr size_t kMaxPendingRecallBytes = size_t{1} << 20;

// Vault lines are never written to the file: only the needle, the types and the other hits are
// kept, and load_pending_recall finds the vault hits again.
[[nodiscard]] std::expected<void, std::string>
save_pending_recall(std::string_view needle, const std::vector<std::string>& types,
                    const std::vector<RecallEntry>& entries, const platform::Paths& at);

// Takes the pending recall once (the file is deleted); none when there is none.
std::optional<PendingRecall> load_pending_recall(platform::CredentialStore& creds,
                                                 const platform::Paths& at);

} // namespace pebblix::memory
