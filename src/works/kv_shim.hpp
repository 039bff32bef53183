#pragma once
// A work's page: the content policy that forbids it the network, and the key-value shim that
// stands in for browser storage, backed by the project's .pebblix-kv.json.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <array>

#include <nlohmann/json.hpp>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

// What a work's page may load, directive by directive: the one place where it is said. Each
// directive goes into two policies, both enforced: the meta tag written into the page, which
// cannot know the address the page will be asked by (a work is renamed, a home is reached through
// a link) and so allows by their scheme (`by_scheme`) what the asset scheme's header
// (page_content_policy) allows from the page's work folder only (`own_folder`). 'self' in a
// sandboxed frame stands for its opaque origin and matches no address. Nothing of the network is
// ever allowed.
struct PolicyDirective {
  std::string_view name;
  std::string_view lead; // in both, before what the directive reaches
  std::string_view by_scheme;
  bool own_folder = false; // the header has the folder's address in place of `by_scheme`
  std::string_view tail = {};
};
inline constexpr std::array<PolicyDirective, 8> kPolicyDirectives = {{
    {"default-src", "'self' 'unsafe-inline' data: blob:", ""},
    {"script-src", "'unsafe-inline'", "asset:", true},
    {"connect-src", "", "asset:", true},
    {"font-src", "", "asset:", true, "data: blob:"},
    {"frame-src", "", "asset:", true},
    {"img-src", "", "'self' asset:", true, "data: blob:"},
    {"media-src", "", "'self' asset:", true, "data: blob:"},
    {"style-src", "'unsafe-inline'", "asset:", true},
}};
// The policy's text, each piece handed to `put` in order: the directives as the table has them,
// with `folder` (when not empty) in place of the scheme of those that reach a work's own folder.
constexpr void write_policy(auto put, std::string_view folder = {}) {
  for (size_t i = 0; i < kPolicyDirectives.size(); ++i) {
    const PolicyDirective& d = kPolicyDirectives[i];
    put(d.name);
    const std::string_view reach = folder.empty() || !d.own_folder ? d.by_scheme : folder;
    for (std::string_view part : {d.lead, reach, d.tail})
      if (!part.empty()) {
        put(" ");
        put(part);
      }
    put(i + 1 < kPolicyDirectives.size() ? "; " : ";");
  }
}
namespace detail {
constexpr size_t tag_policy_size() {
  size_t n = 0;
  write_policy([&](std::string_view s) { n += s.size(); });
  return n;
}
constexpr std::array<char, tag_policy_size()> tag_policy_text() {
  std::array<char, tag_policy_size()> out{};
  size_t at = 0;
  write_policy([&](std::string_view s) {
    for (char c : s)
      out[at++] = c;
  });
  return out;
}
inline constexpr auto kTagPolicyText = tag_policy_text();
} // namespace detail
// The policy written into a page as its meta tag.
inline constexpr std::string_view kContentPolicy{detail::kTagPolicyText.data(),
                                                 detail::kTagPolicyText.size()};
// The asset address of `folder` (absolute, as the page was asked for) as a source of a policy:
// every byte of a component but the unreserved ones percent-encoded, so that nothing in a name
// can end the source or the directive, and a trailing "/" so that it stands for what lies below.
std::string asset_folder_source(const fs::path& folder);
// The policy the asset scheme sends with a page whose work folder (or, for a page of no shown
// work, its own folder) is `folder`, spelled as the page's address spells it: what reaches a
// work's own folder, from that folder (and below) only.
std::string page_content_policy(const fs::path& folder);
// What pages written before were given, newest first: frozen, as pages on disk carry them. Header
// and tag are both enforced, so such a tag would still refuse what the current one allows: the
// scheme serves the current one in its place. A change of the table above puts the tag's text it
// replaces here.
inline constexpr std::array<std::string_view, 3> kEarlierContentPolicies = {
    "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline' asset:; "
    "connect-src 'none'; img-src 'self' asset: data: blob:; media-src 'self' asset: data: blob:; "
    "style-src 'unsafe-inline' asset:;",
    "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src "
    "'none'; img-src 'self' asset: data: blob:; media-src 'self' asset: data: blob:; style-src "
    "'unsafe-inline';",
    "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src "
    "'none'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src 'unsafe-inline';"};

inline constexpr std::string_view kShimMarker = "<!-- pebblix-kv-shim -->";

// <meta http-equiv="Content-Security-Policy" content="…">
std::string content_policy_tag(std::string_view policy = kContentPolicy);
// The shim (marker line, then the script) seeded with `store_json`: the script parses the store
// from a string literal of that text, escaped so that it can't end the script element or open a
// comment or script. Its heartbeat and every change carry `page_id` as their member "page"; a
// page without one (empty) sends no change.
std::string kv_shim(std::string_view store_json, std::string_view page_id = {});
std::string escape_kv_seed(std::string_view store_json);
// The store text as the shim's seed: a string literal, escaped as above. What a page is seeded
// with, and what the held stores keep made (KvStores::seed).
std::string kv_seed_literal(std::string_view store_json);
// kv_shim with the seed already made a literal.
std::string kv_shim_seeded(std::string_view seed_literal, std::string_view page_id = {});

// A page of the shown work whose seed is larger than this gets it as a script of its own folder:
// WebKit takes a large script file in far less time than as much text inline in the page. A
// smaller seed stays inline and saves the page a request.
inline constexpr size_t kInlineSeedBytes = 256u << 10;
// That script's name in the folder of the page it seeds: this, the page's id, ".js". Asked for by
// a relative address, so it lies in the folder the page's policy allows scripts from.
inline constexpr std::string_view kSeedScriptPrefix = ".pebblix-kv-seed-";
std::string seed_script_name(std::string_view page_id);
// The page id such a name carries; none for any other name.
std::optional<std::string> page_id_of_seed_script(std::string_view name);
// The script that hands `seed_literal` to the shim that loads it, which takes it at once.
std::string kv_seed_script(std::string_view seed_literal);
// The shim whose seed comes from its page's seed script, and that script's element before it.
std::string kv_shim_from_script(std::string_view page_id);

// A page's head is looked for in its first bytes only, so that a page of any size is shielded
// and served from a bounded part of it; the policy tag and a shim the program put in lie there.
inline constexpr size_t kHeadScanBytes = 1u << 20;

// Where policy and shim go in a page that begins with `head`. The page's leading run is what can
// stand before any element: white space, a byte-order mark, comments, the doctype and other
// declarations, and the html and head start tags (read as the HTML tokenizer reads them: quoted
// attribute values, "<!-->"). Within that run: right after the first exact "<head>"; else after
// the first "<html…>" tag, in a new head; else after the run's last token that is not white
// space. Nothing of the page (a script above all) can come before the policy, and a doctype stays
// first. A token the head ends in the middle of counts as outside the run.
struct HeadPoint {
  enum class Form { AfterHead, NewHead, Before };
  size_t at = 0;
  Form form = Form::Before;
};
HeadPoint find_head_point(std::string_view head);

// A shim the program writes, seed included, ends within this many bytes of its marker (a store
// of printable text at its limits, escaped, takes about 70 MiB).
inline constexpr uint64_t kMaxShimBytes = 128u << 20;

// One change of a page: its bytes [from, to) become `text`. Lists are in ascending order and their
// changes don't overlap.
struct PageEdit {
  uint64_t from = 0, to = 0;
  std::string text;
};
using PageEdits = std::vector<PageEdit>;
// Up to `n` bytes of a page from `offset`, fewer only at its end.
using PageRead =
    std::function<std::expected<std::string, std::error_code>(uint64_t offset, size_t n)>;

// The policy tag and the shim at the head point of a page beginning with `head`.
PageEdits injection_edits(std::string_view head, std::string_view store_json);
// What the asset scheme changes in a work's page (`head` its first kHeadScanBytes, `read` the
// rest when needed): the shim seeded from `store_json` in place of the page's own, an earlier
// policy tag replaced by the current one; a page without shim gets policy and shim. A shim
// without its end within kMaxShimBytes is left as it is.
PageEdits serving_edits(std::string_view head, const PageRead& read, std::string_view store_json,
                        std::string_view page_id = {});
// The same with the seed already made a literal (kv_seed_literal).
PageEdits serving_edits_seeded(std::string_view head, const PageRead& read,
                               std::string_view seed_literal, std::string_view page_id = {});
// `page` with the edits made.
std::string apply_edits(std::string_view page, const PageEdits& edits);

// The policy tag and the shim at the head point of `html` (see find_head_point).
std::string inject_csp_and_kv_shim(std::string_view html, std::string_view store_json);

// Pages up to this size are shielded on disk too (a larger one, a sparse file most likely, would
// take as much disk again: it is shielded only as it is served).
inline constexpr uint64_t kMaxShieldedPageBytes = 1u << 30;

// Gives a folder's index.html the policy and the shim with the folder's store, unless the page
// already holds the shim anywhere. Copied in pieces to a sibling that then replaces it, so memory
// stays bounded whatever the size. Fails when the page is not UTF-8 (EILSEQ), changes size while
// read (EIO), is over kMaxShieldedPageBytes (EFBIG), or cannot be read or replaced.
[[nodiscard]] std::expected<void, std::error_code> inject_kv_shim(const fs::path& project_dir,
                                                                  const platform::Paths& at);

// How a page is served: the folder whose current store seeds its shim (none: an empty seed) and
// the id its shim sends (empty: none).
struct ServedAs {
  std::optional<fs::path> store_dir;
  std::string page_id = {};
  // That folder as it was opened when the page was asked for: its store is read there, never
  // from whatever its name leads to by then (none: by name).
  int store_fd = -1;
};
// The edits that serve a work's page, open as `fd` with `size` bytes. Never fails: an unreadable
// page gets no edits. `seed_script` tells whether its seed goes as its seed script.
PageEdits work_page_edits(const ServedAs& as, int fd, uint64_t size, const platform::Paths& at,
                          bool* seed_script = nullptr);
// serving_edits of a page held whole, made (tests; small pages).
std::string serve_work_page(const ServedAs& as, std::string html, const platform::Paths& at);

// The page without the first shim block and the first policy tag (current or earlier).
std::string strip_shim_and_policy(std::string html);

using KvStore = nlohmann::json; // sorted keys
// The folder's store as it stands in memory (see KvStores), its file read by open_kv_file_at's
// rule when it is not held yet; anything but a readable JSON object gives the empty object.
KvStore read_kv_store(const fs::path& project_dir, const platform::Paths& at);
// The same as the store's file text.
std::string read_kv_store_text(const fs::path& project_dir, const platform::Paths& at);
// The store's file text: compact, keys in byte order.
std::string kv_store_text(const KvStore& kv);

inline constexpr size_t kKvMaxKeyBytes = 512;
inline constexpr size_t kKvMaxValueBytes = 65536;
inline constexpr size_t kKvMaxKeys = 1024;
// A full store with every byte written as \uXXXX still fits; a file past it is not read (logged)
// and a set or delete refuses to rewrite it.
inline constexpr size_t kMaxKvFileBytes = 6 * kKvMaxKeys * (kKvMaxKeyBytes + kKvMaxValueBytes + 8);

// One change of a folder's store, as its command asks it (key and value unused by a clear).
struct KvOp {
  enum class Kind { Set, Del, Clear };
  Kind kind;
  std::string key = {};
  std::string value = {};
};

// The event the shim dispatches on its page's window while each change is made, its detail the
// change as JSON text: {"page": id, "kind": "set", "key", "value"}, {"page", "kind": "del",
// "key"} or {"page", "kind": "clear"}; and once, from a page whose seed script did not come,
// {"page", "kind": "unseeded"} (none of its changes follows). The program's own script world
// hears it and sends it on.
inline constexpr std::string_view kKvChangeEvent = "pebblix-kv";
struct KvChange {
  std::string page;
  std::optional<KvOp> op; // none: the page says its seed did not come
};
// A change as the shim sends it; none for any other text.
std::optional<KvChange> read_kv_change(std::string_view text);
// Applies the ops in order, each by the rules of its own command (a refused op changes nothing
// and later ops see what earlier ones did), to the folder's store held in memory; its file is
// written within kKvWriteInterval and at the way out, ending as the ops one by one would have
// left it. One result per op: its own refusal, else success.
// The store lives in the folder as it was opened once, with no link below the root: read and
// written relative to that descriptor, so nothing swapped in at its name meanwhile is reached.
// With `expect`, that folder must be the very one of that identity (a page's own folder, not one
// made later under its name); otherwise every op is refused.
[[nodiscard]] std::vector<AppResult<void>>
apply_kv_ops(std::string_view project_dir, const std::vector<KvOp>& ops, const platform::Paths& at,
             const std::optional<platform::FileIdentity>& expect = std::nullopt);
// The same, with a refusal of the folder itself (its check, or not the very one expected) as the
// error of the whole, and the ops' own results otherwise.
[[nodiscard]] AppResult<std::vector<AppResult<void>>>
apply_kv_batch(std::string_view project_dir, const std::vector<KvOp>& ops,
               const platform::Paths& at,
               const std::optional<platform::FileIdentity>& expect = std::nullopt);
// A project folder for its store: validate_project_dir, then opened from the root's descriptor
// one component at a time, no link followed below the root.
[[nodiscard]] std::expected<platform::UniqueFd, AppError>
open_kv_folder(std::string_view project_dir, const platform::Paths& at);

// The kid key-value commands (the folder is checked against the works root first).
[[nodiscard]] AppResult<void> kid_kv_set(std::string_view project_dir, const std::string& key,
                                         const std::string& value, const platform::Paths& at);
[[nodiscard]] AppResult<void> kid_kv_del(std::string_view project_dir, const std::string& key,
                                         const platform::Paths& at);
[[nodiscard]] AppResult<void> kid_kv_clear(std::string_view project_dir, const platform::Paths& at);

} // namespace pebblix::works
