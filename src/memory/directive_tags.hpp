#pragma once
// The bracket directives that the model writes into its replies, and the one lexer that finds
// them. Dispatching, stripping, the streaming-safe prefix and log redaction all walk the text with
// directive_span, so they can never disagree about where a directive starts or ends, and a
// keyring password is only ever read from inside its own directive.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pebblix::memory {

enum class Directive { Remember, RememberSecure, RememberKeyring, Forget, TodoDone, Todo, Recall };

struct DirectiveTag {
  Directive kind;
  std::string_view open;
  std::string_view close; // "]" for REMEMBER_KEYRING: it ends at its own bracket
};

// In the order the markers are tried.
inline constexpr std::array<DirectiveTag, 7> directive_tags = {{
    {Directive::Remember, "[REMEMBER]", "[/REMEMBER]"},
    {Directive::RememberSecure, "[REMEMBER_SECURE]", "[/REMEMBER_SECURE]"},
    {Directive::RememberKeyring, "[REMEMBER_KEYRING", "]"},
    {Directive::Forget, "[FORGET]", "[/FORGET]"},
    {Directive::TodoDone, "[TODO_DONE]", "[/TODO_DONE]"},
    {Directive::Todo, "[TODO", "[/TODO]"},
    {Directive::Recall, "[RECALL", "[/RECALL]"},
}};

const DirectiveTag& tag_of(Directive d);

// Where one directive lies in a text. Offsets are bytes into the whole text.
struct DirectiveSpan {
  Directive kind;
  size_t begin = 0; // its '['
  size_t end = 0;   // just past it; the end of the text when it is not closed
  // False when the text ends before the directive does and more text could still change it. An
  // open REMEMBER_KEYRING may end before the end of the text (at a '[').
  bool closed = false;
  // TODO and RECALL: false when even the ']' of the opening tag is missing.
  bool open_tag_closed = false;
  // TODO and RECALL: the attribute text of the opening tag.
  size_t attr_begin = 0, attr_end = 0;
  // The content (pair directives, TODO and RECALL); for REMEMBER_KEYRING the whole span.
  size_t body_begin = 0, body_end = 0;
  // REMEMBER_KEYRING: the span ended at its own ']' (only then can it be a valid directive).
  bool keyring_bracket = false;
};

// The first directive starting at or after `from`; none when the rest of the text holds none.
std::optional<DirectiveSpan> directive_span(std::string_view text, size_t from);

// Walks the directives of one text from start to end, like repeated directive_span calls, but in
// time linear in the text however many REMEMBER_KEYRING directives lack their ']'.
class DirectiveScanner {
public:
  explicit DirectiveScanner(std::string_view text) : text_(text) {}
  std::optional<DirectiveSpan> next(size_t from);

private:
  std::string_view text_;
  std::optional<std::vector<bool>> brackets_ahead_; // made at the first open keyring directive
};

// Whether a finished text ends inside this directive, so that nothing after its start is kept.
// A REMEMBER_KEYRING never does: unclosed, it is dropped for its own length and the scan goes on.
inline bool drops_rest(const DirectiveSpan& s) {
  return !s.closed && s.kind != Directive::RememberKeyring;
}

// True when text[at..] runs to the end of the text and more bytes could turn it into a directive
// (a beginning of an opening marker, or "[TODO" / "[RECALL" waiting for the character after it).
bool could_become_directive(std::string_view text, size_t at);

struct KeyringTag {
  std::string service;
  std::string account;
  std::string password;
  size_t consumed = 0; // bytes from its '[' through its closing ']'
};

// `text` starts at "[REMEMBER_KEYRING" and runs to the end of the reply. The attributes are read
// only inside the directive's own span.
std::optional<KeyringTag> parse_keyring_tag(std::string_view text);
// The length of the directive that starts `text`, valid or not: through the first ']' outside
// quoted stretches, else up to the first '[' outside them, else the whole text.
size_t keyring_directive_end(std::string_view text);

// name="value" or name='value' at the start of the attribute text or after white space.
std::optional<std::string> extract_tag_attr(std::string_view attrs, std::string_view name);
// The first name= in the text, then a quoted value: the value and the offset past its quote.
std::optional<std::pair<std::string, size_t>> extract_keyring_attr(std::string_view text,
                                                                   std::string_view name);
// Comma-separated, trimmed, empty pieces dropped.
std::vector<std::string> parse_recall_types(std::string_view types);
// A character below U+0020, or U+007F.
bool has_ascii_control(std::string_view s);

} // namespace pebblix::memory
