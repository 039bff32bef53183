#include "works/kv_shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/fs.hpp"
#include "platform/json_strict.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"
#include "works/kv_stores.hpp"
#include "works/works_root.hpp"

namespace pebblix::works {
// The shim of kv_shim.html (embedded at build time, without its final line break). The page
// keeps using localStorage; every change leaves the page as it is made (kKvChangeEvent) and goes
// into the store its page id was served for. Both storages share one store.
std::string_view kv_shim_template();

namespace {

constexpr std::string_view kPlaceholder = "__KV_JSON__";
constexpr std::string_view kPagePlaceholder = "__PAGE_ID__";
constexpr std::string_view kScriptEnd = "</script>";
constexpr size_t kCopyBytes = 1u << 20; // a piece of a page read or copied at a time

bool html_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether a start tag named `name` (lower case) begins at `lt`: "<", the name in any case, then
// white space, "/" or ">". False too when the text ends before that is known.
bool start_tag_named(std::string_view s, size_t lt, std::string_view name) {
  if (lt + 1 + name.size() >= s.size())
    return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (lower(s[lt + 1 + i]) != name[i])
      return false;
  char after = s[lt + 1 + name.size()];
  return html_space(after) || after == '/' || after == '>';
}

// One past the ">" that ends the start tag at `lt`, as the HTML tokenizer finds it (a ">" in a
// quoted attribute value does not end it); npos when the text ends first.
size_t start_tag_end(std::string_view s, size_t lt) {
  enum class St {
    Name,
    BeforeAttr,
    AttrName,
    AfterAttrName,
    BeforeValue,
    Dq,
    Sq,
    Unquoted,
    Quoted
  };
  St st = St::Name;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    const char c = s[i];
    const bool sp = html_space(c);
    switch (st) {
    case St::Name:
      if (sp || c == '/')
        st = St::BeforeAttr;
      else if (c == '>')
        return i + 1;
      break;
    case St::BeforeAttr: // also the self-closing state: both go on alike
      if (c == '>')
        return i + 1;
      if (!sp && c != '/')
        st = St::AttrName;
      break;
    case St::AttrName:
    case St::AfterAttrName:
      if (c == '>')
        return i + 1;
      if (c == '=')
        st = St::BeforeValue;
      else if (c == '/')
        st = St::BeforeAttr;
      else if (sp)
        st = St::AfterAttrName;
      else
        st = St::AttrName;
      break;
    case St::BeforeValue:
      if (c == '>')
        return i + 1;
      if (c == '"')
        st = St::Dq;
      else if (c == '\'')
        st = St::Sq;
      else if (!sp)
        st = St::Unquoted;
      break;
    case St::Dq:
      if (c == '"')
        st = St::Quoted;
      break;
    case St::Sq:
      if (c == '\'')
        st = St::Quoted;
      break;
    case St::Unquoted:
      if (c == '>')
        return i + 1;
      if (sp)
        st = St::BeforeAttr;
      break;
    case St::Quoted:
      if (c == '>')
        return i + 1;
      st = sp || c == '/' ? St::BeforeAttr : St::AttrName;
      break;
    }
  }
  return std::string_view::npos;
}

// One past the comment that opens at `lt` ("<!--"), npos when the text ends first. "<!-->" and
// "<!--->" are whole comments; otherwise "-->" or "--!>" ends it.
size_t comment_end(std::string_view s, size_t lt) {
  const size_t body = lt + 4;
  if (body < s.size() && s[body] == '>')
    return body + 1;
  if (body + 1 < s.size() && s[body] == '-' && s[body + 1] == '>')
    return body + 2;
  size_t a = s.find("-->", body), b = s.find("--!>", body);
  a = a == std::string_view::npos ? a : a + 3;
  b = b == std::string_view::npos ? b : b + 4;
  return std::min(a, b);
}

// What the shim takes as its seed when it comes from the page's seed script: the text that script
// left, taken away at once, so that nothing of the page ever finds it there; null when the script
// did not come.
constexpr std::string_view kSeedFromScript =
    "(function () { var w = window, s = w.__PEBBLIX_KV_SEED__; "
    "try { delete w.__PEBBLIX_KV_SEED__; } catch (e) {} "
    "return typeof s === \"string\" ? s : null; })()";

bool is_page_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::ranges::all_of(id, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// The classic script element that loads the page's seed script: blocking, so it has run before
// the shim that follows it.
std::string seed_script_tag(std::string_view page_id) {
  return "<script src=\"" + seed_script_name(page_id) + "\"></script>\n";
}

// The shim around a seed already made a literal (or an expression giving the text), with `before`
// and `after` it: built in one buffer, since the seed may be tens of MB.
std::string shim_around(std::string_view before, std::string_view seed_literal,
                        std::string_view page_id, std::string_view after) {
  const std::string_view shim = kv_shim_template();
  const std::string id =
      page_id.empty()
          ? std::string("null")
          : escape_kv_seed(nlohmann::json(std::string(page_id))
                               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Both places are found in the template itself: nothing of the seed or the id is searched.
  const size_t seed_at = shim.find(kPlaceholder);
  const size_t id_at = shim.find(kPagePlaceholder);
  struct Hole {
    size_t at, size;
    std::string_view text;
  };
  Hole holes[] = {{seed_at, kPlaceholder.size(), seed_literal},
                  {id_at, kPagePlaceholder.size(), id}};
  if (holes[1].at < holes[0].at)
    std::swap(holes[0], holes[1]);
  std::string out;
  out.reserve(before.size() + shim.size() + id.size() + seed_literal.size() + after.size());
  out += before;
  size_t from = 0;
  for (const Hole& h : holes) {
    out += shim.substr(from, h.at - from);
    out += h.text;
    from = h.at + h.size;
  }
  out += shim.substr(from);
  out += after;
  return out;
}

// `lead` goes between the policy tag and the shim's marker, so that what the marker begins is the
// shim alone, as in a page on disk.
std::string block_at(HeadPoint::Form form, std::string_view seed_literal,
                     std::string_view page_id = {}, std::string_view lead = {}) {
  const std::string tag = content_policy_tag() + "\n" + std::string(lead);
  switch (form) {
  case HeadPoint::Form::AfterHead:
    return shim_around("\n" + tag, seed_literal, page_id, "");
  case HeadPoint::Form::NewHead:
    return shim_around("\n<head>" + tag, seed_literal, page_id, "</head>");
  case HeadPoint::Form::Before:
    break;
  }
  return shim_around(tag, seed_literal, page_id, "\n");
}

// Whether two changes clash: they share a byte, or an insertion falls inside the other change.
bool clash(const PageEdit& a, const PageEdit& b) {
  if (a.from == a.to)
    return b.from < a.from && a.from < b.to;
  if (b.from == b.to)
    return a.from < b.from && b.from < a.to;
  return a.from < b.to && b.from < a.to;
}

// The changes that clash with none wanted before them (the first wins), in page order.
PageEdits in_order(PageEdits wanted) {
  PageEdits kept;
  for (auto& e : wanted)
    if (std::ranges::none_of(kept, [&](const PageEdit& k) { return clash(e, k); }))
      kept.push_back(std::move(e));
  std::ranges::stable_sort(kept, [](const PageEdit& a, const PageEdit& b) {
    return a.from != b.from ? a.from < b.from : a.to < b.to;
  });
  return kept;
}

// The first policy tag of either text within `head`, as [position, length].
std::optional<std::pair<size_t, size_t>> find_policy_tag(std::string_view head) {
  std::optional<std::pair<size_t, size_t>> first;
  auto look = [&](std::string_view policy) {
    const std::string tag = content_policy_tag(policy);
    if (size_t at = head.find(tag); at != std::string_view::npos && (!first || at < first->first))
      first.emplace(at, tag.size());
  };
  look(kContentPolicy);
  for (std::string_view policy : kEarlierContentPolicies)
    look(policy);
  return first;
}

// Where `needle` first lies at or after `from`: in `head`, then in what `read` gives past it, up
// to `limit` (a position of the page).
std::optional<uint64_t> find_from(std::string_view head, const PageRead& read,
                                  std::string_view needle, uint64_t from, uint64_t limit) {
  if (size_t at = head.find(needle, from); at != std::string_view::npos)
    return at;
  if (head.size() < kHeadScanBytes || !read)
    return std::nullopt; // the head is the whole page
  // Pieces overlap by one byte less than the needle, so none is missed at a seam.
  uint64_t pos = std::max<uint64_t>(from, head.size() - (needle.size() - 1));
  while (pos < limit) {
    auto piece = read(pos, kCopyBytes);
    if (!piece || piece->size() < needle.size())
      return std::nullopt;
    if (size_t at = piece->find(needle); at != std::string::npos)
      return pos + at;
    pos += piece->size() - (needle.size() - 1);
  }
  return std::nullopt;
}

// Streams bytes [from, to) of `fd` into `out`.
std::expected<void, std::error_code> copy_range(int fd, uint64_t from, uint64_t to, int out) {
  std::string buf(static_cast<size_t>(std::min<uint64_t>(kCopyBytes, to - from)), '\0');
  while (from < to) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), to - from));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return std::unexpected(std::error_code(errno, std::system_category()));
    if (n == 0) // shorter than when it was read: never cut a page silently
      return std::unexpected(std::make_error_code(std::errc::io_error));
    TRY(platform::write_all(out, std::string_view(buf.data(), static_cast<size_t>(n))));
    from += static_cast<uint64_t>(n);
  }
  return {};
}

// Where the last, possibly incomplete, UTF-8 sequence of `s` begins when it is incomplete, else
// s.size(): what a piece can be checked up to, the rest going with the next piece.
size_t complete_utf8(std::string_view s) {
  for (size_t back = 1; back <= std::min<size_t>(3, s.size()); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80)
      continue;
    const size_t len = b < 0x80             ? 1
                       : (b & 0xE0) == 0xC0 ? 2
                       : (b & 0xF0) == 0xE0 ? 3
                       : (b & 0xF8) == 0xF0 ? 4
                                            : 1;
    return len > back ? s.size() - back : s.size();
  }
  return s.size();
}

} // namespace

std::string asset_folder_source(const fs::path& folder) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out = "asset://localhost/";
  for (unsigned char c : folder.lexically_normal().string()) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  if (!out.ends_with('/'))
    out += '/';
  return out;
}

std::string page_content_policy(const fs::path& folder) {
  const std::string own = asset_folder_source(folder);
  std::string out;
  write_policy([&](std::string_view s) { out += s; }, own);
  return out;
}

std::string content_policy_tag(std::string_view policy) {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
}

// "</", "<!--" and "<script" get a backslash after their "<", in one pass: none of them can
// arise from another's escape, and a seed full of them stays linear.
std::string escape_kv_seed(std::string_view store_json) {
  std::string s;
  s.reserve(store_json.size() + store_json.size() / 64);
  size_t from = 0;
  for (size_t lt = store_json.find('<'); lt != std::string_view::npos;
       lt = store_json.find('<', lt + 1)) {
    const std::string_view rest = store_json.substr(lt + 1);
    if (rest.starts_with('/') || rest.starts_with("!--") || rest.starts_with("script")) {
      s.append(store_json.substr(from, lt + 1 - from));
      s += '\\';
      from = lt + 1;
    }
  }
  s.append(store_json.substr(from));
  return s;
}

std::string kv_seed_literal(std::string_view store_json) {
  // The store text as a JavaScript string literal (a JSON string is one), which the shim parses;
  // the escapes read back as the same characters inside it.
  return escape_kv_seed(nlohmann::json(std::string(store_json))
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string kv_shim_seeded(std::string_view seed_literal, std::string_view page_id) {
  // A plain splice: no "$&"-style patterns of a regex replacement can reach the seed.
  return shim_around("", seed_literal, page_id, "");
}

std::string kv_shim(std::string_view store_json, std::string_view page_id) {
  return kv_shim_seeded(kv_seed_literal(store_json), page_id);
}

std::string seed_script_name(std::string_view page_id) {
  return std::string(kSeedScriptPrefix) + std::string(page_id) + ".js";
}

std::optional<std::string> page_id_of_seed_script(std::string_view name) {
  if (!name.starts_with(kSeedScriptPrefix) || !name.ends_with(".js"))
    return std::nullopt;
  name.remove_prefix(kSeedScriptPrefix.size());
  name.remove_suffix(3);
  if (!is_page_id(name))
    return std::nullopt;
  return std::string(name);
}

std::string kv_seed_script(std::string_view seed_literal) {
  constexpr std::string_view kBefore = "window.__PEBBLIX_KV_SEED__ = ";
  std::string out;
  out.reserve(kBefore.size() + seed_literal.size() + 2);
  out += kBefore;
  out += seed_literal;
  out += ";\n";
  return out;
}

std::string kv_shim_from_script(std::string_view page_id) {
  return seed_script_tag(page_id) + shim_around("", kSeedFromScript, page_id, "");
}

HeadPoint find_head_point(std::string_view s) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  size_t i = s.starts_with(kBom) ? kBom.size() : 0;
  size_t last = i; // one past the run's last token that is not white space
  std::optional<size_t> after_head, after_html;
  while (i < s.size()) {
    if (html_space(s[i])) {
      ++i;
      continue;
    }
    if (s[i] != '<' || i + 1 >= s.size())
      break;
    size_t end = std::string_view::npos;
    if (s.compare(i, 4, "<!--") == 0) {
      end = comment_end(s, i);
    } else if (s[i + 1] == '!' || s[i + 1] == '?') { // doctype, other declarations: to the ">"
      if (size_t gt = s.find('>', i + 2); gt != std::string_view::npos)
        end = gt + 1;
    } else if (start_tag_named(s, i, "html") || start_tag_named(s, i, "head")) {
      end = start_tag_end(s, i);
      if (end != std::string_view::npos && !after_head && s.compare(i, 6, "<head>") == 0)
        after_head = end;
      if (end != std::string_view::npos && !after_html && s.compare(i, 5, "<html") == 0)
        after_html = end;
    }
    if (end == std::string_view::npos)
      break;
    i = last = end;
  }
  if (after_head)
    return {*after_head, HeadPoint::Form::AfterHead};
  if (after_html)
    return {*after_html, HeadPoint::Form::NewHead};
  return {last, HeadPoint::Form::Before};
}

PageEdits injection_edits(std::string_view head, std::string_view store_json) {
  head = head.substr(0, kHeadScanBytes);
  HeadPoint p = find_head_point(head);
  return {{p.at, p.at, block_at(p.form, kv_seed_literal(store_json))}};
}

PageEdits serving_edits(std::string_view head, const PageRead& read, std::string_view store_json,
                        std::string_view page_id) {
  return serving_edits_seeded(head, read, kv_seed_literal(store_json), page_id);
}

namespace {
// serving_edits_seeded with `lead` before the shim (see block_at).
PageEdits serving_edits_led(std::string_view head, const PageRead& read,
                            std::string_view seed_literal, std::string_view page_id,
                            std::string_view lead) {
  head = head.substr(0, kHeadScanBytes);
  PageEdits wanted;
  const std::string current = content_policy_tag();
  if (size_t mark = head.find(kShimMarker); mark != std::string_view::npos) {
    auto end = find_from(head, read, kScriptEnd, mark + kShimMarker.size(), mark + kMaxShimBytes);
    if (end)
      wanted.push_back(
          {mark, *end + kScriptEnd.size(), shim_around(lead, seed_literal, page_id, "")});
  } else {
    HeadPoint p = find_head_point(head);
    wanted.push_back({p.at, p.at, block_at(p.form, seed_literal, page_id, lead)});
    if (auto tag = find_policy_tag(head)) // one tag, the one injected
      wanted.push_back({tag->first, tag->first + tag->second, ""});
  }
  for (std::string_view policy : kEarlierContentPolicies) {
    const std::string earlier = content_policy_tag(policy);
    if (size_t at = head.find(earlier); at != std::string_view::npos)
      wanted.push_back({at, at + earlier.size(), current});
  }
  return in_order(std::move(wanted));
}
} // namespace

PageEdits serving_edits_seeded(std::string_view head, const PageRead& read,
                               std::string_view seed_literal, std::string_view page_id) {
  return serving_edits_led(head, read, seed_literal, page_id, "");
}

std::string apply_edits(std::string_view page, const PageEdits& edits) {
  std::string out;
  uint64_t at = 0;
  for (const auto& e : edits) {
    out.append(page.substr(at, e.from - at));
    out += e.text;
    at = e.to;
  }
  out.append(page.substr(std::min<uint64_t>(at, page.size())));
  return out;
}

std::string inject_csp_and_kv_shim(std::string_view html, std::string_view store_json) {
  return apply_edits(html, injection_edits(html, store_json));
}

std::string kv_store_text(const KvStore& kv) {
  try {
    if (!kv.is_object())
      return "{}";
    return kv.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "{}";
  }
}

std::string read_kv_store_text(const fs::path& project_dir, const platform::Paths& at) {
  auto dir = open_kv_folder(project_dir.string(), at);
  if (!dir)
    return "{}";
  return held_kv_stores().text(dir->get(), project_dir);
}

KvStore read_kv_store(const fs::path& project_dir, const platform::Paths& at) {
  auto v = platform::parse_json_bounded<KvStore>(read_kv_store_text(project_dir, at));
  return v && v->is_object() ? std::move(*v) : KvStore::object();
}

std::expected<void, std::error_code> inject_kv_shim(const fs::path& project_dir,
                                                    const platform::Paths& at) {
  const fs::path index = project_dir / "index.html";
  auto fd = open_work_file(index, at);
  if (!fd)
    return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > kMaxShieldedPageBytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // One pass over the page: it must be UTF-8 and hold no marker; its head is kept.
  std::string head, unchecked, seam;
  for (uint64_t pos = 0; pos < size;) {
    auto piece = platform::read_at(fd->get(), pos,
                                   static_cast<size_t>(std::min<uint64_t>(kCopyBytes, size - pos)));
    if (!piece)
      return std::unexpected(piece.error());
    if (piece->empty())
      return std::unexpected(std::make_error_code(std::errc::io_error)); // it shrank meanwhile
    pos += piece->size();
    if (head.size() < kHeadScanBytes)
      head.append(std::string_view(*piece).substr(0, kHeadScanBytes - head.size()));
    std::string text = std::move(unchecked) + *piece;
    const size_t complete = complete_utf8(text);
    if (!platform::is_valid_utf8(std::string_view(text).substr(0, complete)))
      return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    unchecked = text.substr(complete); // a sequence the next piece completes
    std::string look = std::move(seam) + *piece;
    if (look.find(kShimMarker) != std::string::npos)
      return {}; // the page holds its shim already
    seam = look.substr(look.size() - std::min(look.size(), kShimMarker.size() - 1));
  }
  if (!unchecked.empty())
    return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  const PageEdits edits = injection_edits(head, read_kv_store_text(project_dir, at));
  return platform::write_file_atomic_with(index,
                                          [&](int out) -> std::expected<void, std::error_code> {
                                            uint64_t from = 0;
                                            for (const auto& e : edits) {
                                              TRY(copy_range(fd->get(), from, e.from, out));
                                              TRY(platform::write_all(out, e.text));
                                              from = e.to;
                                            }
                                            return copy_range(fd->get(), from, size, out);
                                          });
}

namespace {
// The seed as the store keeps it: made once per change, not per page.
std::shared_ptr<const std::string> seed_of(const ServedAs& as, const platform::Paths& at) {
  if (as.store_dir && as.store_fd >= 0)
    return held_kv_stores().seed(as.store_fd, *as.store_dir);
  if (as.store_dir)
    if (auto dir = open_kv_folder(as.store_dir->string(), at))
      return held_kv_stores().seed(dir->get(), *as.store_dir);
  return std::make_shared<const std::string>(kv_seed_literal("{}"));
}

// A large seed of a page with an id comes from the page's seed script, which the asset scheme
// answers from the held store when the page asks for it; the rest inline.
PageEdits edits_for(const ServedAs& as, std::string_view head, const PageRead& read,
                    const platform::Paths& at, bool* seed_script = nullptr) {
  const auto seed = seed_of(as, at);
  if (seed->size() > kInlineSeedBytes && is_page_id(as.page_id)) {
    PageEdits edits =
        serving_edits_led(head, read, kSeedFromScript, as.page_id, seed_script_tag(as.page_id));
    if (seed_script)
      *seed_script = true;
    return edits;
  }
  return serving_edits_seeded(head, read, *seed, as.page_id);
}
} // namespace

PageEdits work_page_edits(const ServedAs& as, int fd, uint64_t size, const platform::Paths& at,
                          bool* seed_script) {
  if (seed_script)
    *seed_script = false;
  try {
    auto head =
        platform::read_at(fd, 0, static_cast<size_t>(std::min<uint64_t>(size, kHeadScanBytes)));
    if (!head)
      return {};
    PageRead read = [fd](uint64_t offset, size_t n) { return platform::read_at(fd, offset, n); };
    return edits_for(as, *head, read, at, seed_script);
  } catch (...) {
    if (seed_script)
      *seed_script = false;
    return {};
  }
}

std::string serve_work_page(const ServedAs& as, std::string html, const platform::Paths& at) {
  try {
    PageRead read = [&html](uint64_t offset,
                            size_t n) -> std::expected<std::string, std::error_code> {
      return offset < html.size() ? html.substr(offset, n) : std::string();
    };
    return apply_edits(html, edits_for(as, html, read, at));
  } catch (...) {
    return html;
  }
}

std::string strip_shim_and_policy(std::string html) {
  if (size_t mark = html.find(kShimMarker); mark != std::string::npos) {
    if (size_t end = html.find(kScriptEnd, mark); end != std::string::npos)
      html.erase(mark, end + kScriptEnd.size() - mark);
  }
  if (auto tag = find_policy_tag(html))
    html.erase(tag->first, tag->second);
  return html;
}

std::expected<platform::UniqueFd, AppError> open_kv_folder(std::string_view project_dir,
                                                           const platform::Paths& at) {
  auto dir = validate_project_dir(project_dir, at);
  if (!dir)
    return std::unexpected(dir.error());
  auto root = works_root_dir(at);
  if (!root)
    return std::unexpected(root.error());
  auto root_canon = canonical_path(*root);
  if (!root_canon)
    return std::unexpected(AppError::db_op("pebblix root canonicalize: " +
                                           platform::io_error_text(root_canon.error())));
  // The folder as the interface spells it, with no link below the root: one that is, or becomes,
  // a link to another work keeps its saves out of that work.
  fs::path spelled = fs::path(std::string(project_dir)).lexically_normal();
  if (!spelled.has_filename())
    spelled = spelled.parent_path();
  fs::path below;
  for (const fs::path& r : {root->lexically_normal(), *root_canon})
    if (below.empty() && path_within(spelled, r))
      below = spelled.lexically_relative(r);
  if (below.empty())
    return std::unexpected(AppError::db_op("project_dir 不在 pebblix 根下"));
  if (below == ".")
    return platform::UniqueFd(::open(root_canon->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto fd = platform::open_folder_below(*root_canon, below);
  if (!fd)
    return std::unexpected(AppError::db_op("project_dir: " + platform::io_error_text(fd.error())));
  return std::move(*fd);
}

AppResult<std::vector<AppResult<void>>>
apply_kv_batch(std::string_view project_dir, const std::vector<KvOp>& ops,
               const platform::Paths& at, const std::optional<platform::FileIdentity>& expect) {
  auto opened = open_kv_folder(project_dir, at);
  if (!opened)
    return std::unexpected(opened.error());
  if (expect) {
    auto identity = platform::file_identity(opened->get());
    if (!identity || *identity != *expect)
      return std::unexpected(AppError::db_op("project_dir 已不是这个页面的作品"));
  }
  return held_kv_stores().apply(opened->get(), fs::path(std::string{project_dir}), ops);
}

std::vector<AppResult<void>> apply_kv_ops(std::string_view project_dir,
                                          const std::vector<KvOp>& ops, const platform::Paths& at,
                                          const std::optional<platform::FileIdentity>& expect) {
  auto out = apply_kv_batch(project_dir, ops, at, expect);
  if (!out)
    return std::vector<AppResult<void>>(ops.size(), std::unexpected(out.error()));
  return std::move(*out);
}

namespace {

// Reads the one object of string members a change is, and nothing else: each member once, of the
// four names only, nothing nested. Read as it is parsed (a page that saves in a loop sends one
// of these per save).
class ChangeReader {
public:
  using Sax = Json;
  struct Members {
    std::optional<std::string> page, kind, key, value;
  } got;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(Sax::number_integer_t) { return false; }
  bool number_unsigned(Sax::number_unsigned_t) { return false; }
  bool number_float(Sax::number_float_t, const Sax::string_t&) { return false; }
  bool binary(Sax::binary_t&) { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool start_object(std::size_t) { return std::exchange(opened_, true) == false; }
  bool end_object() { return true; }
  bool key(Sax::string_t& name) {
    slot_ = name == "page"    ? &got.page
            : name == "kind"  ? &got.kind
            : name == "key"   ? &got.key
            : name == "value" ? &got.value
                              : nullptr;
    return slot_ != nullptr && !slot_->has_value();
  }
  bool string(Sax::string_t& text) {
    if (slot_ == nullptr)
      return false;
    *slot_ = std::move(text);
    slot_ = nullptr;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

private:
  bool opened_ = false;
  std::optional<std::string>* slot_ = nullptr;
};

} // namespace

std::optional<KvChange> read_kv_change(std::string_view text) {
  ChangeReader reader;
  auto& r = reader.got;
  bool read = false;
  try {
    read = Json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!read || !r.page || !is_page_id(*r.page) || !r.kind)
    return std::nullopt;
  using K = KvOp::Kind;
  KvChange out{std::move(*r.page), std::nullopt};
  if (*r.kind == "set" && r.key && r.value)
    out.op = KvOp{K::Set, std::move(*r.key), std::move(*r.value)};
  else if (*r.kind == "del" && r.key && !r.value)
    out.op = KvOp{K::Del, std::move(*r.key)};
  else if (*r.kind == "clear" && !r.key && !r.value)
    out.op = KvOp{K::Clear};
  else if (*r.kind != "unseeded" || r.key || r.value)
    return std::nullopt;
  return out;
}

AppResult<void> kid_kv_set(std::string_view project_dir, const std::string& key,
                           const std::string& value, const platform::Paths& at) {
  return apply_kv_ops(project_dir, {{KvOp::Kind::Set, key, value}}, at).front();
}

AppResult<void> kid_kv_del(std::string_view project_dir, const std::string& key,
                           const platform::Paths& at) {
  return apply_kv_ops(project_dir, {{KvOp::Kind::Del, key}}, at).front();
}

AppResult<void> kid_kv_clear(std::string_view project_dir, const platform::Paths& at) {
  return apply_kv_ops(project_dir, {{KvOp::Kind::Clear}}, at).front();
}

} // namespace pebblix::works
