#pragma once
// How one character of a prompt reads to a model, for the block tag search: decomposed (NFKD, so
// a bracket under a mark is still a bracket), through case folding and its confusable skeleton
// (Unicode TR 39), marks and invisible characters read as nothing. A letter of another script
// reads as the Latin letter it looks like, so a name with one such letter in it is still the name.
#include <unicode/uchar.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pebblix::works::prompt_text {

// What a neutralised bracket becomes. Its skeleton is itself, no bracket of any reading below,
// and it ends a tag name as a bracket does: nothing can be read across it.
inline constexpr char32_t kBracketStandIn = U'\u2045'; // ⁅

// The NFKD form of one character, appended. Decomposing a character at a time leaves marks in
// the order written, which no reading here depends on (marks are passed over), and keeps the
// cost of a long run of marks linear.
void append_decomposed(std::u32string& out, char32_t c);

// The confusable skeleton of a text, or the text itself where ICU gives none.
std::u32string skeleton(std::u32string_view s);

inline bool is_ascii_alnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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

Reading read_char(char32_t c);
// The readings of the ASCII characters, by code: ReadingCache's table. Built out of line, so that
// the look-ups, inlined wherever a tag is read, do not carry the building with them.
std::array<Reading, 128> ascii_readings();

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
    static const std::array<Reading, 128> table = ascii_readings();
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
inline bool may_begin_tag(char32_t c) {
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

} // namespace pebblix::works::prompt_text
