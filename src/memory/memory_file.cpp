/*
 * Keeps remembered facts as lines of a memory file: adds facts, removes lines that hold a given
 * word, and renders the text as a size-limited block for a prompt. Adding folds the fact to one
 * line, looks for a duplicate, and tries the vault for personal data before anything is appended
 * here. Removing takes a backup of the old text and then rewrites the file. Both hold one lock
 * from first read to last write, while loading for a prompt takes none. Backup names carry a time
 * stamp and a counter, which the listing uses to order files written at the same time.
 */
#include "memory/memory_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "memory/text_lines.hpp"
#include "memory/vault.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

// Bytes held back from the limit when the text has to be cut.
constexpr size_t kMarkReserve = 64;
constexpr std::string_view kMasked = "[已隐藏]";

constexpr std::array<std::string_view, 13> kNegationCjk = {
    "不", "别", "没", "讨厌", "厌恶", "嫌", "无需", "싫", "아니", "안돼", "嫌い", "きらい", "やめ"};
// Searched in lowercased text. The spaces around " no " keep "piano " from matching, while " not"
// is open at its end and also matches " nothing".
constexpr std::array<std::string_view, 10> kNegationEn = {
    " no ", " not", "n't", " never", "dislike", "hate", "don't", "dont", " stop", "no longer"};

bool is_phone_separator(char c) {
  return c == ' ' || c == '(' || c == ')' || c == '+' || c == '-' || c == '.';
}

// Whatever wrote the file (a fact, the dream, a hand edit, an older version), its text stays
// inside the block. The file is cut first and only what enters the block is searched for tags:
// lines drawn together from apart, or a line cut at its start, can spell a tag the file did not.
std::string build_prompt_block(const fs::path& path, std::string_view text, size_t limit) {
  std::string path_text = path.string();
  std::string body;
  // Text that fits keeps its own order; pinned lines move to the front only when something must be
  // cut.
  if (text.size() <= limit) {
    body = works::neutralize_prompt_tags(platform::trim_ws(text));
  } else {
    std::string pinned, rest;
    bool first_p = true, first_r = true;
    for (auto line : split_lines(text)) {
      bool pin = platform::to_lower_ascii(line).find("[pin]") != std::string::npos;
      std::string& dst = pin ? pinned : rest;
      bool& first = pin ? first_p : first_r;
      if (!first)
        dst += '\n';
      dst.append(line);
      first = false;
    }
    size_t reserve = limit > kMarkReserve ? limit - kMarkReserve : 0;
    // Pinned lines are kept whole even when they alone pass the limit; the budget for the rest is
    // then zero. With a limit of 1000 and 300 pinned bytes, the reserve is 936 and the rest gets
    // 636.
    size_t budget = pinned.size() > reserve ? 0 : reserve - pinned.size();
    size_t start = 0;
    if (rest.size() > budget) {
      // The end of the rest is kept, so its first lines go: 2000 bytes with a budget of 636 start
      // at 1364.
      start = rest.size() - budget;
      // Moves back to the first byte of a character so that none is cut in half. With a zero
      // budget, start equals the string's size, where std::string yields a null byte and the loop
      // stops at once.
      while (start > 0 && (static_cast<unsigned char>(rest[start]) & 0xC0) == 0x80)
        --start;
    }
    // A stand-in is longer than most brackets it replaces: the tail loses as many bytes more.
    const std::string_view kept = std::string_view(rest).substr(start);
    works::NeutralTail tail = works::neutralized_tail(kept, kept.size());
    if (!pinned.empty())
      body = "<!-- pinned (免淘汰) -->\n" + works::neutralize_prompt_tags(pinned) + "\n";
    // The count covers both the bytes cut for the budget and those neutralized_tail left out.
    body += fmt::format("\n<truncated bytes={} source=\"{}\">\n", start + tail.from, path_text);
    body += tail.text;
  }
  return fmt::format("<user_memory source=\"{}\">\n{}\n</user_memory>", path_text, body);
}

bool longest_digit_run_at_least(std::string_view s, size_t n) {
  size_t run = 0;
  for (char c : s) {
    // Any other character, a separator included, starts the run again.
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= n)
      return true;
  }
  return false;
}

bool phone_stretch_at_least(std::string_view s, size_t n) {
  size_t count = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++count >= n)
        return true;
    } else if (!is_phone_separator(c)) {
      // Separators keep the count, dots included, so "138.0013.8000" reaches 11; a letter or a
      // colon resets it.
      count = 0;
    }
  }
  return false;
}

std::vector<std::string_view> split_ws_words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // next_scalar moves i past the character, so its start is kept for ending a word right before
    // the white space.
    size_t at = i;
    char32_t c = platform::next_scalar(s, i);
    if (platform::is_white_space(c)) {
      if (start != std::string_view::npos)
        out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos)
    out.push_back(s.substr(start));
  return out;
}

// Whether `needle` occurs in `lower` with no ASCII letter or digit right before or after it.
bool has_word_match(std::string_view lower, std::string_view needle) {
  // The needle must not be empty, since the search could then stay at one position forever;
  // forget_memory_lines rules that out. For "cat" in "concatenate cat", the hit at 3 fails on the
  // 'n' before it and the hit at 12 passes. CJK neighbours do not block a match.
  for (size_t at = lower.find(needle); at != std::string_view::npos;
       at = lower.find(needle, at + needle.size())) {
    bool before_ok = at == 0 || !is_ascii_alnum(static_cast<unsigned char>(lower[at - 1]));
    size_t end = at + needle.size();
    bool after_ok = end >= lower.size() || !is_ascii_alnum(static_cast<unsigned char>(lower[end]));
    if (before_ok && after_ok)
      return true;
  }
  return false;
}

// Where a backup stands among same-second ones: its stamp, then its suffix (none is 0).
std::pair<std::string_view, uint64_t> backup_order(std::string_view name) {
  // The name must start with the backup prefix, as names that passed is_memory_backup_name do.
  std::string_view rest = name.substr(kBackupPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos)
    return {rest, 0};
  uint64_t n = 0;
  for (char c : rest.substr(dot + 1)) {
    if (c < '0' || c > '9')
      return {rest, 0};
    // Compared as a number, suffix 10 comes after 9; as text it would come before 2.
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return {rest.substr(0, dot), n};
}

constexpr int kMaxSameSecondBackups = 1000;

// Whether the file's last byte is there and is not a line break (only that byte is read).
bool ends_mid_line(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this path, and fstat then turns away
  // whatever is not a regular file.
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return false;
  // Starts as a line break so that only a byte really read can make the answer true.
  char last = '\n';
  return ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

} // namespace

bool is_memory_backup_name(std::string_view name) {
  // A temporary file that shares the prefix is not a finished backup.
  return name.starts_with(kBackupPrefix) && !platform::is_unique_tmp_name(name);
}

std::expected<fs::path, std::error_code>
write_memory_backup(const fs::path& dir, platform::TimePoint now, std::string_view text) {
  const std::string base = std::string(kBackupPrefix) + platform::file_stamp_utc(now);
  // Tries the plain stamp, then .1, .2 and so on up to .999. The write refuses an existing name,
  // so an earlier backup is not overwritten; any error other than a taken name ends the search.
  for (int n = 0; n < kMaxSameSecondBackups; ++n) {
    fs::path p = dir / (n == 0 ? base : fmt::format("{}.{}", base, n));
    auto w = platform::write_file_new(p, text, 0600);
    if (w)
      return p;
    if (w.error() != std::errc::file_exists)
      return std::unexpected(w.error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::vector<MemoryBackup> list_memory_backups(const fs::path& dir) {
  using namespace std::chrono;
  std::vector<MemoryBackup> out;
  for (const auto& e : platform::list_dir_or_empty(dir)) {
    if (!is_memory_backup_name(e.path().filename().string()))
      continue;
    struct stat st {};
    // lstat takes the time of a symbolic link itself, not of its target. An entry that cannot be
    // examined, such as one just deleted, is skipped.
    if (::lstat(e.path().c_str(), &st) != 0)
      continue;
    out.push_back({e.path(), platform::TimePoint{seconds(st.st_mtim.tv_sec) +
                                                 nanoseconds(st.st_mtim.tv_nsec)}});
  }
  // A file system's clock may give two quick writes the same time; the names still tell.
  std::sort(out.begin(), out.end(), [](const MemoryBackup& a, const MemoryBackup& b) {
    // Oldest first, by modification time.
    if (a.written != b.written)
      return a.written < b.written;
    // backup_order returns views into these strings, so they must be named and live through the
    // comparison. The full name comes last in the pair, so two different names never compare as
    // equal.
    const std::string an = a.path.filename().string(), bn = b.path.filename().string();
    return std::pair(backup_order(an), an) < std::pair(backup_order(bn), bn);
  });
  return out;
}

std::mutex& memory_file_lock() {
  // Not recursive: code that holds it must not call remember_entry or forget_memory_lines, which
  // take it themselves.
  static std::mutex m;
  return m;
}

std::expected<fs::path, std::string> memory_path(const platform::Paths& at) {
  return platform::data_file_at(at.data_dir, "memory.md", {"找不到用户主目录", ""});
}

std::optional<std::string> read_nonempty_text(const fs::path& path) {
  auto text = platform::read_file_bounded(path, kMaxMemoryFileBytes);
  // A missing file, an unreadable one and one past the size bound all give none, just as a blank
  // one does.
  if (!text)
    return std::nullopt;
  // Bad bytes are replaced in the returned copy only; the file keeps them.
  std::string out = platform::is_valid_utf8(*text) ? std::move(*text) : platform::lossy_utf8(*text);
  if (platform::trim_ws(out).empty())
    return std::nullopt;
  return out;
}

std::optional<std::string> load_memory_for_prompt(const platform::Paths& at) {
  return load_memory_for_prompt(kMemoryPromptBytes, at);
}

std::optional<std::string> load_memory_for_prompt(size_t budget, const platform::Paths& at) {
  auto path = memory_path(at);
  if (!path)
    return std::nullopt;
  auto text = read_nonempty_text(*path);
  if (!text)
    return std::nullopt;
  // The budget limits the file's text; the surrounding tags come on top.
  return build_prompt_block(*path, *text, budget);
}

std::string normalize_fact_for_dedup(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = platform::next_scalar(text, i);
    // "Likes tea!" becomes "likestea". Only ASCII punctuation is dropped, so a full-width comma
    // stays.
    if (platform::is_white_space(c) || is_ascii_punct(c))
      continue;
    out += platform::to_lower_full(text.substr(at, i - at));
  }
  return out;
}

std::string_view strip_memory_bullet(std::string_view text) {
  size_t i = 0;
  // Takes off any mix of these characters, so "- * tea" becomes "tea".
  while (i < text.size() &&
         (text[i] == '-' || text[i] == '*' || text[i] == '+' || text[i] == ' ' || text[i] == '\t'))
    ++i;
  return text.substr(i);
}

// Tells whether a negation is present, not how many: two of them still give true.
bool has_negation(std::string_view text) {
  std::string lower = platform::to_lower_full(text);
  for (auto w : kNegationCjk)
    if (lower.find(w) != std::string::npos)
      return true;
  for (auto w : kNegationEn)
    if (lower.find(w) != std::string::npos)
      return true;
  return false;
}

std::string_view trim_email_punct(std::string_view word) {
  auto trimmable = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 128 && is_ascii_punct(u) && c != '@' && c != '.';
  };
  while (!word.empty() && trimmable(word.front()))
    word.remove_prefix(1);
  while (!word.empty() && trimmable(word.back()))
    word.remove_suffix(1);
  return word;
}

bool looks_like_email(std::string_view word) {
  auto w = trim_email_punct(word);
  size_t at = w.find('@');
  if (at == std::string_view::npos || at == 0)
    return false;
  auto domain = w.substr(at + 1);
  if (domain.find('.') == std::string_view::npos)
    return false;
  size_t start = 0;
  // Walks the domain label by label and refuses an empty one: "b.com" has lengths 1 and 3 and
  // passes, "b..com" meets a length of 0 and fails.
  for (;;) {
    size_t dot = domain.find('.', start);
    size_t len = (dot == std::string_view::npos ? domain.size() : dot) - start;
    if (len == 0)
      return false;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  return true;
}

std::string redact_pii_word(std::string_view word) {
  // The whole word is replaced, with any punctuation attached to it.
  return looks_like_email(word) ? std::string(kMasked) : std::string(word);
}

bool memory_pii_detected(std::string_view fact) {
  for (auto w : split_ws_words(fact))
    if (looks_like_email(w))
      return true;
  // Seven digits in a row, or ten with phone separators between them. "2024-01-15" has a longest
  // run of 4 and 8 digits in all, so a plain date is not flagged.
  return longest_digit_run_at_least(fact, 7) || phone_stretch_at_least(fact, 10);
}

std::string mask_pii(std::string_view fact) {
  std::string words;
  size_t start = 0;
  for (;;) {
    // Splits at plain spaces and puts each one back, so the spacing survives; tabs stay inside a
    // word.
    size_t sp = fact.find(' ', start);
    if (start > 0)
      words += ' ';
    words += redact_pii_word(fact.substr(start, sp == std::string_view::npos ? sp : sp - start));
    if (sp == std::string_view::npos)
      break;
    start = sp + 1;
  }
  std::string out;
  size_t i = 0;
  while (i < words.size()) {
    if (words[i] < '0' || words[i] > '9') {
      out += words[i++];
      continue;
    }
    // A stretch starts at a digit and takes in the separators after it, so in "call 555-1234 now"
    // it is "555-1234 " with its trailing space. It has 7 digits and is masked.
    size_t j = i, digits = 0;
    while (j < words.size() &&
           ((words[j] >= '0' && words[j] <= '9') || is_phone_separator(words[j]))) {
      if (words[j] >= '0' && words[j] <= '9')
        ++digits;
      ++j;
    }
    // Lower than the detector's seven, so once a fact is flagged its shorter numbers go too; a
    // four-digit year standing alone stays.
    if (digits >= 5)
      out += kMasked;
    else
      out.append(words, i, j - i);
    i = j;
  }
  return out;
}

std::expected<Remembered, std::string> remember_entry(const Services& s, std::string_view text) {
  // Held over the duplicate search and the append, so two threads cannot both add the same fact.
  // The vault is called under it as well.
  std::lock_guard lock(memory_file_lock());
  auto path = memory_path(s.paths);
  if (!path)
    return std::unexpected(path.error());
  std::string_view raw = text;
  while (raw.starts_with('#'))
    raw.remove_prefix(1);
  // Facts are compared and removed line by line, so each must fill exactly one.
  std::string fact = fold_line_breaks(platform::trim_ws(raw));
  if (fact.empty())
    return std::unexpected("记忆内容为空");
  std::string norm = normalize_fact_for_dedup(fact);
  // A fact of nothing but punctuation is reported as success and not written.
  if (norm.empty())
    return Remembered{*path, false};

  // Shorter facts skip the duplicate search, because they turn up inside unrelated words: "tea" is
  // in "steak".
  if (platform::scalar_count(norm) >= 4) {
    bool polarity = has_negation(fact);
    std::optional<std::string> existing;
    if (auto again = memory_path(s.paths))
      existing = read_nonempty_text(*again);
    if (existing) {
      for (auto line : split_lines(*existing)) {
        auto t = platform::trim_ws(line);
        if (t.empty() || t.starts_with('#'))
          continue;
        auto body = strip_memory_bullet(t);
        // For a line like "- (x) likes tea" the comparison starts at "likes tea"; a line without
        // ')' is compared whole.
        if (size_t close = body.find(')'); close != std::string_view::npos)
          body = platform::trim_ws(body.substr(close + 1));
        // Without this, "like tea" would count as already known from "don't like tea", whose
        // normalized form "dontliketea" contains "liketea".
        if (has_negation(body) != polarity)
          continue;
        std::string n = normalize_fact_for_dedup(body);
        // Works in one direction: a new fact inside a stored one is a duplicate, while a longer
        // fact that adds something is written.
        if (!n.empty() && n.find(norm) != std::string::npos)
          return Remembered{*path, false};
      }
    }
  }

  bool pii = memory_pii_detected(fact);
  if (pii) {
    auto stored = append_vault_entry(s, fact);
    if (stored) {
      platform::log_line(
          "→ memory: [REMEMBER] 命中确定性 PII 检测, 已转存 secure vault, 不落 plaintext");
      // The true flag tells the caller not to print the fact.
      return Remembered{*path, true};
    }
    platform::log_line("⚠️ memory: PII 命中但 secure vault 写失败 (" + stored.error() +
                       "); 改为 redact PII span 后落 plaintext");
    // The vault was tried first; only when it fails does the fact go to the plain file, with the
    // e-mail words and digit stretches mask_pii recognises replaced.
    fact = mask_pii(fact);
  }

  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(platform::io_error_text(ec));
  std::string entry;
  // After a last line without a line break, the new entry would otherwise be glued to it.
  if (ends_mid_line(*path))
    entry = "\n";
  entry += entry_line(s.clock, fact);
  if (auto w = platform::append_file(*path, entry, 0600, kMaxMemoryFileBytes); !w)
    return std::unexpected(platform::state_write_error_text(*path, w.error(), kMaxMemoryFileBytes));
  return Remembered{*path, pii};
}

std::expected<size_t, std::string> forget_memory_lines(const platform::Clock& clock,
                                                       std::string_view needle,
                                                       const platform::Paths& at) {
  std::lock_guard lock(memory_file_lock());
  std::string n = platform::to_lower_full(platform::trim_ws(needle));
  // A needle of one or two characters could match a great many lines, so it removes nothing. This
  // also keeps the empty needle from has_word_match.
  if (platform::scalar_count(n) < 3)
    return 0;
  auto path = memory_path(at);
  if (!path)
    return std::unexpected(path.error());
  // The raw bytes: a line with a bad byte in it is kept as it is, not as its U+FFFD reading.
  auto text = platform::read_file_bounded(*path, kMaxMemoryFileBytes);
  // Reported as an error, unlike a missing or blank file, where there is simply nothing to remove.
  if (!text && text.error() == std::errc::file_too_large)
    return std::unexpected(
        fmt::format("memory.md 超过 {} bytes 的上限, 没有改", kMaxMemoryFileBytes));
  if (!text || platform::trim_ws(*text).empty())
    return 0;
  // Lines are decoded and lowercased only for the comparison; drop_lines works on the raw text.
  auto [kept, removed] = drop_lines(*text, [&](std::string_view line) {
    return has_word_match(platform::to_lower_full(platform::lossy_utf8(line)), n);
  });
  // Without a match there is neither a backup nor a rewrite.
  if (removed == 0)
    return 0;
  (void)write_memory_backup(path->parent_path(), clock.now(), *text); // best effort
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec)
    return std::unexpected(platform::io_error_text(ec));
  // Comes after the backup attempt, which needs the old text. The count is returned only once this
  // write has succeeded.
  if (auto w = platform::write_state_file(*path, kept, 0600, kMaxMemoryFileBytes); !w)
    return std::unexpected(platform::state_write_error_text(*path, w.error(), kMaxMemoryFileBytes));
  return removed;
}

} // namespace pebblix::memory
