#pragma once
// The text of a prompt from a place on as a model reads it, pulled a character at a time:
// decomposed, with character references, backslash escapes and percent-encodings decoded, round
// after round, each at the place of the whole reference.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text.hpp"
#include "works/prompt_reading.hpp"

namespace pebblix::works::prompt_text {

// Rounds of entity and escape decoding: "&amp;amp;lt;" is "<" after three.
inline constexpr int kDecodeRounds = 3;
// The longest reference or escape read, in characters: the longest entity name is 31 letters.
inline constexpr size_t kMaxReference = 40;

// One character of the view and the bytes of the text it came from.
struct Unit {
  char32_t c;
  uint32_t begin, end;
};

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

inline char32_t lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}
inline int hex_value(char32_t c) {
  c = lower(c);
  if (c >= '0' && c <= '9')
    return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<int>(c - 'a' + 10);
  return -1;
}
inline bool is_scalar(uint64_t v) {
  return v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF);
}

struct Entity {
  std::string_view name;
  char32_t first, second;
};

// A name as written, else in any case: the one whose name is in small letters where several
// differ only in case ("&LT;" is "<", "&Lt;" is "≪", "&lT;" is "<").
const Entity* find_entity(std::string_view name);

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

} // namespace pebblix::works::prompt_text
