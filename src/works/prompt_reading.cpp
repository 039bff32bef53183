#include "works/prompt_reading.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <utility>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::works::prompt_text {
namespace {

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

} // namespace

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

namespace {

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

bool all_of(std::u32string_view s, bool (*f)(char32_t)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), f);
}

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

} // namespace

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

std::array<Reading, 128> ascii_readings() {
  std::array<Reading, 128> t;
  for (char32_t c = 0; c < 128; ++c)
    t[c] = read_char(c);
  return t;
}

} // namespace pebblix::works::prompt_text
