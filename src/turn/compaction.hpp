#pragma once
// History compaction of the direct turn: past a token threshold, the older
// messages are replaced by a summary that the relay writes, reused until enough
// new messages have come.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_error.hpp"
#include "platform/chat_turn.hpp"
#include "platform/guarded.hpp"
#include "turn/compaction_record.hpp"
#include "turn/relay.hpp"

namespace pebblix::turn {

inline constexpr uint64_t kDefaultTokenThreshold = 800000;
inline constexpr uint64_t kFallbackRequestTokens = 849489;
inline constexpr size_t kKeptTail = 4;

// The record and where it is saved (none: not saved).
struct Compaction {
  platform::Guarded<SavedSummary>& record;
  std::optional<std::filesystem::path> summary_file;
};

// The summary to send and how many of the newest loaded messages follow it.
struct SummaryToSend {
  std::string block;
  size_t tail = kKeptTail;
};

// Bytes / 4 + 12 per message, plus 48.
uint64_t estimate_tokens(const std::vector<ChatTurn>& messages);

// PEBBLIX_TOKEN_THRESHOLD: an optional '+' and decimal digits that fit 64 bits;
// else 800000.
uint64_t compaction_token_threshold();

// Head: all but the last four (empty with four or fewer); tail: the last four
// or all.
std::pair<std::vector<ChatTurn>, std::vector<ChatTurn>>
split_keep_tail(const std::vector<ChatTurn>& history);
std::vector<ChatTurn> build_summary_request_cache_aligned(const std::vector<ChatTurn>& head);
std::vector<ChatTurn> build_summary_request_fallback(const std::vector<ChatTurn>& head);
std::string summary_instruction();
// The block sent as the second system message: header, trimmed summary, closing
// part.
std::string summary_block_of(std::string_view summary);

// `history` is the loaded list (at most 500, oldest first); `chain_count` the
// uncapped number of messages on the chain before this turn, which every count
// decision uses so that nothing freezes once the listing is capped. A failed
// summary request is logged and gives none; only a poisoned record lock fails.
AppResult<std::optional<SummaryToSend>> compact_history(const Relay& relay, Compaction& c,
                                                        const std::vector<ChatTurn>& history,
                                                        std::string_view prompt,
                                                        uint64_t chain_count);

// The summary block is a few hundred words; a summary.json past this is not read (logged).
inline constexpr size_t kMaxSavedSummaryBytes = size_t{1} << 20;

// summary.json in the data folder.
std::filesystem::path summary_path(const std::filesystem::path& data_dir);
// {"compacted_at_len":…,"summary_block":…,"kept_tail_len":…}
std::string summary_json(const SavedSummary& s);
// The strict reader: the error names what is damaged.
std::expected<SavedSummary, std::string> parse_saved_summary(std::string_view text);
// The default record when there is no readable file; a damaged one is logged.
SavedSummary load_saved_summary(const std::optional<std::filesystem::path>& file);
// Replaces the file whole (mode 0600); every error is ignored.
void save_saved_summary(const std::optional<std::filesystem::path>& file, const SavedSummary& s);

} // namespace pebblix::turn
