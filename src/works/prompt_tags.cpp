#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

// A block tag is looked for as a model reads it, not as it is spelled: in the text decomposed
// (NFKD, so a bracket under a mark is still a bracket), each character read through case folding
// and its confusable skeleton (Unicode TR 39), with references and escapes decoded, and marks,
// invisible characters and markup comments passed over. A letter of another script reads as the
// Latin letter it looks like, so a name with one such letter in it is still the name.
//
// The cost is the text's length whatever its characters: a scan with one table look-up a
// character finds where a tag could begin (a bracket, or "&", "\" or "%" that a decoding may turn
// into one), and only there is the text read further, as far as the tag needs. How a place reads
// depends on the text from it on alone, so a match found in a text is found in every end of it
// that holds its bracket, and an end of a neutralised text holds no tag.
namespace pebblix::works {
namespace {

// What a neutralised bracket becomes. Its skeleton is itself, no bracket of any reading below,
// and it ends a tag name as a bracket does: nothing can be read across it.
constexpr char32_t kBracketStandIn = U'\u2045'; // ⁅

// Rounds of entity and escape decoding: "&amp;amp;lt;" is "<" after three.
constexpr int kDecodeRounds = 3;
// The longest reference or escape read, in characters: the longest entity name is 31 letters.
constexpr size_t kMaxReference = 40;

// One character of the view and the bytes of the text it came from.
struct Unit {
  char32_t c;
  uint32_t begin, end;
};

// What ICU gives once per process: the NFKD normaliser and the spoof checker.
struct Icu {
  const icu::Normalizer2* nfkd = nullptr;
  USpoofChecker* spoof = nullptr;
};
const Icu& icu_parts() {
  static const Icu parts = [] {
    Icu p;
    UErrorCode ec = U_ZERO_ERROR;
    p.nfkd = icu::Normalizer2::getNFKDInstance(ec);
    if (U_FAILURE(ec))
      p.nfkd = nullptr;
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

// Invisible tag characters shadow the ASCII a model reads in them.
char32_t untagged(char32_t c) {
  return c >= 0xE0020 && c <= 0xE007E ? c - 0xE0000 : c;
}

// The NFKD form of one character, appended. Decomposing a character at a time leaves marks in
// the order written, which no reading here depends on (marks are passed over), and keeps the
// cost of a long run of marks linear.
void append_decomposed(std::u32string& out, char32_t c) {
  if (c < 0xA0) {
    out.push_back(c);
    return;
  }
  const Icu& icu = icu_parts();
  thread_local icu::UnicodeString d;
  if (!icu.nfkd || !icu.nfkd->getDecomposition(static_cast<UChar32>(c), d)) {
    out.push_back(untagged(c));
    return;
  }
  for (int32_t i = 0; i < d.length();) {
    const UChar32 x = d.char32At(i);
    out.push_back(untagged(static_cast<char32_t>(x)));
    i += U16_LENGTH(x);
  }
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

// The Latin letter, small, that a character's Unicode name says it is, where no decomposition
// makes it one: small capitals ("LATIN LETTER SMALL CAPITAL U"), enclosed letters ("NEGATIVE
// SQUARED LATIN CAPITAL LETTER U", the regional indicators, which two by two may show a flag),
// the dotless j. 0 for any other character, marks included (a combining letter is drawn over the
// one before it).
char32_t named_latin_letter(char32_t c) {
  const auto x = static_cast<UChar32>(c);
  if (c < 0x80 || (U_GET_GC_MASK(x) & (U_GC_L_MASK | U_GC_SO_MASK)) == 0)
    return 0;
  UErrorCode sc = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(x, &sc);
  if (script != USCRIPT_LATIN && script != USCRIPT_COMMON)
    return 0;
  std::array<char, 128> buf{};
  UErrorCode ec = U_ZERO_ERROR;
  const int32_t n = u_charName(x, U_UNICODE_CHAR_NAME, buf.data(), buf.size(), &ec);
  if (U_FAILURE(ec) || n < 2 || static_cast<size_t>(n) >= buf.size())
    return 0;
  std::string_view name(buf.data(), static_cast<size_t>(n));
  const char letter = name.back();
  if (letter < 'A' || letter > 'Z' || name[name.size() - 2] != ' ')
    return 0;
  name.remove_suffix(2);
  for (std::string_view kind : {"LATIN SMALL LETTER", "LATIN CAPITAL LETTER",
                                "LATIN LETTER SMALL CAPITAL", "LATIN CAPITAL LETTER SMALL CAPITAL",
                                "LATIN SMALL LETTER DOTLESS", "REGIONAL INDICATOR SYMBOL LETTER"})
    if (name.ends_with(kind) &&
        (name.size() == kind.size() || name[name.size() - kind.size() - 1] == ' '))
      return static_cast<char32_t>(letter - 'A' + 'a');
  return 0;
}

std::u32string latin_named(std::u32string s) {
  for (char32_t& c : s)
    if (const char32_t l = named_latin_letter(c))
      c = l;
  return s;
}

// Full case folding (a character may become several: "ß" is "ss").
std::u32string folded(std::u32string_view s) {
  std::u32string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
      continue;
    }
    icu::UnicodeString u(static_cast<UChar32>(c));
    u.foldCase();
    out += to_u32(u);
  }
  return out;
}

// A mark drawn on the character before it. Spacing marks are left out: they show as signs of
// their own, and some read as letters (Telugu "ం" as "o").
bool is_mark(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_MN_MASK | U_GC_ME_MASK)) != 0;
}

// Shown as nothing, or as no letter at all: invisible characters, marks, controls, and what
// stands for a character that is not there (U+FFFD, noncharacters, private use, unassigned).
bool is_gap(char32_t c) {
  if (c == U'\uFFFD' || platform::is_default_ignorable(c) || is_mark(c))
    return true;
  const auto x = static_cast<UChar32>(c);
  switch (u_charType(x)) {
  case U_CONTROL_CHAR:
    return !platform::is_white_space(c);
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_SURROGATE:
    return true;
  default:
    return u_hasBinaryProperty(x, UCHAR_NONCHARACTER_CODE_POINT);
  }
}

bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool all_of(std::u32string_view s, bool (*f)(char32_t)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), f);
}

enum class Kind : uint8_t {
  kOpen,      // "<" as read
  kClose,     // ">" as read
  kSlash,     // "/"
  kBackslash, // "\"
  kLetter,    // reads as ASCII letters or digits
  kOther,     // a letter or digit of no ASCII reading: a name cannot go on through it
  kStop,      // the stand-in of a neutralised bracket
  kSpace,     // white space
  kGap,       // nothing a reader sees
  kSign,      // anything else: punctuation, symbols
};

// How a character of the view may be read: its kind and the letters it may be read as, each
// the skeleton of a form of it, folded, with the letters that names make Latin made so and marks
// left out. The forms: the character; its skeleton (Cyrillic "М" has "M" as skeleton, which is
// "m" folded; Cyrillic "т" has the small capital "ᴛ", which is "t"); its capital's skeleton (Greek
// "ε" has none of its own, its capital "Ε" is "E"). The first two alone tell a bracket.
struct Reading {
  Kind kind = Kind::kSign;
  std::array<std::u32string, 3> reads;
};

// A letter of a script the interface's languages are written in: never a bracket, whatever it
// looks like (Hiragana "く" has "〈" as its skeleton), so a child's words stay as she wrote them.
bool is_interface_script_letter(char32_t c) {
  const auto x = static_cast<UChar32>(c);
  if ((U_GET_GC_MASK(x) & U_GC_L_MASK) == 0)
    return false;
  return std::ranges::any_of(std::array{USCRIPT_LATIN, USCRIPT_HAN, USCRIPT_HIRAGANA,
                                        USCRIPT_KATAKANA, USCRIPT_HANGUL, USCRIPT_BOPOMOFO,
                                        USCRIPT_THAI},
                             [x](UScriptCode s) { return uscript_hasScript(x, s) != 0; });
}

bool is_opening_bracket(char32_t c) {
  return std::any_of(kAngleBracketPairs.begin(), kAngleBracketPairs.end(),
                     [c](const auto& p) { return p.first == c; });
}
bool is_closing_bracket(char32_t c) {
  return std::any_of(kAngleBracketPairs.begin(), kAngleBracketPairs.end(),
                     [c](const auto& p) { return p.second == c; });
}

// A form of a character as read: letters that names make Latin made so, folded, its skeleton
// taken, marks left out.
std::u32string read_form(std::u32string s) {
  s = skeleton(folded(latin_named(std::move(s))));
  std::erase_if(s, is_mark);
  return s;
}

std::u32string capital(char32_t c) {
  icu::UnicodeString u(static_cast<UChar32>(c));
  return to_u32(u.toUpper());
}

Reading read_char(char32_t c) {
  Reading r;
  const std::u32string one(1, c);
  auto& [a, b, up] = r.reads;
  a = read_form(one);
  b = read_form(skeleton(one));
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_UPPERCASED))
    up = read_form(skeleton(capital(c)));
  if (b == a)
    b.clear();
  if (up == a || up == b)
    up.clear();
  const bool alnum = u_isalnum(static_cast<UChar32>(c)) != 0;
  auto reads = [&](std::u32string_view s) { return a == s || b == s; };
  auto any_read = [&](bool (*f)(char32_t)) {
    // A sign reads as a letter only when it looks like one itself.
    return all_of(a, f) || (alnum && (all_of(b, f) || all_of(up, f)));
  };
  const bool may_be_bracket = !is_interface_script_letter(c);
  if (c == kBracketStandIn)
    r.kind = Kind::kStop;
  else if (platform::is_white_space(c) || c == U'\u2800') // the braille blank shows as one
    r.kind = Kind::kSpace;
  else if (is_gap(c))
    r.kind = Kind::kGap;
  else if (may_be_bracket && (c == '<' || is_opening_bracket(c) || reads(U"<") ||
                              (a.size() == 1 && is_opening_bracket(a[0]))))
    r.kind = Kind::kOpen;
  else if (may_be_bracket && (c == '>' || is_closing_bracket(c) || reads(U">") ||
                              (a.size() == 1 && is_closing_bracket(a[0]))))
    r.kind = Kind::kClose;
  else if (reads(U"/"))
    r.kind = Kind::kSlash;
  else if (reads(U"\\"))
    r.kind = Kind::kBackslash;
  else if (any_read(is_ascii_alnum))
    r.kind = Kind::kLetter;
  // A letter that reads as ASCII signs ("-", "_") is one of them.
  else if (alnum && !any_read([](char32_t x) { return x < 0x80; }))
    r.kind = Kind::kOther;
  else
    r.kind = Kind::kSign;
  return r;
}

// The readings of characters, learnt as they are met: the few hundred kinds of one text.
class ReadingCache {
public:
  const Reading& of(char32_t c) {
    if (c < 0x80)
      return ascii()[c];
    Recent& recent = recent_[c % recent_.size()];
    if (recent.reading && recent.c == c)
      return *recent.reading;
    auto it = others_.find(c);
    if (it == others_.end())
      it = others_.emplace(c, read_char(c)).first;
    recent = {c, &it->second};
    return it->second;
  }

private:
  static const std::array<Reading, 128>& ascii() {
    static const std::array<Reading, 128> table = [] {
      std::array<Reading, 128> t;
      for (char32_t c = 0; c < 128; ++c)
        t[c] = read_char(c);
      return t;
    }();
    return table;
  }
  std::unordered_map<char32_t, Reading> others_;
  // The last characters looked up, in front of the map.
  struct Recent {
    char32_t c = 0;
    const Reading* reading = nullptr;
  };
  std::array<Recent, 64> recent_{};
};

// Whether a character of the text can begin a tag: its decomposition holds a bracket, or a sign
// that a decoding may turn into one. Learnt once per process for each character met.
bool may_begin_tag(char32_t c) {
  static std::array<std::atomic<uint8_t>, 0x110000> known{}; // 0 unknown, 1 no, 2 yes
  if (c < 0x80)
    return c == '<' || c == '&' || c == '\\' || c == '%';
  if (c > 0x10FFFF)
    return false;
  uint8_t k = known[c].load(std::memory_order_relaxed);
  if (k == 0) {
    bool yes = false;
    if (u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED) {
      std::u32string d;
      append_decomposed(d, c);
      for (char32_t x : d)
        yes = yes || x == '&' || x == '\\' || x == '%' || read_char(x).kind == Kind::kOpen;
    }
    k = yes ? 2 : 1;
    known[c].store(k, std::memory_order_relaxed);
  }
  return k == 2;
}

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

// The view from a place of the text on, pulled a character at a time.
class Stream {
public:
  virtual ~Stream() = default;
  virtual bool next(Unit& u) = 0;
};

// The characters of the text from a byte on, decomposed.
class TextStream : public Stream {
public:
  explicit TextStream(std::string_view text) : text_(text) {}
  void reset(size_t at) {
    at_ = at;
    pending_.clear();
    taken_ = 0;
  }
  bool next(Unit& u) override {
    if (taken_ == pending_.size()) {
      if (at_ >= text_.size())
        return false;
      const auto begin = static_cast<uint32_t>(at_);
      if (static_cast<unsigned char>(text_[at_]) < 0x80) {
        u = {static_cast<char32_t>(text_[at_]), begin, static_cast<uint32_t>(++at_)};
        return true;
      }
      const char32_t c = platform::next_scalar(text_, at_);
      pending_.clear();
      taken_ = 0;
      chars_.clear();
      append_decomposed(chars_, c);
      for (char32_t x : chars_)
        pending_.push_back({x, begin, static_cast<uint32_t>(at_)});
    }
    u = pending_[taken_++];
    return true;
  }

private:
  std::string_view text_;
  size_t at_ = 0;
  std::vector<Unit> pending_;
  size_t taken_ = 0;
  std::u32string chars_;
};

char32_t lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
int hex_value(char32_t c) {
  c = lower(c);
  if (c >= '0' && c <= '9')
    return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<int>(c - 'a' + 10);
  return -1;
}
bool is_scalar(uint64_t v) {
  return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

struct Entity {
  std::string_view name;
  char32_t first, second;
};
constexpr Entity kEntities[] = {
#include "works/html_entities.inc"
};

void to_lower(std::span<char> s) {
  for (char& c : s)
    c = static_cast<char>(lower(static_cast<char32_t>(c)));
}

// A name as written, else in any case: the one whose name is in small letters where several
// differ only in case ("&LT;" is "<", "&Lt;" is "≪", "&lT;" is "<").
const Entity* find_entity(std::string_view name) {
  struct Tables {
    std::unordered_map<std::string_view, const Entity*> exact, folded;
    std::vector<std::string> folded_names;
  };
  static const Tables tables = [] {
    Tables t;
    t.folded_names.reserve(std::size(kEntities));
    for (const Entity& e : kEntities) {
      t.exact.emplace(e.name, &e);
      std::string& low = t.folded_names.emplace_back(e.name);
      to_lower(low);
      auto [it, added] = t.folded.emplace(low, &e);
      if (!added && low == e.name)
        it->second = &e;
    }
    return t;
  }();
  if (auto it = tables.exact.find(name); it != tables.exact.end())
    return it->second;
  std::array<char, kMaxReference> buf{};
  const size_t n = std::min(name.size(), buf.size());
  std::copy_n(name.begin(), n, buf.begin());
  to_lower(std::span(buf.data(), n));
  auto it = tables.folded.find(std::string_view(buf.data(), n));
  return it == tables.folded.end() ? nullptr : it->second;
}

// What a reference or escape at the front stands for, and how many characters it takes.
struct Decoded {
  char32_t first = 0, second = 0;
  size_t length = 0;
};

// One round of decoding of the stream before it: each character reference ("&lt;", "&#60;",
// "&#x3c;"), backslash escape ("\u003c", "\u{3c}", "\U0000003c", "\x3c", "\074", "\n", "\"
// before any other sign) and percent-encoding ("%3C", or the bytes of one UTF-8 sequence) read as
// the character it stands for, decomposed, at the place of the whole reference.
class DecodeStream : public Stream {
public:
  explicit DecodeStream(Stream& up) : up_(up) {}
  void reset() {
    ahead_.clear();
    head_ = 0;
    out_.clear();
    out_taken_ = 0;
  }
  bool next(Unit& u) override {
    if (out_taken_ < out_.size()) {
      u = out_[out_taken_++];
      return true;
    }
    if (head_ == ahead_.size()) {
      // Most characters begin nothing to decode: they pass without being held.
      Unit x;
      if (!up_.next(x))
        return false;
      if (x.c != '&' && x.c != '\\' && x.c != '%') {
        u = x;
        return true;
      }
      ahead_.push_back(x);
    }
    const char32_t c = ahead_[head_].c;
    std::optional<Decoded> hit;
    if (c == '&')
      hit = entity();
    else if (c == '\\')
      hit = escape();
    else if (c == '%')
      hit = percent();
    if (!hit) {
      u = ahead_[head_];
      pop(1);
      return true;
    }
    const uint32_t begin = ahead_[head_].begin, end = ahead_[head_ + hit->length - 1].end;
    pop(hit->length);
    out_.clear();
    out_taken_ = 0;
    chars_.clear();
    append_decomposed(chars_, hit->first);
    if (hit->second)
      append_decomposed(chars_, hit->second);
    for (char32_t x : chars_)
      out_.push_back({x, begin, end});
    return next(u);
  }

private:
  // The character `k` places after the front, or 0 past the end.
  char32_t peek(size_t k) {
    while (ahead_.size() - head_ <= k) {
      Unit u;
      if (!up_.next(u))
        return 0;
      ahead_.push_back(u);
    }
    return ahead_[head_ + k].c;
  }
  void pop(size_t n) {
    head_ += n;
    if (head_ == ahead_.size()) {
      ahead_.clear();
      head_ = 0;
    }
  }

  std::optional<Decoded> entity() {
    size_t j = 1;
    if (peek(j) == '#') {
      ++j;
      const bool hex = lower(peek(j)) == 'x';
      if (hex)
        ++j;
      const size_t start = j;
      uint64_t v = 0;
      for (char32_t d = peek(j);
           j < kMaxReference && (hex ? hex_value(d) >= 0 : d >= '0' && d <= '9'); d = peek(++j)) {
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(hex_value(d));
        if (v > 0x10FFFF)
          return std::nullopt;
      }
      if (j == start || !is_scalar(v))
        return std::nullopt;
      return Decoded{static_cast<char32_t>(v), 0, peek(j) == ';' ? j + 1 : j};
    }
    std::array<char, kMaxReference> buf{};
    size_t len = 0;
    for (char32_t d = peek(j); len < buf.size() && d < 0x80 && is_ascii_alnum(d); d = peek(++j))
      buf[len++] = static_cast<char>(d);
    const std::string_view name(buf.data(), len);
    // As a browser does: the whole name before a ";", else the longest known name it begins with.
    if (peek(j) == ';')
      if (const Entity* e = find_entity(name))
        return Decoded{e->first, e->second, j + 1};
    for (size_t n = len; n >= 2; --n)
      if (const Entity* e = find_entity(name.substr(0, n)))
        return Decoded{e->first, e->second, 1 + n};
    return std::nullopt;
  }

  std::optional<Decoded> escape() {
    const char32_t c = peek(1);
    if (c == 0)
      return std::nullopt;
    auto hex_run = [&](size_t from, size_t max) {
      uint64_t v = 0;
      size_t k = from;
      while (k - from < max && hex_value(peek(k)) >= 0)
        v = v * 16 + static_cast<uint64_t>(hex_value(peek(k++)));
      return std::pair{v, k};
    };
    const char32_t l = lower(c);
    if (l == 'u' || l == 'x') {
      if (peek(2) == '{') {
        auto [v, k] = hex_run(3, 6);
        if (k > 3 && peek(k) == '}' && is_scalar(v))
          return Decoded{static_cast<char32_t>(v), 0, k + 1};
        return std::nullopt;
      }
      const size_t want = l == 'x' ? 2 : c == 'U' ? 8 : 4;
      auto [v, k] = hex_run(2, want);
      if (k - 2 != want || !is_scalar(v))
        return std::nullopt;
      return Decoded{static_cast<char32_t>(v), 0, k};
    }
    if (c >= '0' && c <= '7') {
      uint32_t v = 0;
      size_t k = 1;
      for (char32_t d = c; k < 4 && d >= '0' && d <= '7'; d = peek(++k))
        v = v * 8 + (d - '0');
      return Decoded{v, 0, k};
    }
    switch (c) {
    case 'n':
      return Decoded{U'\n', 0, 2};
    case 'r':
      return Decoded{U'\r', 0, 2};
    case 't':
      return Decoded{U'\t', 0, 2};
    case 'f':
      return Decoded{U'\f', 0, 2};
    case 'v':
      return Decoded{U'\v', 0, 2};
    default:
      if (c < 0x80 && is_ascii_alnum(c))
        return std::nullopt;
      return Decoded{c, 0, 2};
    }
  }

  std::optional<Decoded> percent() {
    auto byte_at = [&](size_t k) -> int {
      if (peek(k) != '%' || hex_value(peek(k + 1)) < 0 || hex_value(peek(k + 2)) < 0)
        return -1;
      return hex_value(peek(k + 1)) * 16 + hex_value(peek(k + 2));
    };
    const int lead = byte_at(0);
    if (lead < 0)
      return std::nullopt;
    const size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    std::string bytes(1, static_cast<char>(lead));
    for (size_t n = 1; n < len; ++n) {
      const int b = byte_at(3 * n);
      if (b < 0 || (b & 0xC0) != 0x80)
        return std::nullopt;
      bytes += static_cast<char>(b);
    }
    if (!platform::is_valid_utf8(bytes))
      return std::nullopt;
    size_t at = 0;
    return Decoded{platform::next_scalar(bytes, at), 0, 3 * len};
  }

  Stream& up_;
  std::vector<Unit> ahead_;
  size_t head_ = 0;
  std::vector<Unit> out_;
  size_t out_taken_ = 0;
  std::u32string chars_;
};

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
