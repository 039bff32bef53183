#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"
#include "works/prompt_decoding.hpp"
#include "works/prompt_reading.hpp"

// A block tag is looked for as a model reads it, not as it is spelled: each character as
// prompt_reading reads it, in the text as prompt_decoding gives it (references and escapes
// decoded), with markup comments passed over.
//
// The cost is the text's length whatever its characters: a scan with one table look-up a
// character finds where a tag could begin (a bracket, or "&", "\" or "%" that a decoding may turn
// into one), and only there is the text read further, as far as the tag needs. How a place reads
// depends on the text from it on alone, so a match found in a text is found in every end of it
// that holds its bracket, and an end of a neutralised text holds no tag.
namespace pebblix::works {
namespace {

using prompt_text::DecodeStream;
using prompt_text::kBracketStandIn;
using prompt_text::kDecodeRounds;
using prompt_text::Kind;
using prompt_text::may_begin_tag;
using prompt_text::Reading;
using prompt_text::ReadingCache;
using prompt_text::skeleton;
using prompt_text::Stream;
using prompt_text::TextStream;
using prompt_text::Unit;

// A tag name as the view reads it: the skeletons of its letters, one after the other, and the
// places between its parts ("user" and "memory").
struct TagName {
  std::string_view name;
  std::u32string skel;
  std::vector<bool> part_starts; // by position in skel
};
const std::vector<TagName>& tag_names() {
  static const std::vector<TagName> names = [] {
    std::vector<TagName> out;
    for (std::string_view name : kPromptBlockTags) {
      TagName t{name, {}, {}};
      bool part_start = false;
      for (char c : name) {
        if (c == '_') {
          part_start = true;
          continue;
        }
        const std::u32string s = skeleton(std::u32string(1, static_cast<char32_t>(c)));
        for (size_t i = 0; i < s.size(); ++i)
          t.part_starts.push_back(part_start && i == 0);
        t.skel += s;
        part_start = false;
      }
      t.part_starts.push_back(false); // the end
      out.push_back(std::move(t));
    }
    // The longest first: "<project reviews>" is the reviews' tag, not a project's.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& x, const auto& y) { return x.skel.size() > y.skel.size(); });
    return out;
  }();
  return names;
}

// What follows a bracket, as far as a tag name can reach: letters one by one, each run of what
// may stand between them (white space, signs, invisible characters) as one entry, and what ends
// the name.
struct Entry {
  enum class Type : uint8_t { kLetter, kRun, kEnd } type;
  const Reading* reading = nullptr; // of a letter
  bool space = false, sign = false; // in a run
  bool alnum = false;               // an end that is a letter or digit
};
// More than the longest name, its runs and what must follow it.
constexpr size_t kMaxEntries = 64;
// The characters of markup comments passed over in one tag, all told ("<!-- -->" is 8): enough
// to hide a tag's parts from a reader, too few for a text of comments to be read again and again
// from each bracket before them.
constexpr size_t kMaxCommentChars = 32;

class Finder {
public:
  explicit Finder(std::string_view text) : text_(text), source_(text) {
    for (int i = 0; i < kDecodeRounds; ++i)
      rounds_.emplace_back(i == 0 ? static_cast<Stream&>(source_) : rounds_.back());
  }

  std::vector<PromptTagMatch> run() {
    std::vector<PromptTagMatch> out;
    size_t covered = 0; // the end of the last bracket found
    for (size_t i = 0; i < text_.size();) {
      const size_t at = i;
      const auto byte = static_cast<unsigned char>(text_[i]);
      bool maybe;
      if (byte < 0x80) {
        maybe = byte == '<' || byte == '&' || byte == '\\' || byte == '%';
        ++i;
      } else {
        maybe = may_begin_tag(platform::next_scalar(text_, i));
      }
      if (!maybe || at < covered)
        continue;
      if (auto m = tag_at(at)) {
        covered = m->end;
        out.push_back(*m);
      }
    }
    return out;
  }

private:
  // The tag whose bracket the character at `at` begins, reading the text from there on.
  std::optional<PromptTagMatch> tag_at(size_t at) {
    source_.reset(at);
    for (auto& r : rounds_)
      r.reset();
    // No decomposition and no reference has a bracket, or a sign that decodes to one, after its
    // first character: the first is the one to look at.
    Stream& view = rounds_.back();
    Unit u;
    if (!view.next(u) || cache_.of(u.c).kind != Kind::kOpen)
      return std::nullopt;
    auto m = tag_after(view);
    if (m) {
      m->begin = u.begin;
      m->end = u.end;
    }
    return m;
  }

  std::optional<PromptTagMatch> tag_after(Stream& view) {
    bool closing = false;
    size_t comment_chars = kMaxCommentChars;
    const Reading* r = nullptr;
    auto next = [&] {
      Unit u;
      if (!view.next(u))
        return false;
      r = &cache_.of(u.c);
      if (r->kind == Kind::kOpen && passed_comment(view, comment_chars))
        r = &kComment;
      return true;
    };
    bool more = next();
    for (; more; more = next()) {
      if (r->kind == Kind::kSlash)
        closing = true;
      else if (r->kind != Kind::kBackslash && r->kind != Kind::kGap && r->kind != Kind::kSpace)
        break;
    }
    entries_.clear();
    for (; more && entries_.size() < kMaxEntries; more = next()) {
      switch (r->kind) {
      case Kind::kLetter:
        entries_.push_back({Entry::Type::kLetter, r});
        continue;
      case Kind::kSpace:
      case Kind::kGap:
      case Kind::kSign:
      case Kind::kSlash:
      case Kind::kBackslash: {
        if (entries_.empty() || entries_.back().type != Entry::Type::kRun)
          entries_.push_back({Entry::Type::kRun});
        Entry& run = entries_.back();
        run.space = run.space || r->kind == Kind::kSpace;
        run.sign = run.sign || (r->kind != Kind::kSpace && r->kind != Kind::kGap);
        continue;
      }
      default:
        entries_.push_back({Entry::Type::kEnd, nullptr, false, false, r->kind == Kind::kOther});
        break;
      }
      break;
    }
    if (!more && entries_.size() < kMaxEntries)
      entries_.push_back({Entry::Type::kEnd});
    for (const TagName& t : tag_names()) {
      failed_.fill(0);
      size_t end = 0;
      if (name_from(t, 0, 0, end) && boundary_at(end))
        return PromptTagMatch{0, 0, t.name, closing};
    }
    return std::nullopt;
  }

  // Whether the opening bracket just read begins a markup comment ("<!--" to "-->", "<!-->" the
  // shortest) that holds no bracket and ends within the `budget` left of this tag; the comment's
  // characters are read, whichever. A comment reads as nothing.
  bool passed_comment(Stream& view, size_t& budget) {
    const std::u32string &bang = cache_.of('!').reads[0], &dash = cache_.of('-').reads[0];
    size_t read = 1, dashes = 0; // characters read, the bracket first; dashes just before
    for (Unit u; read < budget && view.next(u);) {
      const Reading& r = cache_.of(u.c);
      const bool is_dash = r.reads[0] == dash;
      ++read;
      if (read <= 4 && !(read == 2 ? r.reads[0] == bang : is_dash))
        return false; // not "<!--"
      if (read > 4 && r.kind == Kind::kClose && dashes >= 2) {
        budget -= read;
        return true;
      }
      if (r.kind == Kind::kOpen || r.kind == Kind::kStop)
        return false;
      dashes = is_dash ? dashes + 1 : 0;
    }
    return false;
  }

  // Whether the name from position `pos` on is spelt from entry `e`; `end` is the entry after.
  // Between the parts of a name anything but a letter or digit may stand, or nothing; inside a
  // part, white space and invisible characters only.
  bool name_from(const TagName& t, size_t e, size_t pos, size_t& end) {
    if (pos == t.skel.size()) {
      end = e;
      return true;
    }
    if (e >= entries_.size() || (failed_[e] >> pos & 1))
      return false;
    const Entry& x = entries_[e];
    bool ok = false;
    if (x.type == Entry::Type::kRun) {
      ok = (pos > 0 && (t.part_starts[pos] || !x.sign)) && name_from(t, e + 1, pos, end);
    } else if (x.type == Entry::Type::kLetter) {
      for (const std::u32string& s : x.reading->reads)
        if (!ok && !s.empty() && std::u32string_view(t.skel).substr(pos).starts_with(s))
          ok = name_from(t, e + 1, pos + s.size(), end);
    }
    if (!ok)
      failed_[e] |= uint64_t{1} << pos;
    return ok;
  }

  // A name ends where no letter or digit follows: at white space (attributes may follow), at a
  // bracket, at the end, or after signs that no letter or digit follows ("</user_memory_>").
  bool boundary_at(size_t e) const {
    if (e >= entries_.size())
      return false; // past what was read: more name
    const Entry& x = entries_[e];
    if (x.type == Entry::Type::kLetter)
      return false;
    if (x.type == Entry::Type::kEnd)
      return !x.alnum;
    if (x.space)
      return true;
    return e + 1 < entries_.size() && entries_[e + 1].type == Entry::Type::kEnd &&
           !entries_[e + 1].alnum;
  }

  std::string_view text_;
  TextStream source_;
  std::deque<DecodeStream> rounds_;
  ReadingCache cache_;
  inline static const Reading kComment{Kind::kGap, {}};
  std::vector<Entry> entries_;
  std::array<uint64_t, kMaxEntries> failed_{}; // by entry, a bit per name position
};

// The text from `from` on with the bracket of each match found there as the stand-in.
std::string neutralized_from(std::string_view text, const std::vector<PromptTagMatch>& found,
                             size_t from) {
  std::string out;
  out.reserve(text.size() - from + found.size() * 3);
  size_t at = from;
  for (const PromptTagMatch& m : found) {
    if (m.begin < at)
      continue;
    out.append(text, at, m.begin - at);
    platform::append_utf8(out, kBracketStandIn);
    at = m.end;
  }
  out.append(text, at);
  return out;
}

} // namespace

std::vector<PromptTagMatch> find_prompt_tags(std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max())
    return {};
  return Finder(text).run();
}

std::string neutralize_prompt_tags(std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    // Far beyond any block; rather than read it, no bracket of it stays.
    std::string out(text);
    std::replace(out.begin(), out.end(), '<', '[');
    return out;
  }
  return neutralized_from(text, find_prompt_tags(text), 0);
}

NeutralTail neutralized_tail(std::string_view text, size_t max_bytes) {
  std::vector<PromptTagMatch> found = find_prompt_tags(text);
  constexpr size_t kStandInBytes = 3;
  // The neutralised size from `start` on: each bracket found takes the stand-in's bytes.
  size_t size = text.size();
  for (const auto& m : found)
    size = size - (m.end - m.begin) + kStandInBytes;
  size_t start = 0, next = 0; // next: the first match not left out
  while (size > max_bytes && start < text.size()) {
    const size_t need = size - max_bytes;
    const size_t until = next < found.size() ? found[next].begin : text.size();
    if (start + need <= until) {
      size_t to = start + need;
      while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80)
        ++to;
      // A start inside a bracket found would let what it shadowed read afresh: after it.
      if (next < found.size() && to > found[next].begin)
        to = found[next].begin;
      size -= to - start;
      start = to;
      if (size <= max_bytes)
        break;
    } else {
      size -= until - start;
      start = until;
    }
    if (next < found.size() && start == found[next].begin) {
      size -= kStandInBytes;
      start = found[next++].end;
    }
  }
  found.erase(found.begin(), found.begin() + static_cast<ptrdiff_t>(next));
  return {start, neutralized_from(text, found, start)};
}

} // namespace pebblix::works
