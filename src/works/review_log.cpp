/*
 * Reads, takes apart and rebuilds review.md, which is a first piece (with the permanent block, if
 * any) followed by entries that each start at the entry marker. Everything works on plain text by
 * searching for the marker strings. append_review_entry is the one writer here: under the shared
 * lock it reads the file, adds a stamped entry whose copied markers were neutralized, lets
 * cap_review_entries drop the oldest entries, and writes the result. The other functions are pure
 * text helpers, which take the permanent block out, list and merge its items, and split, count or
 * join entries.
 */
#include "works/review_log.hpp"

#include <cerrno>
#include <set>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace pebblix::works {
namespace {

using platform::trim_ws;

// Lines at "\n"; a "\r" before it goes too; a final "\n" opens no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so they must not outlive it. "a\r\n\nb" gives "a", "" and "b"; a
  // "\r" at the very end with no "\n" after it stays in the line.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) {
      break;
    }
    start = nl + 1;
  }
  return lines;
}

// [begin, end) of the permanent block, when there is one.
std::optional<std::pair<size_t, size_t>> block_span(std::string_view text) {
  size_t s = text.find(kPermanentStart);
  if (s == std::string_view::npos) {
    return std::nullopt;
  }
  // The search starts at the opening marker, so a stray closing marker earlier in the text is
  // passed over. An opening marker that is never closed counts as no block.
  size_t e = text.find(kPermanentEnd, s);
  if (e == std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{s, e + kPermanentEnd.size()};
}

// The text before the first marker at or after `from`, then every further piece.
std::pair<std::string_view, std::vector<std::string_view>> split_pieces(std::string_view text,
                                                                        size_t from = 0) {
  std::vector<std::string_view> rest;
  // Markers before `from` are not split on and stay in the first piece. With no marker from there
  // on, the first piece is the whole text and there are no entries.
  size_t m = text.find(kEntryMarker, from);
  if (m == std::string_view::npos) {
    return {text, rest};
  }
  std::string_view first = text.substr(0, m);
  while (m != std::string_view::npos) {
    size_t start = m + kEntryMarker.size();
    size_t next = text.find(kEntryMarker, start);
    size_t end = next == std::string_view::npos ? text.size() : next;
    rest.push_back(text.substr(start, end - start));
    m = next;
  }
  return {first, rest};
}

// Whitespace decides only whether a piece is kept; what is kept is copied with its own spacing,
// and as owned strings that no longer depend on the text.
std::vector<std::string> non_blank(const std::vector<std::string_view>& pieces) {
  std::vector<std::string> out;
  for (std::string_view p : pieces) {
    if (!trim_ws(p).empty()) {
      out.emplace_back(p);
    }
  }
  return out;
}

} // namespace

PermanentSplit extract_permanent_section(std::string_view text) {
  auto span = block_span(text);
  if (!span) {
    return {std::nullopt, std::string(text)};
  }
  auto [b, e] = *span;
  // The two sides are joined with nothing between them, then trimmed, so the gap the block leaves
  // at the top of the file disappears.
  std::string joined = std::string(text.substr(0, b)) + std::string(text.substr(e));
  return {std::string(text.substr(b, e - b)), std::string(trim_ws(joined))};
}

std::vector<std::string> strip_marker_lines(std::string_view block) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(block)) {
    if (line.find(kPermanentStart) == std::string_view::npos &&
        line.find(kPermanentEnd) == std::string_view::npos) {
      out.emplace_back(line);
    }
  }
  return out;
}

std::string join_review_entries(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += kEntryMarker;
    out += e;
  }
  return out;
}

std::vector<std::string> extract_section_items(std::string_view block, std::string_view word) {
  std::vector<std::string> items;
  bool inside = false;
  for (std::string_view raw : split_lines(block)) {
    std::string_view line = trim_ws(raw);
    if (line.size() >= 3 && line.starts_with("###")) {
      // Each "###" line sets the state anew, so a section ends at the next such heading, and
      // several matching headings all add items. Deeper headings such as "####" count too, while
      // "#" and "##" lines leave the state as it is.
      inside = line.substr(3).find(word) != std::string_view::npos;
      continue;
    }
    if (inside && line.starts_with("- ")) {
      std::string_view item = trim_ws(line.substr(2));
      if (!item.empty()) {
        items.emplace_back(item);
      }
    }
  }
  return items;
}

std::vector<std::string> merge_unique_items(const std::vector<std::string>& fresh,
                                            const std::vector<std::string>& old) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto* list : {&fresh, &old}) {
    for (const auto& raw : *list) {
      std::string_view item = trim_ws(raw);
      // The lower-cased item is only the key. With fresh "Use Tabs" and old "use tabs", the output
      // holds "Use Tabs" once, because the fresh list goes first.
      if (item.empty() || !seen.insert(platform::to_lower_full(item)).second) {
        continue;
      }
      out.emplace_back(item);
    }
  }
  return out;
}

// Expects text whose permanent block was already taken out: the split starts at the beginning, so
// a marker inside a block would be taken for an entry.
std::vector<std::string> review_entries(std::string_view rest) {
  return non_blank(split_pieces(rest).second);
}

size_t count_entry_markers(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find(kEntryMarker); at != std::string_view::npos;
       at = text.find(kEntryMarker, at + kEntryMarker.size())) {
    ++n;
  }
  return n;
}

std::string neutralize_review_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    std::string_view tail = text.substr(i);
    bool marker = tail.starts_with(kPermanentStart) || tail.starts_with(kPermanentEnd) ||
                  tail.starts_with(kEntryMarker);
    if (marker) {
      // Only the four characters "<!--" are consumed; the rest of the marker is copied by the
      // following rounds. A marker grows by one byte and no longer matches, so running the
      // function again changes nothing.
      out += "<!-- ";
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string cap_review_entries(std::string_view text, size_t cap) {
  // Markers inside a (hand-edited) permanent block belong to the block, not to the entries.
  auto span = block_span(text);
  // Starting the split at the block's end keeps the whole block in `first`, whatever markers it
  // holds.
  auto [first, pieces] = split_pieces(text, span ? span->second : 0);
  std::vector<std::string> entries = non_blank(pieces);
  if (entries.size() <= cap) {
    return std::string(text);
  }
  // With 10 entries and a cap of 8 the first 2 go, as entries stand oldest first. Blank pieces do
  // not count towards the cap and vanish in this rebuild.
  entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(cap));
  return std::string(first) + join_review_entries(entries);
}

// One mutex for all projects, created at the first call. It is not recursive: a caller that
// already holds it must not call append_review_entry, which takes it itself.
std::mutex& review_file_lock() {
  static std::mutex m;
  return m;
}

ReviewAppend append_review_entry(const fs::path& project_dir, std::string_view reply_text,
                                 const platform::Clock& clock) {
  std::string_view reply = trim_ws(reply_text);
  if (reply.empty()) {
    return ReviewAppend::Empty;
  }
  const fs::path path = project_dir / "review.md";
  std::string entry = std::string(kEntryMarker) + "\n### " + platform::markdown_stamp(clock.now()) +
                      "\n" + neutralize_review_markers(reply) + "\n";

  // Held from the read to the write. Otherwise two appends could start from the same old text, and
  // the later write would lose the other's entry.
  std::lock_guard lock(review_file_lock());
  std::string content;
  auto old = platform::read_file_bounded(path, kMaxReviewFileBytes);
  if (old) {
    if (!platform::is_valid_utf8(*old)) {
      platform::logf(
          "⚠️ review.md 不是 UTF-8, 保留原文件, 本轮 review 条目跳过: {}",
          path.string());
      return ReviewAppend::LeftAlone;
    }
    // Trimming first keeps blank lines from piling up between entries over many appends.
    content = std::string(trim_ws(*old)) + "\n" + entry;
  } else if (old.error() == std::errc::no_such_file_or_directory) {
    content = std::move(entry);
  } else if (old.error() == std::errc::file_too_large) {
    return ReviewAppend::LeftAlone; // logged by the read
  } else {
    platform::logf(
        "⚠️ review.md 读不了 ({}), 保留原文件, 本轮 review 条目跳过: {}",
        platform::io_error_text(old.error()), path.string());
    return ReviewAppend::LeftAlone;
  }
  // A file with 8 entries has 9 after the append, so the oldest goes here. The size loop below
  // then tries 7, 6 and so on down to 1, and stops as soon as the text fits.
  content = cap_review_entries(content, kTurnEntryCap);
  // Long replies could take the file past what its readers take: the oldest entries go first,
  // and what is still too long (the newest entry alone) is refused by the write.
  for (size_t cap = kTurnEntryCap; content.size() > kMaxReviewFileBytes && cap > 1;)
    content = cap_review_entries(content, --cap);
  if (!platform::write_state_file(path, content, 0644, kMaxReviewFileBytes,
                                  platform::AtLink::Replace)) {
    return ReviewAppend::WriteFailed;
  }
  return ReviewAppend::Written;
}

} // namespace pebblix::works
