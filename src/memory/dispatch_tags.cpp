#include "memory/dispatch_tags.hpp"

#include <fmt/format.h>

#include <array>

#include "memory/directive_tags.hpp"
#include "memory/keyring.hpp"
#include "memory/memory_file.hpp"
#include "memory/recall.hpp"
#include "memory/text_lines.hpp"
#include "memory/todos.hpp"
#include "memory/vault.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "works/works_root.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

// Both limits are inclusive and count characters, not bytes: 499 pass, 500 are refused.
constexpr size_t kMaxContentChars = 499;
constexpr size_t kMaxNeedleChars = 99;

// A single one of these proves little, so address() wants two hits before it decides.
constexpr std::array<std::string_view, 15> kAddressCjk = {
    "区", "县", "号", "室", "巷", "市", "幢", "弄", "村", "栋", "楼", "省", "街", "路", "镇"};
// Searched in lowercased text, so entries must be lowercase. The leading space keeps "abroad" from
// matching " road", and the trailing one in " st " keeps " store" out.
constexpr std::array<std::string_view, 9> kAddressEn = {
    " street", " road", " ave", " avenue", " lane", " drive", " blvd", " apt", " st "};

// Trimmed content within the limits, else none.
std::optional<std::string_view> content_of(std::string_view reply, const DirectiveSpan& s) {
  // The result is a view into the reply, so it must not outlive the reply's buffer.
  auto c = platform::trim_ws(reply.substr(s.body_begin, s.body_end - s.body_begin));
  size_t n = platform::scalar_count(c);
  if (n < 1 || n > kMaxContentChars)
    return std::nullopt;
  return c;
}

bool email_form(std::string_view fact) {
  size_t at = fact.find('@');
  if (at == std::string_view::npos || at == 0)
    return false;
  size_t prev = at - 1;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that a whole
  // character is decoded and not its last byte.
  while (prev > 0 && (static_cast<unsigned char>(fact[prev]) & 0xC0) == 0x80)
    --prev;
  size_t i = prev;
  char32_t before = platform::next_scalar(fact, i);
  if (platform::is_white_space(before))
    return false;
  if (!(is_ascii_alnum(before) || is_unicode_alnum(before) || before == '+' || before == '-' ||
        before == '.' || before == '_'))
    return false;
  std::string_view after = fact.substr(at + 1);
  if (after.empty())
    return false;
  size_t j = 0;
  char32_t first = platform::next_scalar(after, j);
  if (!(is_ascii_alnum(first) || is_unicode_alnum(first)))
    return false;
  size_t dot = after.find('.');
  if (dot == std::string_view::npos || dot == 0)
    return false;
  if (dot + 1 >= after.size())
    return false;
  char c = after[dot + 1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Finds the largest digit count in which only spaces, brackets, plus and minus intervene.
// "138-0013 8000" counts 11 and passes; "1234.56789" is reset by the dot, reaches 5 and fails.
bool long_number(std::string_view fact) {
  size_t run = 0, best = 0;
  for (char c : fact) {
    if (c >= '0' && c <= '9') {
      best = std::max(best, ++run);
    } else if (c == ' ' || c == '(' || c == ')' || c == '+' || c == '-') {
      // inside a run these neither end it nor count
    } else {
      run = 0;
    }
  }
  return best >= 9;
}

// Needs an ASCII digit and then either two CJK markers or one English one. "南京路12号" has 路 and 号,
// so it passes; "3号" has one hit and no English word, so it fails.
bool address(std::string_view fact) {
  if (fact.find_first_of("0123456789") == std::string_view::npos)
    return false;
  size_t hits = 0;
  // The search resumes behind each hit, so a repeated marker counts each time: "1号2号" gives two.
  for (auto ch : kAddressCjk)
    for (size_t at = fact.find(ch); at != std::string_view::npos;
         at = fact.find(ch, at + ch.size()))
      ++hits;
  if (hits >= 2)
    return true;
  std::string lower = platform::to_lower_full(fact);
  for (auto w : kAddressEn)
    if (lower.find(w) != std::string::npos)
      return true;
  return false;
}

// Keeps an absent attribute apart from one that is present but empty.
std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + platform::debug_quoted(*v) + ")" : "None";
}

std::string types_debug(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i)
      out += ", ";
    // With the replace handler a bad UTF-8 byte is substituted. The default handler would throw,
    // and recall() would then leave before saving its hits.
    out += Json(types[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out + "]";
}

void unclosed_warning(const DirectiveSpan& s) {
  switch (s.kind) {
  case Directive::Remember:
    platform::log_line("⚠️ [REMEMBER] 开了没闭, 整段丢弃");
    break;
  case Directive::RememberSecure:
    platform::log_line("⚠️ [REMEMBER_SECURE] 开了没闭, 整段丢弃 (防 PII 泄漏)");
    break;
  case Directive::Forget:
    platform::log_line("⚠️ [FORGET] 开了没闭, 整段丢弃");
    break;
  case Directive::TodoDone:
    platform::log_line("⚠️ [TODO_DONE] 开了没闭, 整段丢弃");
    break;
  case Directive::Todo:
    platform::log_line(s.open_tag_closed ? "⚠️ [TODO] 开了没闭, 整段丢弃"
                                         : "⚠️ [TODO 开了没找 ] 闭, 整段丢弃");
    break;
  case Directive::Recall:
    platform::log_line(s.open_tag_closed ? "⚠️ [RECALL] 开了没闭, 整段丢弃"
                                         : "⚠️ [RECALL 开了没找 ] 闭, 整段丢弃");
    break;
  case Directive::RememberKeyring:
    break; // a keyring directive is refused, never unclosed
  }
}

// Keeps references to the services and the project and a view of the reply, so all three must
// outlive it. dispatch_tags holds it on the stack for one call.
class DirectiveRunner {
public:
  DirectiveRunner(const Services& s, std::string_view reply, const std::optional<fs::path>& project)
      : s_(s), reply_(reply), project_(project) {}

  bool run(const DirectiveSpan& d) {
    switch (d.kind) {
    case Directive::Remember:
      return remember(d);
    case Directive::RememberSecure:
      return remember_secure(d);
    case Directive::RememberKeyring:
      return keyring(d);
    case Directive::Forget:
      return forget(d);
    case Directive::TodoDone:
      return todo_done(d);
    case Directive::Todo:
      return todo(d);
    case Directive::Recall:
      return recall(d);
    }
    return false;
  }

private:
  // Two personal-data tests apply in turn: this one, then the one inside remember_entry. They
  // differ: "1234567" has too few digits for the nine wanted here but meets the seven-digit run
  // wanted there.
  bool remember(const DirectiveSpan& d) {
    auto fact = content_of(reply_, d);
    if (!fact)
      return false;
    if (dispatch_pii_detected(*fact)) {
      // When the vault write fails here the fact is dropped; it does not go on to remember_entry,
      // which could put it in the plain file.
      if (auto r = append_vault_entry(s_, *fact); !r) {
        platform::log_line("⚠️ secure (PII 兜底) 写失败: " + r.error());
        return false;
      }
      platform::log_line("→ secure: [REMEMBER] 命中 PII pattern, 改走加密层 (不打印内容)");
      return true;
    }
    auto r = remember_entry(s_, *fact);
    if (!r) {
      platform::log_line("⚠️ memory append 失败: " + r.error());
      return false;
    }
    // The fact is printed only when remember_entry found no personal data in it either.
    if (!r->pii_detected)
      platform::log_line(fmt::format("→ memory: 记住「{}」", *fact));
    return true;
  }

  bool remember_secure(const DirectiveSpan& d) {
    auto text = content_of(reply_, d);
    if (!text)
      return false;
    if (auto r = append_vault_entry(s_, *text); !r) {
      platform::log_line("⚠️ secure 写失败: " + r.error());
      return false;
    }
    platform::log_line("→ secure: 记了一条 PII 到加密层");
    return true;
  }

  bool keyring(const DirectiveSpan& d) {
    // The parser gets the reply from the start of the directive to the reply's end, opening tag
    // included, and finds the parts itself.
    auto tag = parse_keyring_tag(reply_.substr(d.begin));
    if (!tag) {
      platform::log_line(
          "⚠️ KEYRING 标签格式错误或空值, 整段丢弃 (不进 chat 不进 DB 不进 "
          "keyring)");
      return false;
    }
    auto entry = s_.credentials.entry(keyring_credential_service(tag->service), tag->account);
    std::optional<std::string> failure;
    if (!entry)
      failure = "keyring entry 失败: " + entry.error();
    else if (auto set = entry->set_password(tag->password); !set)
      failure = "keyring set_password 失败: " + set.error();
    if (failure) {
      platform::log_line("⚠️ keyring 写失败: " + *failure);
      return false;
    }
    // The password is already stored, so a failed index write is logged and the directive still
    // counts. The order matters: an index entry written first could name a password that was never
    // stored.
    if (auto saved = record_keyring_store(s_.clock, tag->service, tag->account, s_.paths); !saved)
      platform::log_line("⚠️ keyring index 写失败: " + saved.error().display());
    // Names the pair and leaves the password out.
    platform::log_line(
        fmt::format("→ keyring: 记住 service={} account={}", tag->service, tag->account));
    return true;
  }

  bool forget(const DirectiveSpan& d) {
    auto needle = content_of(reply_, d);
    if (!needle)
      return false;
    // An error in either store counts as zero, so the other is still searched: a failed memory
    // file and two vault lines give true.
    size_t n = forget_memory_lines(s_.clock, *needle, s_.paths).value_or(0);
    size_t m = forget_vault_lines(s_.credentials, *needle, s_.paths).value_or(0);
    if (n + m == 0) {
      platform::log_line(fmt::format("→ forget: 没找到含「{}」的条目, 跳过", *needle));
      return false;
    }
    // The needle can itself be personal data when it matched vault lines: leave it out then.
    if (m > 0)
      platform::log_line(fmt::format("→ forget: 忘掉 {} 条 (memory) + {} 条 (secure)", n, m));
    else
      platform::log_line(
          fmt::format("→ forget: 忘掉 {} 条 (memory) + {} 条 (secure) 含「{}」", n, m, *needle));
    return true;
  }

  bool todo_done(const DirectiveSpan& d) {
    auto needle = content_of(reply_, d);
    if (!needle)
      return false;
    size_t n = complete_todo(*needle, project_, s_.paths).value_or(0);
    if (n == 0) {
      platform::log_line(fmt::format("→ todo_done: 没找到含「{}」的 TODO, 跳过", *needle));
      return false;
    }
    platform::log_line(fmt::format("→ todo_done: 删 {} 条 TODO 含「{}」", n, *needle));
    return true;
  }

  bool todo(const DirectiveSpan& d) {
    auto text = content_of(reply_, d);
    if (!text)
      return false;
    auto attrs = reply_.substr(d.attr_begin, d.attr_end - d.attr_begin);
    auto project = extract_tag_attr(attrs, "project");
    auto when = extract_tag_attr(attrs, "when");
    auto priority = extract_tag_attr(attrs, "priority");
    std::optional<fs::path> folder;
    if (project)
      folder = todo_project_folder(*project, s_.paths);
    auto added = add_todo(s_.clock, folder, *text, when, priority, s_.paths);
    if (!added) {
      platform::log_line("⚠️ todo 写失败: " + added.error());
      return false;
    }
    if (!*added) {
      platform::log_line("→ todo: 重复, 跳过");
      return false;
    }
    platform::log_line(
        fmt::format("→ todo: 记下「{}」 (project={})", *text, optional_debug(project)));
    return true;
  }

  // Adds nothing to the visible reply: the hits go to the pending-recall store. The needle comes
  // from the tag's attribute, not from a body.
  bool recall(const DirectiveSpan& d) {
    auto attrs = reply_.substr(d.attr_begin, d.attr_end - d.attr_begin);
    std::string needle = extract_tag_attr(attrs, "needle").value_or("");
    std::string types_text = extract_tag_attr(attrs, "types").value_or("");
    std::vector<std::string> types;
    if (!platform::trim_ws(types_text).empty())
      types = parse_recall_types(types_text);
    // The length is taken from the untrimmed needle, so surrounding spaces count toward the 99.
    if (platform::trim_ws(needle).empty() || platform::scalar_count(needle) > kMaxNeedleChars)
      return false;
    std::optional<fs::path> root;
    // A missing works root is no error; the search then runs with an empty root.
    if (auto r = works::works_root_dir(s_.paths))
      root = *r;
    auto hits = recall_search(s_.credentials, needle, types, root, project_, s_.paths);
    platform::log_line(fmt::format("→ recall 「{}」 命中 {} 条 (types={})", needle, hits.size(),
                                   types_debug(types)));
    // Runs for an empty hit list too, so a search that found nothing is also recorded.
    if (auto saved = save_pending_recall(needle, types, hits, s_.paths); !saved) {
      platform::log_line("⚠️ pending_recall save 失败: " + saved.error());
      return false;
    }
    return true;
  }

  const Services& s_;
  std::string_view reply_;
  const std::optional<fs::path>& project_;
};

} // namespace

bool dispatch_pii_detected(std::string_view fact) {
  // One positive test is enough. The address test comes last because it may lowercase the whole
  // fact.
  return email_form(fact) || long_number(fact) || address(fact);
}

TagDispatchOutcome dispatch_tags(const Services& s, std::string_view reply,
                                 const std::optional<fs::path>& project) {
  TagDispatchOutcome out;
  DirectiveRunner runner(s, reply, project);
  DirectiveScanner scan(reply);
  // p is the first byte not yet dealt with. For a directive at bytes 3 to 19 of a 25-byte reply,
  // visible gets bytes 0 to 2, p becomes 20, and the tail adds 20 to 24.
  size_t p = 0;
  while (auto d = scan.next(p)) {
    // Appended before the check for an unclosed directive, so the text ahead of one survives when
    // the rest is dropped.
    out.visible.append(reply.substr(p, d->begin - p));
    if (drops_rest(*d)) {
      unclosed_warning(*d);
      return out;
    }
    try {
      if (runner.run(*d))
        ++out.handled;
    } catch (const std::exception& e) {
      // A store that throws must not fail the turn; the directive is dropped like any other.
      platform::log_line(std::string("⚠️ directive 处理失败: ") + e.what());
    }
    // Stands outside the try so that a directive that threw is passed over too; otherwise the scan
    // would meet it again without end.
    p = d->end;
  }
  out.visible.append(reply.substr(p));
  return out;
}

} // namespace pebblix::memory
