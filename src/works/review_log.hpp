#pragma once
// review.md of a project: the permanent block the dream keeps at the top, then the entries the
// agent turns append. One implementation for the turn and the dream, so both read and rebuild
// the file by the same rules.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

inline constexpr std::string_view kPermanentStart = "<!--pebblix-permanent-->";
inline constexpr std::string_view kPermanentEnd = "<!--/pebblix-permanent-->";
inline constexpr std::string_view kEntryMarker = "<!--pebblix-review-entry-->";

// The turn keeps this many entries after the first piece.
inline constexpr size_t kTurnEntryCap = 8;

// Far more than the kept entries of long replies and the permanent block; a review.md past it
// is not read (logged) and left as it is.
inline constexpr size_t kMaxReviewFileBytes = size_t{8} << 20;

struct PermanentSplit {
  std::optional<std::string> block; // markers included, unchanged
  std::string rest;                 // the text around the block, trimmed at both ends
};
// No block: `rest` is the whole text, untrimmed.
PermanentSplit extract_permanent_section(std::string_view text);

// The block's lines (split at "\n", "\r\n" taken whole) without those holding a marker.
std::vector<std::string> strip_marker_lines(std::string_view block);

// Each entry text preceded by the entry marker, nothing between.
std::string join_review_entries(const std::vector<std::string>& entries);

// The "- " items under every "###" heading whose text holds `word`.
std::vector<std::string> extract_section_items(std::string_view block, std::string_view word);

// New then old items, trimmed; blanks and case-insensitive repeats dropped, first form kept.
std::vector<std::string> merge_unique_items(const std::vector<std::string>& fresh,
                                            const std::vector<std::string>& old);

// The pieces after the first entry marker that are not blank, untrimmed.
std::vector<std::string> review_entries(std::string_view rest);

// Occurrences of the entry marker.
size_t count_entry_markers(std::string_view text);

// A space after "<!--" of every marker, so a copied text cannot open, close or fake structure.
std::string neutralize_review_markers(std::string_view text);

// The first piece (the permanent block always inside it) then the `cap` newest entries; the
// text unchanged when it holds no more than `cap`.
std::string cap_review_entries(std::string_view text, size_t cap);

// Serialises every read-modify-write of a review.md (turn completion, project dream).
std::mutex& review_file_lock();

enum class ReviewAppend {
  Written,
  Empty,      // blank reply: nothing to record
  LeftAlone,  // an existing file could not be read as UTF-8; it is kept and the entry dropped
  WriteFailed // the temporary write or rename failed; review.md unchanged
};

// Appends the turn's entry ("### <UTC minute>" and the trimmed reply) to project_dir/review.md
// and caps it, all under review_file_lock(). Only a missing file starts anew.
ReviewAppend append_review_entry(const fs::path& project_dir, std::string_view reply_text,
                                 const platform::Clock& clock);

} // namespace pebblix::works
