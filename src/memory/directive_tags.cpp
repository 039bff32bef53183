/*
 * Finds bracket directives in a text and reads their attributes. find_span() tries each '['
 * against the marker table and lets extent() measure the first match; directive_span() does this
 * statelessly, while DirectiveScanner keeps a lookup table between calls. Keyring directives have
 * their own quote-aware end rule in keyring_extent(), which the scanner and the keyring parser
 * share, so both agree on where one stops. Spans hold offsets and scanners hold a view, so the
 * text must outlive the scanner and stay unchanged while offsets are used.
 */
#include "memory/directive_tags.hpp"

#include "platform/text.hpp"

namespace pebblix::memory {
namespace {

constexpr std::string_view kKeyringOpen = "[REMEMBER_KEYRING";

bool opens_attr_tag(std::string_view text, size_t after) {
  if (after >= text.size())
    return false;
  char c = text[after];
  return c == '\t' || c == ' ' || c == ']';
}

// Whether a marker of `tag` starts at `at`.
bool marker_at(std::string_view text, size_t at, const DirectiveTag& tag) {
  if (text.compare(at, tag.open.size(), tag.open) != 0)
    return false;
  if (tag.kind == Directive::Todo || tag.kind == Directive::Recall)
    return opens_attr_tag(text, at + tag.open.size());
  return true;
}

// The keyring span from `at` ('[' of the marker): the first ']' outside quoted stretches ends it.
// Without one it runs up to the first '[' outside them, or to the end of the text, and stays
// open: a ']' still to come would end it later. `no_bracket` (when known) says there is no such
// ']', so the scan stops at that '['.
void keyring_extent(std::string_view text, size_t at, DirectiveSpan& s, bool no_bracket = false) {
  char quote = 0;
  // The end of the text doubles as "no '[' met yet", which the '[' branch below tests so that only
  // the first one is recorded.
  s.end = text.size();
  for (size_t i = at + kKeyringOpen.size(); i < text.size(); ++i) {
    char c = text[i];
    // Inside quotes only the same quote character matters, so in a="x]y" the bracket does not end
    // the span. A quote left open hides all that follows.
    if (quote) {
      if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      // Overrides an end set earlier at a '[': with a '[' at 20 and an unquoted ']' at 25, the
      // span ends at 26.
      s.end = i + 1;
      s.closed = true;
      s.keyring_bracket = true;
      break;
    } else if (c == '[' && s.end == text.size()) {
      s.end = i;
      if (no_bracket)
        break;
    }
  }
  s.body_begin = at;
  s.body_end = s.end;
}

DirectiveSpan extent(std::string_view text, size_t at, const DirectiveTag& tag,
                     const std::vector<bool>* bracket_ahead) {
  DirectiveSpan s{tag.kind};
  s.begin = at;
  size_t after = at + tag.open.size();
  if (tag.kind == Directive::RememberKeyring) {
    // The keyring scan starts at `after`, outside quotes, which is exactly the question the table
    // answers. The index may equal the text size, for which the table has an extra entry.
    keyring_extent(text, at, s, bracket_ahead && !(*bracket_ahead)[after]);
    return s;
  }
  size_t body = after;
  if (tag.kind == Directive::Todo || tag.kind == Directive::Recall) {
    s.attr_begin = after;
    // The first ']' ends the opening tag, quoted or not. In "[RECALL a]b[/RECALL]" the attributes
    // are 7 to 9, the body 10 to 11 and the end is 20.
    size_t rb = text.find(']', after);
    if (rb == std::string_view::npos) {
      s.attr_end = s.body_begin = s.body_end = s.end = text.size();
      return s; // open, with its opening tag unclosed
    }
    s.open_tag_closed = true;
    s.attr_end = rb;
    body = rb + 1;
  }
  s.body_begin = body;
  // The first closing marker wins; opening markers inside the body are not counted.
  size_t close = text.find(tag.close, body);
  if (close == std::string_view::npos) {
    s.body_end = s.end = text.size();
    return s;
  }
  s.body_end = close;
  s.end = close + tag.close.size();
  s.closed = true;
  return s;
}

// For each position: whether a scan starting there outside quotes meets a ']' outside quoted
// stretches. Right to left, one pass.
std::vector<bool> brackets_ahead(std::string_view text) {
  // The extra last entry stands for the end of the text, where no bracket follows, and lets out[i
  // + 1] and out[close + 1] be read without a bounds check.
  std::vector<bool> out(text.size() + 1, false);
  size_t next_single = std::string_view::npos, next_double = std::string_view::npos;
  for (size_t i = text.size(); i-- > 0;) {
    char c = text[i];
    if (c == ']') {
      out[i] = true;
    } else if (c == '\'' || c == '"') {
      // A scan meeting a quote resumes after its partner, so the answer is copied from there. For
      // "]" with its quotes, position 0 jumps to 3 and is false, although position 1 is true.
      size_t close = c == '\'' ? next_single : next_double;
      out[i] = close != std::string_view::npos && out[close + 1];
    } else {
      out[i] = out[i + 1];
    }
    // Updated only after use, so a quote finds the next one of its kind and not itself.
    if (c == '\'')
      next_single = i;
    else if (c == '"')
      next_double = i;
  }
  return out;
}

std::optional<DirectiveSpan> find_span(std::string_view text, size_t from,
                                       const std::vector<bool>* bracket_ahead) {
  for (size_t at = text.find('[', from); at != std::string_view::npos; at = text.find('[', at + 1))
    for (const auto& tag : directive_tags)
      if (marker_at(text, at, tag))
        return extent(text, at, tag, bracket_ahead);
  return std::nullopt;
}

} // namespace

// The table has an entry for every enumerator, so the last return serves only a value outside the
// enum. A new directive needs its entry in the table too.
const DirectiveTag& tag_of(Directive d) {
  for (const auto& t : directive_tags)
    if (t.kind == d)
      return t;
  return directive_tags[0];
}

std::optional<DirectiveSpan> directive_span(std::string_view text, size_t from) {
  return find_span(text, from, nullptr);
}

std::optional<DirectiveSpan> DirectiveScanner::next(size_t from) {
  auto s = find_span(text_, from, brackets_ahead_ ? &*brackets_ahead_ : nullptr);
  // An open keyring directive scanned to the end; so would every later one without this table.
  if (s && s->kind == Directive::RememberKeyring && !s->closed && !brackets_ahead_)
    brackets_ahead_ = brackets_ahead(text_);
  return s;
}

// `at` must not exceed the text size, or substr throws; at the very end the empty rest counts as a
// beginning. "[REM" is true, but a complete "[REMEMBER_KEYRING" is false because it already is a
// directive.
bool could_become_directive(std::string_view text, size_t at) {
  std::string_view rest = text.substr(at);
  for (const auto& tag : directive_tags) {
    if (rest.size() < tag.open.size() && tag.open.starts_with(rest))
      return true;
    if ((tag.kind == Directive::Todo || tag.kind == Directive::Recall) && rest == tag.open)
      return true;
  }
  return false;
}

// Text that does not start with the marker gives its full length.
size_t keyring_directive_end(std::string_view text) {
  if (!text.starts_with(kKeyringOpen))
    return text.size();
  DirectiveSpan s{Directive::RememberKeyring};
  keyring_extent(text, 0, s);
  return s.end;
}

std::optional<std::pair<std::string, size_t>> extract_keyring_attr(std::string_view text,
                                                                   std::string_view name) {
  std::string pat = std::string(name) + "=";
  size_t at = text.find(pat);
  if (at == std::string_view::npos)
    return std::nullopt;
  size_t q = at + pat.size();
  // Only the first name= is tried; an unquoted or unclosed value there gives nothing.
  if (q >= text.size() || (text[q] != '"' && text[q] != '\''))
    return std::nullopt;
  size_t close = text.find(text[q], q + 1);
  if (close == std::string_view::npos)
    return std::nullopt;
  // For account="a b" the opening quote is at 8 and the closing one at 12, so the value is the 3
  // bytes from 9 and the offset is 13.
  return std::pair{std::string(text.substr(q + 1, close - q - 1)), close + 1};
}

std::optional<KeyringTag> parse_keyring_tag(std::string_view text) {
  if (text.size() <= 16 || !text.starts_with(kKeyringOpen))
    return std::nullopt;
  DirectiveSpan s{Directive::RememberKeyring};
  keyring_extent(text, 0, s);
  // A span ended by a '[' or by the end of the text is refused, even if all three attributes could
  // be read from it.
  if (!s.keyring_bracket)
    return std::nullopt;
  std::string_view own = text.substr(0, s.end); // nothing outside the directive is ever read
  auto service = extract_keyring_attr(own, "service");
  auto account = extract_keyring_attr(own, "account");
  auto password = extract_keyring_attr(own, "password");
  if (!service || !account || !password)
    return std::nullopt;
  if (service->first.empty() || account->first.empty() || password->first.empty())
    return std::nullopt;
  // The service name may not contain a dot, slash or backslash anywhere, and neither it nor the
  // account may hold control characters. The password only has to be non-empty.
  if (service->first.find_first_of("./\\") != std::string::npos)
    return std::nullopt;
  if (has_ascii_control(service->first) || has_ascii_control(account->first))
    return std::nullopt;
  // The span starts at 0, so its end is also the number of bytes consumed.
  return KeyringTag{std::move(service->first), std::move(account->first),
                    std::move(password->first), s.end};
}

std::optional<std::string> extract_tag_attr(std::string_view attrs, std::string_view name) {
  // All double-quoted matches are tried before any single-quoted one, so name="x" wins even when
  // name='y' comes earlier.
  for (char q : {'"', '\''}) {
    std::string pat = std::string(name) + "=" + q;
    for (size_t at = attrs.find(pat); at != std::string_view::npos;
         at = attrs.find(pat, at + pat.size())) {
      bool counts = at == 0;
      if (!counts) {
        size_t prev = at - 1;
        // Steps back over UTF-8 continuation bytes to the lead byte, so a multi-byte white space
        // character is decoded whole.
        while (prev > 0 && (static_cast<unsigned char>(attrs[prev]) & 0xC0) == 0x80)
          --prev;
        size_t i = prev;
        counts = platform::is_white_space(platform::next_scalar(attrs, i));
      }
      // A match inside a longer name is passed over: for due in xdue="a" due="b" the result is b.
      if (!counts)
        continue;
      size_t v = at + pat.size();
      size_t close = attrs.find(q, v);
      if (close == std::string_view::npos)
        continue;
      return std::string(attrs.substr(v, close - v));
    }
  }
  return std::nullopt;
}

std::vector<std::string> parse_recall_types(std::string_view types) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = types.find(',', start);
    // The piece after the last comma runs to the end of the text. "a, ,b" gives a and b; order and
    // duplicates are kept, and empty input gives an empty list.
    auto piece = platform::trim_ws(types.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty())
      out.emplace_back(piece);
    if (comma == std::string_view::npos)
      break;
    start = comma + 1;
  }
  return out;
}

bool has_ascii_control(std::string_view s) {
  // Read as unsigned, so UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F)
      return true;
  return false;
}

} // namespace pebblix::memory
