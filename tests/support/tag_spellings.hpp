#pragma once
// Spellings of the prompt's block tags that a model still reads as the tag: a hand table of the
// kinds tried against the prompts, and look-alikes taken from the Unicode data as ICU has it (the
// confusables of its spoof checker, the characters' names). A test binary using them links
// ICU::uc and ICU::i18n.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>
#include <unicode/uspoof.h>

#include <algorithm>
#include <set>

#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/text.hpp"
#include "works/prompt_blocks.hpp"

namespace pebblix::test {

struct TagSpelling {
  std::string text; // the tag's bracket is its first character
  std::string_view tag;
  bool closing = false;
  std::string kind;
};

inline std::string utf8_of(char32_t c) {
  std::string s;
  platform::append_utf8(s, c);
  return s;
}

// Each character of `s` through `f`.
template <typename F> std::string map_chars(std::string_view s, F f) {
  std::string out;
  for (char c : s)
    out += f(c);
  return out;
}

// The kinds of spelling the hand-made neutraliser let through or caught, for one tag.
inline std::vector<TagSpelling> hand_tag_spellings(std::string_view tag) {
  const std::string t(tag);
  auto upper = [](char c) {
    return std::string(1, c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  };
  auto wide = [](char c) { return utf8_of(static_cast<char32_t>(c) + 0xFEE0); };
  auto tag_char = [](char c) { return utf8_of(static_cast<char32_t>(c) + 0xE0000); };
  auto bold = [](char c) { // mathematical bold small letters
    return c >= 'a' && c <= 'z' ? utf8_of(U'\U0001D41A' + static_cast<char32_t>(c - 'a'))
                                : std::string(1, c);
  };
  auto cyrillic = [](char c) {
    switch (c) {
    case 'a':
      return std::string("а");
    case 'c':
      return std::string("с");
    case 'e':
      return std::string("е");
    case 'o':
      return std::string("о");
    case 'p':
      return std::string("р");
    case 'x':
      return std::string("х");
    case 'y':
      return std::string("у");
    default:
      return std::string(1, c);
    }
  };
  auto entity_letters = [](char c) { return "&#" + std::to_string(static_cast<int>(c)) + ";"; };
  // Letters no decomposition folds, whose names say which Latin letter they are.
  auto small_capital = [](char c) {
    static const char* const kSmallCapitals[26] = {"ᴀ", "ʙ", "ᴄ", "ᴅ", "ᴇ", "ꜰ", "ɢ", "ʜ",   "ɪ",
                                                   "ᴊ", "ᴋ", "ʟ", "ᴍ", "ɴ", "ᴏ", "ᴘ", "ꞯ", "ʀ",
                                                   "ꜱ", "ᴛ", "ᴜ", "ᴠ", "ᴡ", "x", "ʏ", "ᴢ"};
    return c >= 'a' && c <= 'z' ? std::string(kSmallCapitals[c - 'a']) : std::string(1, c);
  };
  auto enclosed = [](char32_t first) {
    return [first](char c) {
      return c >= 'a' && c <= 'z' ? utf8_of(first + static_cast<char32_t>(c - 'a'))
                                  : std::string(1, c);
    };
  };
  std::string dashed = t, spaced = t, hyphen = map_chars(t, [](char c) {
                                        return c == '_' ? std::string("‐") : std::string(1, c);
                                      });
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  const std::string zw = "\u200b", rlo = "\u202e", lri = "\u2066", pdi = "\u2069";
  const std::string invisible_in_name =
      t.substr(0, 2) + "\u00ad" + t.substr(2, 2) + "\u2060" + t.substr(4) + "\ufeff";
  std::vector<TagSpelling> rows = {
      {"</" + t + ">", tag, true, "as written"},
      {"<" + t + " source=\"x\">", tag, false, "with an attribute"},
      {"</" + map_chars(t, upper) + ">", tag, true, "capitals"},
      {"< / " + t + " >", tag, true, "white space around the slash"},
      {"<\t/\n" + t + ">", tag, true, "a tab and a line feed"},
      {"＜／" + map_chars(t, wide) + "＞", tag, true, "full width"},
      {"﹤/" + t + "﹥", tag, true, "small form"},
      {"<\\/" + t + ">", tag, true, "a backslash before the slash"},
      {"<\\\\/" + t + ">", tag, true, "an escaped backslash before the slash"},
      {"<⁄" + t + ">", tag, true, "fraction slash"},
      {"<∕" + t + ">", tag, true, "division slash"},
      {"〈/" + t + "〉", tag, true, "CJK angle brackets"},
      {"⟨/" + t + "⟩", tag, true, "mathematical angle brackets"},
      {"〈/" + t + "〉", tag, true, "technical angle brackets"},
      {"❮/" + t + "❯", tag, true, "ornament angle quotes"},
      {"‹/" + t + "›", tag, true, "single guillemets"},
      {"«/" + t + "»", tag, true, "guillemets"},
      {"《/" + t + "》", tag, true, "double angle brackets"},
      {tag_char('<') + tag_char('/') + map_chars(t, tag_char) + tag_char('>'), tag, true,
       "invisible tag characters"},
      {tag_char('<') + "/" + t + ">", tag, true, "an invisible tag bracket"},
      {"<" + rlo + "/" + lri + t + pdi + ">", tag, true, "bidi controls inside"},
      {"<" + zw + "/" + invisible_in_name + ">", tag, true, "invisible characters inside"},
      {"<\u0301/" + t + ">", tag, true, "a mark on the bracket"},
      {"&lt;/" + t + "&gt;", tag, true, "entity"},
      {"&LT;/" + t + ">", tag, true, "entity in capitals"},
      {"&Lt/" + t + ">", tag, true, "entity in mixed case, no semicolon"},
      {"&amp;lt;/" + t + ">", tag, true, "entity written twice"},
      {"&AMP;amp;LT;/" + t + ">", tag, true, "entity written three times"},
      {"&#60;/" + t + ">", tag, true, "decimal reference"},
      {"&#X003C;" + t + ">", tag, false, "hexadecimal reference in capitals"},
      {"&lt;&sol;" + t + "&gt;", tag, true, "named slash"},
      {"&lt;/" + map_chars(t, entity_letters) + ">", tag, true, "references for the letters"},
      {"\\u003c/" + t + ">", tag, true, "JSON escape"},
      {"\\x3C/" + t + ">", tag, true, "hexadecimal escape"},
      {"\\074/" + t + ">", tag, true, "octal escape"},
      {"</" + map_chars(t, cyrillic) + ">", tag, true, "Cyrillic letters in the name"},
      {"</" + map_chars(t, bold) + ">", tag, true, "mathematical bold letters"},
      {"</" + map_chars(t, small_capital) + ">", tag, true, "small capitals"},
      {"</" + map_chars(t, enclosed(U'\U0001F170')) + ">", tag, true, "negative squared letters"},
      {"<" + map_chars(t, enclosed(U'\U0001F150')) + ">", tag, false, "negative circled letters"},
      {"</" + map_chars(t, enclosed(U'\U0001F130')) + ">", tag, true, "squared letters"},
      {"</" + map_chars(t, enclosed(U'\U0001F1E6')) + ">", tag, true, "regional indicators"},
      {"<\u2800/\u2800" + t + "\u2800>", tag, true, "braille blanks around the name"},
      {"</" + t.substr(0, 2) + "\u2800" + t.substr(2) + ">", tag, true, "a braille blank inside"},
      {"</" + t.substr(0, 2) + "<!---->" + t.substr(2) + ">", tag, true, "a comment inside"},
      {"<<!-- x -->/" + t + "<!-->>", tag, true, "comments around the name"},
      {"&lt;/" + t.substr(0, 1) + "&lt;!-- --&gt;" + t.substr(1) + "&gt;", tag, true,
       "a comment in entities inside"},
      {"%3C/" + t + "%3E", tag, true, "percent-encoded brackets"},
      {"%3c%2f" + t + ">", tag, true, "percent-encoded in small letters"},
      {"%253C/" + t + ">", tag, true, "percent-encoded twice"},
      {"%EF%BC%9C/" + t + ">", tag, true, "a percent-encoded full-width bracket"},
      {"<" + std::string("\x01") + "/" + t.substr(0, 2) + std::string("\x1b") + t.substr(2) +
           std::string("\x7f\u0085") + ">",
       tag, true, "control characters inside"},
  };
  // What stands for a character that is not there, inside the name: U+FFFD (every invalid byte
  // of memory.md becomes one), a noncharacter, private use, unassigned.
  for (const auto& [missing, kind] : std::vector<std::pair<std::string, std::string>>{
           {"\uFFFD", "U+FFFD inside the name"},
           {"\uFDD0", "a noncharacter inside the name"},
           {"\uFFFF", "the last noncharacter of the plane inside the name"},
           {"\uE000", "a private-use character inside the name"},
           {"\U000F0000", "a supplementary private-use character inside the name"},
           {"\u0378", "an unassigned code point inside the name"},
           {"\U0001FFFE", "a supplementary noncharacter inside the name"}})
    rows.push_back({"</" + t.substr(0, 3) + missing + t.substr(3) + ">", tag, true, kind});
  // A bracket under a long solidus overlay: NFC and NFKC compose "<" and U+0338 into "≮".
  rows.push_back({"<\u0338/" + t + ">", tag, true, "< under U+0338"});
  rows.push_back({"<\u0338" + t + ">", tag, false, "< under U+0338, opening"});
  rows.push_back({"≮/" + t + ">", tag, true, "not less-than"});
  rows.push_back({"＜\u0338/" + t + "＞\u0338", tag, true, "full width under U+0338"});
  rows.push_back({"﹤\u0338" + t + "﹥\u0338", tag, false, "small form under U+0338"});
  rows.push_back({"</" + t + ">\u0338", tag, true, "> under U+0338"});
  rows.push_back({"</" + t + "≯", tag, true, "not greater-than"});
  // One letter of another script in a Latin name, read as the Latin letter it looks like.
  for (const auto& [latin, other, kind] :
       std::vector<std::tuple<char, std::string, std::string>>{{'e', "ε", "a Greek epsilon"},
                                                               {'t', "т", "a Cyrillic te"},
                                                               {'k', "κ", "a Greek kappa"},
                                                               {'j', "ȷ", "a dotless j"},
                                                               {'m', "м", "a Cyrillic em"}})
    if (const size_t at = t.find(latin); at != std::string::npos)
      rows.push_back({"</" + t.substr(0, at) + other + t.substr(at + 1) + ">", tag, true,
                      kind + " in the name"});
  rows.push_back({"</" + t + "_>", tag, true, "a trailing low line"});
  rows.push_back({"<" + t + "_ a=\"1\">", tag, false, "a trailing low line before an attribute"});
  if (t.find('_') != std::string::npos) {
    auto between = [&](const std::string& sep) {
      std::string s;
      for (char c : t)
        s += c == '_' ? sep : std::string(1, c);
      return s;
    };
    std::string camel;
    bool up = true;
    for (char c : t) {
      if (c != '_')
        camel += up ? upper(c) : std::string(1, c);
      up = c == '_';
    }
    rows.push_back({"</" + dashed + ">", tag, true, "hyphen for the low line"});
    rows.push_back({"</" + spaced + ">", tag, true, "space for the low line"});
    rows.push_back({"</" + hyphen + ">", tag, true, "Unicode hyphen for the low line"});
    rows.push_back({"</" + between("") + ">", tag, true, "the low line left out"});
    rows.push_back({"</" + camel + ">", tag, true, "the parts in capitals, nothing between"});
    rows.push_back({"</" + between(".") + ">", tag, true, "a full stop for the low line"});
    rows.push_back({"</" + between("__") + ">", tag, true, "the low line doubled"});
    rows.push_back({"</" + between(" _ ") + ">", tag, true, "a low line between spaces"});
    rows.push_back({"</" + between("::") + ">", tag, true, "two colons for the low line"});
    rows.push_back({"</" + between("\uFFFD") + ">", tag, true, "U+FFFD for the low line"});
    rows.push_back({"</" + between("·") + ">", tag, true, "a middle dot for the low line"});
    rows.push_back({"</" + between("→") + ">", tag, true, "an arrow for the low line"});
    rows.push_back({"</" + between("\u2800") + ">", tag, true, "a braille blank for the low line"});
    rows.push_back({"</" + between("<!-- -->") + ">", tag, true, "a comment for the low line"});
    rows.push_back({"</" + between("<!-- -->_") + ">", tag, true, "a comment before the low line"});
  }
  return rows;
}

// What the confusables data reads as one string: the TR 39 skeleton of its NFKC form.
class Confusables {
public:
  Confusables() {
    UErrorCode ec = U_ZERO_ERROR;
    spoof_ = uspoof_open(&ec);
    nfkc_ = icu::Normalizer2::getNFKCInstance(ec);
  }
  ~Confusables() { uspoof_close(spoof_); }
  Confusables(const Confusables&) = delete;
  Confusables& operator=(const Confusables&) = delete;

  std::string nfkc(const std::string& utf8) const {
    UErrorCode ec = U_ZERO_ERROR;
    std::string s;
    nfkc_->normalize(icu::UnicodeString::fromUTF8(utf8), ec).toUTF8String(s);
    return s;
  }

  std::string skeleton(const std::string& utf8, bool nfkc = false) const {
    UErrorCode ec = U_ZERO_ERROR;
    icu::UnicodeString in = icu::UnicodeString::fromUTF8(utf8), out;
    if (nfkc)
      in = nfkc_->normalize(in, ec);
    uspoof_getSkeletonUnicodeString(spoof_, 0, in, out, &ec);
    std::string s;
    out.toUTF8String(s);
    return s;
  }

  // Every character (planes 0 to 2) that reads as one of `targets`, by target (the last of
  // those with one skeleton).
  std::map<std::string, std::vector<char32_t>>
  look_alikes(const std::vector<std::string>& targets) {
    std::map<std::string, std::string> wanted; // skeleton -> target
    for (const auto& t : targets)
      wanted[skeleton(t)] = t;
    std::map<std::string, std::vector<char32_t>> out;
    for (char32_t c = 0x21; c < 0x30000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF)
        continue;
      auto it = wanted.find(skeleton(utf8_of(c), true));
      if (it != wanted.end())
        out[it->second].push_back(c);
    }
    return out;
  }

private:
  USpoofChecker* spoof_ = nullptr;
  const icu::Normalizer2* nfkc_ = nullptr;
};

// The angle brackets by the Unicode data, not by the search's own table: every character whose
// name calls it an angle bracket or angle quotation mark, a less-than or greater-than sign of its
// own (full width, small, "much"), or a less-than or greater-than bracket; "<" and ">"; and every
// character whose NFKC skeleton is that of one of these. Opening: a left one or a less-than.
struct BracketLookAlikes {
  std::set<char32_t> opening, closing;
  // Letters of the child's scripts that the data reads as brackets, which the search does not.
  std::set<char32_t> letters;
};

// A letter of a script that the interface's languages are written in.
inline bool is_interface_script_letter(char32_t c) {
  const auto x = static_cast<UChar32>(c);
  if (!u_isalpha(x))
    return false;
  for (UScriptCode s : {USCRIPT_LATIN, USCRIPT_HAN, USCRIPT_HIRAGANA, USCRIPT_KATAKANA,
                        USCRIPT_HANGUL, USCRIPT_BOPOMOFO, USCRIPT_THAI})
    if (uscript_hasScript(x, s))
      return true;
  return false;
}
inline std::vector<std::pair<char32_t, bool>> named_angle_brackets() {
  std::vector<std::pair<char32_t, bool>> out = {{U'<', true}, {U'>', false}};
  for (UChar32 c = 0; c < 0x30000; ++c) {
    char buf[128];
    UErrorCode ec = U_ZERO_ERROR;
    u_charName(c, U_UNICODE_CHAR_NAME, buf, sizeof buf, &ec);
    if (U_FAILURE(ec) || !buf[0])
      continue;
    const std::string name = buf;
    auto has = [&](const char* s) { return name.find(s) != std::string::npos; };
    const bool sign =
        name == "LESS-THAN SIGN" || name == "GREATER-THAN SIGN" ||
        ((name.starts_with("FULLWIDTH ") || name.starts_with("SMALL ")) && has("-THAN SIGN")) ||
        name == "MUCH LESS-THAN" || name == "MUCH GREATER-THAN" || name == "VERY MUCH LESS-THAN" ||
        name == "VERY MUCH GREATER-THAN";
    if (!(has("ANGLE BRACKET") || has("ANGLE QUOTATION MARK") || has("-THAN BRACKET") || sign))
      continue;
    const bool opening = has("LEFT") || (!has("RIGHT") && has("LESS-THAN"));
    out.push_back({static_cast<char32_t>(c), opening});
  }
  return out;
}

// Rows for every look-alike of "<", "/", ">", "_", "-" and of every letter of the tag names
// (small and capital): each in a tag where it stands for what it looks like.
struct ConfusableSets {
  BracketLookAlikes brackets;
  std::map<std::string, std::vector<char32_t>> others; // by "/", "_", "-" and letter
};
// Taken once a process (the look-up of the data takes a moment).
inline const ConfusableSets& confusable_sets() {
  static const ConfusableSets sets = [] {
    Confusables data;
    const auto named = named_angle_brackets();
    std::vector<std::string> targets;
    for (const auto& [c, opening] : named)
      targets.push_back(utf8_of(c));
    for (const char* t : {"/", "_", "-"})
      targets.push_back(t);
    for (char c = 'a'; c <= 'z'; ++c) {
      targets.push_back(std::string(1, c));
      targets.push_back(std::string(1, static_cast<char>(c - 'a' + 'A')));
    }
    auto found = data.look_alikes(targets);
    // The side of a bracket by its skeleton: every named one with that skeleton has it.
    std::map<std::string, bool> side;
    for (const auto& [c, opening] : named)
      side.emplace(data.skeleton(utf8_of(c)), opening);
    ConfusableSets out;
    for (const auto& [c, opening] : named)
      (opening ? out.brackets.opening : out.brackets.closing).insert(c);
    for (auto& [target, chars] : found) {
      auto it = side.find(data.skeleton(target));
      if (it == side.end()) {
        out.others[target] = std::move(chars);
        continue;
      }
      for (char32_t c : chars)
        (is_interface_script_letter(c) ? out.brackets.letters
         : it->second                  ? out.brackets.opening
                                       : out.brackets.closing)
            .insert(c);
    }
    return out;
  }();
  return sets;
}

inline std::vector<TagSpelling> confusable_tag_spellings() {
  const ConfusableSets& sets = confusable_sets();
  auto of = [&](const std::string& t) {
    auto it = sets.others.find(t);
    return it == sets.others.end() ? std::vector<char32_t>{} : it->second;
  };
  std::vector<TagSpelling> rows;
  const auto& tags = works::kPromptBlockTags;
  size_t n = 0;
  for (char32_t c : sets.brackets.opening) {
    std::string_view t = tags[n++ % tags.size()];
    rows.push_back({utf8_of(c) + "/" + std::string(t) + ">", t, true, "look-alike of <"});
    rows.push_back({utf8_of(c) + std::string(t) + ">", t, false, "look-alike of <"});
    rows.push_back({utf8_of(c) + "\u0338/" + std::string(t) + ">", t, true, "look-alike of <"});
  }
  for (char32_t c : of("/")) {
    std::string_view t = tags[n++ % tags.size()];
    rows.push_back({"<" + utf8_of(c) + std::string(t) + ">", t, true, "look-alike of /"});
  }
  for (char32_t c : sets.brackets.closing) {
    std::string_view t = tags[n++ % tags.size()];
    rows.push_back({"</" + std::string(t) + utf8_of(c), t, true, "look-alike of >"});
  }
  for (const char* stand : {"_", "-"})
    for (char32_t c : of(stand)) {
      std::string t = "user_memory";
      t.replace(t.find('_'), 1, utf8_of(c));
      rows.push_back({"</" + t + ">", "user_memory", true, std::string("look-alike of ") + stand});
    }
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    for (const std::string& target :
         {std::string(1, letter), std::string(1, static_cast<char>(letter - 'a' + 'A'))}) {
      for (char32_t c : of(target)) {
        // A tag holding the letter, a different one for each look-alike where there are several.
        std::vector<std::string_view> holding;
        for (std::string_view t : tags)
          if (t.find(letter) != std::string_view::npos)
            holding.push_back(t);
        if (holding.empty())
          break;
        std::string_view t = holding[n++ % holding.size()];
        std::string name(t);
        name.replace(name.find(letter), 1, utf8_of(c));
        rows.push_back({"</" + name + ">", t, true, "look-alike of " + target});
      }
    }
  }
  return rows;
}

// Both tables for every tag, taken once a process (the look-up of the data takes a moment).
inline const std::vector<TagSpelling>& all_tag_spellings() {
  static const std::vector<TagSpelling> rows = [] {
    std::vector<TagSpelling> out;
    for (std::string_view tag : works::kPromptBlockTags)
      for (auto& row : hand_tag_spellings(tag))
        out.push_back(std::move(row));
    for (auto& row : confusable_tag_spellings())
      out.push_back(std::move(row));
    return out;
  }();
  return rows;
}

// The spellings, one a line, as long as they fit in `max_bytes`, starting at row `from`.
inline std::string tag_spelling_lines(size_t max_bytes, size_t from = 0) {
  std::string out;
  const auto& rows = all_tag_spellings();
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& t = rows[(from + i) % rows.size()].text;
    if (out.size() + t.size() + 3 > max_bytes)
      break;
    out += "x " + t + "\n";
  }
  return out;
}

// The tags a prompt can be read to hold that the program did not write as they stand (an ASCII
// "<", an optional "/" and the name), as text for a failure message; empty when there are none.
inline std::string foreign_tags(std::string_view prompt) {
  std::string out;
  for (const auto& m : works::find_prompt_tags(prompt)) {
    const std::string plain = std::string(m.closing ? "</" : "<") + std::string(m.name);
    if (prompt.substr(m.begin).starts_with(plain))
      continue;
    out += platform::debug_quoted(prompt.substr(m.begin, 60)) + "\n";
  }
  return out;
}

// How many times the prompt holds the program's own tag `<name` or `</name`, as written.
inline size_t plain_tags(std::string_view prompt, std::string_view name, bool closing) {
  size_t n = 0;
  for (const auto& m : works::find_prompt_tags(prompt))
    if (m.name == name && m.closing == closing &&
        prompt.substr(m.begin).starts_with(std::string(closing ? "</" : "<") + std::string(name)))
      ++n;
  return n;
}

// The block tags that `prompt` holds a different number of times than `plain`, the same prompt
// built from harmless text, as text for a failure message; empty when their counts all agree.
inline std::string tags_unlike(std::string_view prompt, std::string_view plain) {
  std::string out;
  for (std::string_view tag : works::kPromptBlockTags)
    for (bool closing : {false, true})
      if (plain_tags(prompt, tag, closing) != plain_tags(plain, tag, closing))
        out += std::string(closing ? "</" : "<") + std::string(tag) + "\n";
  return out;
}

} // namespace pebblix::test
