/*
 * Cuts directives out of a reply, masks the secret ones for logs, and tells how much of a reply
 * still arriving can be shown. The three text functions share one walk: ask the scanner for the
 * next directive from p, handle the text before it, then move p on. They differ in how far p moves
 * and in what an unclosed directive does.
 */
#include "memory/tag_strip.hpp"

#include <algorithm>

#include "memory/directive_tags.hpp"

namespace pebblix::memory {

std::string strip_self_test_sample() {
  return std::string("前文 ") + "[REMEMBER]xxx[/REMEMBER]" + " 中 " +
         "[REMEMBER_SECURE]y[/REMEMBER_SECURE]" + " 中 " +
         "[REMEMBER_KEYRING service='s' account='a' password='q']" + " 中 " + "[FORGET]z[/FORGET]" +
         " 中 " + "[TODO project='p']bar[/TODO]" + " 中 " + "[TODO_DONE]done[/TODO_DONE]" + " 中 " +
         "[RECALL needle='boss'][/RECALL]" + " 尾文";
}
namespace {

constexpr std::string_view kMask = "[已隐藏]";
constexpr size_t kLongestMarker = 17; // "[REMEMBER_SECURE]" and "[REMEMBER_KEYRING"

} // namespace

std::string strip_tags(std::string_view text) {
  std::string out;
  DirectiveScanner scan(text);
  size_t p = 0;
  while (auto s = scan.next(p)) {
    out.append(text.substr(p, s->begin - p));
    // The text before the directive is already in out, so returning here drops the directive and
    // all that follows it.
    if (drops_rest(*s))
      return out;
    p = s->end;
  }
  out.append(text.substr(p));
  return out;
}

size_t safe_prefix_len(std::string_view text) {
  DirectiveScanner scan(text);
  size_t p = 0;
  for (;;) {
    auto s = scan.next(p);
    size_t limit = s ? s->begin : text.size();
    // A marker still arriving can only sit in the last few bytes.
    size_t tail = std::max(p, text.size() > kLongestMarker ? text.size() - kLongestMarker : 0);
    // For "hi [REM" the tail starts at 0, and the '[' at 3 may still grow into a marker, so 3 is
    // returned.
    for (size_t q = text.find('[', tail); q != std::string_view::npos && q < limit;
         q = text.find('[', q + 1))
      if (could_become_directive(text, q))
        return q;
    if (!s)
      return text.size();
    if (!s->closed)
      return s->begin;
    p = s->end;
  }
}

std::string redact_secrets(std::string_view text) {
  std::string out;
  DirectiveScanner scan(text);
  size_t p = 0;
  while (auto s = scan.next(p)) {
    out.append(text.substr(p, s->begin - p));
    const auto& tag = tag_of(s->kind);
    if (s->kind == Directive::RememberSecure) {
      out.append(tag.open).append(kMask);
      // An unclosed body is masked up to s->end without a closing marker, so the log still shows
      // that it was cut off.
      if (s->closed)
        out.append(tag.close);
      p = s->end;
    } else if (s->kind == Directive::RememberKeyring) {
      out.append(tag.open).append(" ").append(kMask).append("]");
      p = s->end;
    } else {
      // Keep the marker and look inside: another directive's content can hold a secret one.
      out.append(tag.open);
      p = s->begin + tag.open.size();
    }
  }
  out.append(text.substr(p));
  return out;
}

} // namespace pebblix::memory
