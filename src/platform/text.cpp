/*
 * Decodes, repairs, trims, lower-cases and cuts UTF-8 held in byte strings. Most of it rests on
 * next_scalar, which moves a byte index past one character and yields U+FFFD for a bad byte, so
 * loops over it end on malformed input too. The trimming and cutting functions return views into
 * the caller's bytes, which must outlive them.
 */
#include "platform/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace pebblix::platform {

// The caller must keep i below s.size(), since the first byte is read without a check. ICU indexes
// with 32 bits, so the text must stay under 2 GiB.
char32_t next_scalar(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    i += 1; // one byte per invalid unit keeps counting and cutting simple and total
    return 0xFFFD;
  }
  i = static_cast<size_t>(idx);
  return static_cast<char32_t>(c);
}

void append_utf8(std::string& out, char32_t c) {
  uint8_t buf[4];
  int32_t len = 0;
  UBool err = false;
  U8_APPEND(buf, len, 4, static_cast<UChar32>(c), err);
  // Surrogates and values above 0x10FFFF have no UTF-8 form. The second call cannot fail again,
  // because U+FFFD encodes.
  if (err)
    return append_utf8(out, 0xFFFD);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        static constexpr char digits[] = "0123456789abcdef";
        out += "\\u{";
        if (static_cast<unsigned char>(c) >= 16)
          out += digits[static_cast<unsigned char>(c) >> 4];
        out += digits[c & 15];
        out += '}';
      } else {
        out += c;
      }
    }
  }
  return out + "\"";
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    UChar32 c;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), idx, static_cast<int32_t>(s.size()), c);
    if (c < 0)
      return false;
    i = static_cast<size_t>(idx);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes))
    return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    // ICU's U8_NEXT consumes a maximal invalid prefix as one unit, the same rule a lossy decode
    // uses.
    UChar32 c;
    int32_t idx = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(bytes.data()), idx, static_cast<int32_t>(bytes.size()),
            c);
    // One mark per invalid unit, unlike next_scalar: a trailing E2 82 gives one U+FFFD here but
    // counts as two in scalar_count.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(i, static_cast<size_t>(idx) - i));
    }
    i = static_cast<size_t>(idx);
  }
  return out;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_default_ignorable(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string_view trim_ws_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    if (!is_white_space(next_scalar(s, j)))
      break;
    i = j;
  }
  return s.substr(i);
}

std::string_view trim_ws_end(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    // Steps back over continuation bytes to the lead byte, looking at four bytes at most, the
    // longest UTF-8 sequence. For 61 C2 A0 it moves from A0 to C2, decodes a no-break space and
    // leaves "a".
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    size_t j = start;
    char32_t c = next_scalar(s, j);
    // A decode that does not finish exactly at end met malformed bytes, and these stop the trim.
    if (j != end || !is_white_space(c))
      break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_ws(std::string_view s) {
  return trim_ws_end(trim_ws_start(s));
}

std::string to_lower_full(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "I" into a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n)
    next_scalar(s, i);
  return n;
}

std::string_view take_scalars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k)
    next_scalar(s, i);
  return s.substr(0, i);
}

std::string_view cut_at_boundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes)
    return s;
  size_t end = max_bytes;
  // s[end] is the first byte left out; if it continues a character, that character is dropped
  // whole. Cutting 61 C3 A9 at 2 bytes gives "a".
  while (end > 0 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80)
    --end;
  return s.substr(0, end);
}

} // namespace pebblix::platform
