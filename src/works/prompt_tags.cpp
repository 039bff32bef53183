#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

// A block tag is looked for as a model reads it, not as it is spelled: in a view of the text
// that is NFKC, case-folded and reduced to the confusable skeleton (Unicode TR 39), with entities
// and backslash escapes decoded. Each character of the view remembers where it began in the
// text, so a match names the bytes of its bracket there.
namespace pebblix::works {
namespace {

// What a neutralised bracket becomes. Its skeleton is itself, no bracket of any reading below.
constexpr char32_t kBracketStandIn = U'\u2045'; // ⁅

// Rounds of entity and escape decoding: "&amp;amp;lt;" is "<" after three.
constexpr int kDecodeRounds = 3;

// One character of the view and the byte of the text where the characters it came from begin;
// it reaches up to where the next one with a later start begins.
struct Unit {
  char32_t c;
  uint32_t begin;
};
using Units = std::vector<Unit>;

// Angle brackets of other scripts and symbol sets, which the confusables data keeps apart from
// "<" and ">" though a model reads them as tags.
char32_t bracket_reading(char32_t c) {
  switch (c) {
  case U'\u00AB': // «
  case U'\u2039': // ‹
  case U'\u2329': // 〈
  case U'\u276C': // ❬
  case U'\u276E': // ❮
  case U'\u2770': // ❰
  case U'\u27E8': // ⟨
  case U'\u27EA': // ⟪
  case U'\u29FC': // ⧼
  case U'\u3008': // 〈
  case U'\u300A': // 《
  case U'\uFE64': // ﹤
  case U'\uFF1C': // ＜
    return '<';
  case U'\u00BB':
  case U'\u203A':
  case U'\u232A':
  case U'\u276D':
  case U'\u276F':
  case U'\u2771':
  case U'\u27E9':
  case U'\u27EB':
  case U'\u29FD':
  case U'\u3009':
  case U'\u300B':
  case U'\uFE65':
  case U'\uFF1E':
    return '>';
  default:
    return c;
  }
}

bool is_mark(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// What ICU gives once per process: the NFKC normaliser and the spoof checker.
struct Icu {
  const icu::Normalizer2* nfkc = nullptr;
  USpoofChecker* spoof = nullptr;
};
const Icu& icu_parts() {
  static const Icu parts = [] {
    Icu p;
    UErrorCode ec = U_ZERO_ERROR;
    p.nfkc = icu::Normalizer2::getNFKCInstance(ec);
    if (U_FAILURE(ec))
      p.nfkc = nullptr;
    ec = U_ZERO_ERROR;
    p.spoof = uspoof_open(&ec);
    if (U_FAILURE(ec))
      p.spoof = nullptr;
    return p;
  }();
  return parts;
}

std::u32string to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

std::u32string skeleton(std::u32string_view s) {
  icu::UnicodeString in;
  for (char32_t c : s)
    in.append(static_cast<UChar32>(c));
  const Icu& icu = icu_parts();
  if (!icu.spoof)
    return std::u32string(s);
  icu::UnicodeString out;
  UErrorCode ec = U_ZERO_ERROR;
  uspoof_getSkeletonUnicodeString(icu.spoof, 0, in, out, &ec);
  return U_FAILURE(ec) ? std::u32string(s) : to_u32(out);
}

// Full case folding of one character (it may become several: "ß" is "ss").
void append_folded(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return;
  }
  icu::UnicodeString u(static_cast<UChar32>(c));
  u.foldCase();
  out += to_u32(u);
}
std::u32string folded(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s)
    append_folded(out, c);
  return out;
}

// How a character of the view may be read: the skeleton of it folded, and the skeleton of its
// skeleton folded (Cyrillic "М" has "M" as skeleton, which is "m" folded; Greek "Ε" is "E").
struct Readings {
  std::u32string a, b;
};

// The readings of characters, learnt as they are met: the few hundred kinds of one text.
class ReadingCache {
public:
  const Readings& of(char32_t c) {
    if (c < 0x80)
      return ascii()[c];
    auto it = others_.find(c);
    if (it == others_.end())
      it = others_.emplace(c, read(c)).first;
    return it->second;
  }
  static Readings read(char32_t c) {
    std::u32string a = skeleton(folded(std::u32string(1, c)));
    std::u32string b = skeleton(folded(skeleton(std::u32string(1, c))));
    return {std::move(a), std::move(b)};
  }

private:
  static const std::array<Readings, 128>& ascii() {
    static const std::array<Readings, 128> table = [] {
      std::array<Readings, 128> t;
      for (char32_t c = 0; c < 128; ++c)
        t[c] = read(c);
      return t;
    }();
    return table;
  }
  std::unordered_map<char32_t, Readings> others_;
};

// A tag name as the view reads it: the skeletons of its letters, with "_" kept.
struct TagName {
  std::string_view name;
  std::u32string skel;
};
const std::vector<TagName>& tag_names() {
  static const std::vector<TagName> names = [] {
    std::vector<TagName> out;
    for (std::string_view name : kPromptBlockTags) {
      std::u32string skel;
      for (char c : name)
        skel += c == '_' ? std::u32string(1, U'_') : skeleton(std::u32string(1, c));
      out.push_back({name, std::move(skel)});
    }
    return out;
  }();
  return names;
}

// The characters of the text, each at its byte.
Units decode_utf8(std::string_view text) {
  Units out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto at = static_cast<uint32_t>(i);
    out.push_back({platform::next_scalar(text, i), at});
  }
  return out;
}

void push_read(Units& out, char32_t c, uint32_t begin) {
  // Invisible tag characters shadow the ASCII a model reads in them.
  if (c >= 0xE0020 && c <= 0xE007E)
    c -= 0xE0000;
  out.push_back({bracket_reading(c), begin});
}

// A segment is cut after this many characters, as the Stream-Safe Text Format cuts a run of marks
// (UAX #15): canonical reordering of an unbounded run of marks costs the square of its length.
constexpr size_t kMaxSegment = 32;

// NFKC segment by segment (a segment begins where the normaliser may cut), each output
// character at the start of its segment, then the readings above. Case is folded later, one
// character at a time, in the readings: folding first would part a capital look-alike from
// what it looks like (Coptic "Ⳇ" is "/", its small letter is not).
Units normalise(const Units& in) {
  const icu::Normalizer2* nfkc = icu_parts().nfkc;
  Units out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t end = i + 1;
    while (end < in.size() && end - i < kMaxSegment && in[end].c >= 0x80 &&
           !(nfkc && nfkc->hasBoundaryBefore(static_cast<UChar32>(in[end].c))))
      ++end;
    if (end == i + 1 && (in[i].c < 0x80 || !nfkc || nfkc->isInert(static_cast<UChar32>(in[i].c)))) {
      push_read(out, in[i].c, in[i].begin);
    } else {
      icu::UnicodeString seg;
      for (size_t k = i; k < end; ++k)
        seg.append(static_cast<UChar32>(in[k].c));
      UErrorCode ec = U_ZERO_ERROR;
      icu::UnicodeString norm = nfkc->normalize(seg, ec);
      if (U_FAILURE(ec))
        norm = seg;
      for (char32_t c : to_u32(norm))
        push_read(out, c, in[i].begin);
    }
    i = end;
  }
  return out;
}

char32_t lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
bool is_ascii_alnum(char32_t c) {
  c = lower(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
}
int hex_value(char32_t c) {
  c = lower(c);
  if (c >= '0' && c <= '9')
    return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<int>(c - 'a' + 10);
  return -1;
}
bool is_scalar(uint32_t v) {
  return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

// Named references that spell a bracket, a slash, a low line, a hyphen, white space or an
// invisible character, in small letters (they are matched in any case).
constexpr std::pair<std::u32string_view, char32_t> kEntities[] = {
    {U"lt", '<'},
    {U"gt", '>'},
    {U"amp", '&'},
    {U"sol", '/'},
    {U"bsol", '\\'},
    {U"lowbar", '_'},
    {U"underbar", '_'},
    {U"hyphen", U'\u2010'},
    {U"dash", U'\u2010'},
    {U"minus", U'\u2212'},
    {U"nbsp", U'\u00A0'},
    {U"tab", '\t'},
    {U"newline", '\n'},
    {U"shy", U'\u00AD'},
    {U"zwsp", U'\u200B'},
    {U"zerowidthspace", U'\u200B'},
    {U"zwj", U'\u200D'},
    {U"zwnj", U'\u200C'},
    {U"lsaquo", U'\u2039'},
    {U"rsaquo", U'\u203A'},
    {U"laquo", U'\u00AB'},
    {U"raquo", U'\u00BB'},
    {U"lang", U'\u27E8'},
    {U"rang", U'\u27E9'},
    {U"langle", U'\u27E8'},
    {U"rangle", U'\u27E9'},
    {U"leftanglebracket", U'\u27E8'},
    {U"rightanglebracket", U'\u27E9'},
    {U"num", '#'},
};

// A character reference at `i` (the "&"): its character and the first unit after it.
std::optional<std::pair<char32_t, size_t>> entity_at(const Units& u, size_t i) {
  size_t j = i + 1;
  auto semicolon = [&](size_t k) { return k < u.size() && u[k].c == ';' ? k + 1 : k; };
  if (j < u.size() && u[j].c == '#') {
    ++j;
    const bool hex = j < u.size() && lower(u[j].c) == 'x';
    if (hex)
      ++j;
    const size_t start = j;
    uint64_t v = 0;
    while (j < u.size() && (hex ? hex_value(u[j].c) >= 0 : u[j].c >= '0' && u[j].c <= '9')) {
      v = v * (hex ? 16 : 10) + static_cast<uint64_t>(hex_value(u[j].c));
      if (v > 0x10FFFF)
        return std::nullopt;
      ++j;
    }
    if (j == start || !is_scalar(static_cast<uint32_t>(v)))
      return std::nullopt;
    return std::pair{static_cast<char32_t>(v), semicolon(j)};
  }
  std::u32string name;
  while (j < u.size() && name.size() < 20 && is_ascii_alnum(u[j].c))
    name.push_back(lower(u[j++].c));
  // As a browser does: the whole name before a ";", else the longest known name it begins with.
  std::optional<std::pair<char32_t, size_t>> best;
  size_t best_len = 0;
  for (const auto& [key, value] : kEntities) {
    if (name == key && j < u.size() && u[j].c == ';')
      return std::pair{value, j + 1};
    if (key.size() > best_len && std::u32string_view(name).starts_with(key)) {
      best = std::pair{value, i + 1 + key.size()};
      best_len = key.size();
    }
  }
  return best;
}

// A backslash escape at `i`: "\u003c", "\u{3c}", "\U0000003c", "\x3c", "\074", "\n" and
// "\" before any other sign.
std::optional<std::pair<char32_t, size_t>> escape_at(const Units& u, size_t i) {
  size_t j = i + 1;
  if (j >= u.size())
    return std::nullopt;
  const char32_t c = lower(u[j].c);
  auto hex_run = [&](size_t from, size_t max) {
    uint64_t v = 0;
    size_t k = from;
    while (k < u.size() && k - from < max && hex_value(u[k].c) >= 0)
      v = v * 16 + static_cast<uint64_t>(hex_value(u[k++].c));
    return std::pair{v, k};
  };
  if (c == 'u' || c == 'x') {
    if (j + 1 < u.size() && u[j + 1].c == '{') {
      auto [v, k] = hex_run(j + 2, 6);
      if (k > j + 2 && k < u.size() && u[k].c == '}' && is_scalar(static_cast<uint32_t>(v)))
        return std::pair{static_cast<char32_t>(v), k + 1};
      return std::nullopt;
    }
    const bool wide = u[j].c == 'U';
    const size_t want = c == 'x' ? 2 : wide ? 8 : 4;
    auto [v, k] = hex_run(j + 1, want);
    if (k - (j + 1) != want || !is_scalar(static_cast<uint32_t>(v)))
      return std::nullopt;
    return std::pair{static_cast<char32_t>(v), k};
  }
  if (c >= '0' && c <= '7') {
    uint32_t v = 0;
    size_t k = j;
    while (k < u.size() && k - j < 3 && u[k].c >= '0' && u[k].c <= '7')
      v = v * 8 + (u[k++].c - '0');
    return std::pair{static_cast<char32_t>(v), k};
  }
  if (c == 'n' || c == 'r' || c == 't' || c == 'f' || c == 'v')
    return std::pair{c == 'n'   ? U'\n'
                     : c == 'r' ? U'\r'
                     : c == 't' ? U'\t'
                     : c == 'f' ? U'\f'
                                : U'\v',
                     j + 1};
  if (c < 0x80 && is_ascii_alnum(c))
    return std::nullopt;
  return std::pair{c, j + 1};
}

// A percent-encoded character at `i` (the "%"): one byte, or the bytes of one UTF-8 sequence.
std::optional<std::pair<char32_t, size_t>> percent_at(const Units& u, size_t i) {
  auto byte_at = [&](size_t k) -> int {
    if (k + 2 >= u.size())
      return -1;
    if (u[k].c != '%' || hex_value(u[k + 1].c) < 0 || hex_value(u[k + 2].c) < 0)
      return -1;
    return hex_value(u[k + 1].c) * 16 + hex_value(u[k + 2].c);
  };
  const int lead = byte_at(i);
  if (lead < 0)
    return std::nullopt;
  const size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  std::string bytes(1, static_cast<char>(lead));
  for (size_t n = 1; n < len; ++n) {
    const int b = byte_at(i + 3 * n);
    if (b < 0 || (b & 0xC0) != 0x80)
      return std::nullopt;
    bytes += static_cast<char>(b);
  }
  if (!platform::is_valid_utf8(bytes))
    return std::nullopt;
  size_t at = 0;
  return std::pair{platform::next_scalar(bytes, at), i + 3 * len};
}

struct Decoded {
  bool any = false;
  bool beyond_ascii = false; // a decoded character may need normalising
};
// One round of decoding.
Decoded decode_round(Units& u) {
  Units out;
  bool any = false, beyond_ascii = false;
  for (size_t i = 0; i < u.size();) {
    std::optional<std::pair<char32_t, size_t>> hit;
    if (u[i].c == '&')
      hit = entity_at(u, i);
    else if (u[i].c == '\\')
      hit = escape_at(u, i);
    else if (u[i].c == '%')
      hit = percent_at(u, i);
    if (!hit) {
      if (any)
        out.push_back(u[i]);
      ++i;
      continue;
    }
    if (!any) {
      out.reserve(u.size());
      out.assign(u.begin(), u.begin() + static_cast<ptrdiff_t>(i));
      any = true;
    }
    out.push_back({hit->first, u[i].begin});
    beyond_ascii = beyond_ascii || hit->first >= 0x80;
    i = hit->second;
  }
  if (any)
    u = std::move(out);
  return {any, beyond_ascii};
}

// Control characters show as nothing, as the default-ignorable ones do.
bool is_ignorable(char32_t c) {
  return platform::is_default_ignorable(c) || is_mark(c) ||
         (u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR && !platform::is_white_space(c));
}
bool is_gap(char32_t c) {
  return platform::is_white_space(c) || is_ignorable(c);
}
bool reads_as(const Readings& r, std::u32string_view s) {
  return r.a == s || r.b == s;
}

class Matcher {
public:
  Matcher(const Units& u, std::string_view text) : u_(u), text_size_(text.size()) {}

  std::vector<PromptTagMatch> run() {
    std::vector<PromptTagMatch> out;
    for (size_t i = 0; i < u_.size(); ++i) {
      if (u_[i].c != '<' && !reads_as(cache_.of(u_[i].c), U"<"))
        continue;
      if (auto m = tag_after(i + 1)) {
        m->begin = u_[i].begin;
        m->end = end_of(i);
        out.push_back(*m);
      }
    }
    return out;
  }

private:
  // Where the characters that unit `i` came from end in the text.
  size_t end_of(size_t i) const {
    for (size_t k = i + 1; k < u_.size(); ++k)
      if (u_[k].begin > u_[i].begin)
        return u_[k].begin;
    return text_size_;
  }

  std::optional<PromptTagMatch> tag_after(size_t j) {
    bool closing = false;
    for (; j < u_.size(); ++j) {
      const char32_t c = u_[j].c;
      if (is_gap(c))
        continue;
      const Readings& r = cache_.of(c);
      if (reads_as(r, U"/") || reads_as(r, U"\\")) {
        closing = closing || reads_as(r, U"/");
        continue;
      }
      break;
    }
    for (const TagName& t : tag_names()) {
      size_t end = 0;
      if (name_at(j, t.skel, 0, end) && boundary_at(end))
        return PromptTagMatch{0, 0, t.name, closing};
    }
    return std::nullopt;
  }

  // Whether `name` from `p` on is spelt from unit `j`; `end` is the unit after it.
  bool name_at(size_t j, const std::u32string& name, size_t p, size_t& end) {
    if (p == name.size()) {
      end = j;
      return true;
    }
    bool blank = false;
    while (j < u_.size() && is_gap(u_[j].c)) {
      blank = blank || platform::is_white_space(u_[j].c);
      ++j;
    }
    if (name[p] == U'_') {
      if (j < u_.size()) {
        const Readings& r = cache_.of(u_[j].c);
        if ((reads_as(r, U"_") || reads_as(r, U"-")) && name_at(j + 1, name, p + 1, end))
          return true;
      }
      return blank && name_at(j, name, p + 1, end);
    }
    if (j >= u_.size())
      return false;
    const Readings& r = cache_.of(u_[j].c);
    for (const std::u32string* s : {&r.a, &r.b}) {
      if (s == &r.b && r.b == r.a)
        break;
      if (!s->empty() && std::u32string_view(name).substr(p).starts_with(*s) &&
          name_at(j + 1, name, p + s->size(), end))
        return true;
    }
    return false;
  }

  // A name ends where no letter, digit or "_" follows, or where a closing bracket does (some
  // look like letters: Canadian "ᐳ").
  bool boundary_at(size_t j) {
    while (j < u_.size() && is_ignorable(u_[j].c))
      ++j;
    if (j >= u_.size())
      return true;
    const char32_t c = u_[j].c;
    return !(c == '_' || u_isalnum(static_cast<UChar32>(c))) || reads_as(cache_.of(c), U">");
  }

  const Units& u_;
  size_t text_size_;
  ReadingCache cache_;
};

// Nothing in the text can spell a tag without one of these: a bracket needs a non-ASCII
// character, "<", or a reference, escape or percent-encoding to write it.
bool may_hold_tag(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    return ch == '<' || ch == '&' || ch == '\\' || ch == '%' ||
           static_cast<unsigned char>(ch) >= 0x80;
  });
}

} // namespace

std::vector<PromptTagMatch> find_prompt_tags(std::string_view text) {
  if (!may_hold_tag(text))
    return {};
  Units u = normalise(decode_utf8(text));
  // An ASCII character decoded is NFKC and its own reading already; left apart from a mark
  // after it, it reads as much as composed.
  for (int round = 0; round < kDecodeRounds; ++round) {
    const Decoded d = decode_round(u);
    if (!d.any)
      break;
    if (d.beyond_ascii)
      u = normalise(u);
  }
  return Matcher(u, text).run();
}

std::string neutralize_prompt_tags(std::string_view text) {
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    // Far beyond any block; rather than read it, no bracket of it stays.
    std::string out(text);
    std::replace(out.begin(), out.end(), '<', '[');
    return out;
  }
  const std::vector<PromptTagMatch> found = find_prompt_tags(text);
  if (found.empty())
    return std::string(text);
  std::string out;
  out.reserve(text.size() + found.size() * 3);
  size_t at = 0;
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

} // namespace pebblix::works
