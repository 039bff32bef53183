#pragma once
// A work's page: the content policy that forbids it the network, and the key-value shim that
// stands in for browser storage, backed by the project's .pebblix-kv.json.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app_error.hpp"
#include "platform/folders.hpp"

namespace pebblix::works {
namespace fs = std::filesystem;

// Sent by the asset scheme as the Content-Security-Policy header of a work's page, and written
// into the page as a meta tag. In a sandboxed frame 'self' is an opaque origin, so a work's own
// pictures and sounds are allowed by their scheme.
inline constexpr std::string_view kContentPolicy =
    "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src "
    "'none'; img-src 'self' asset: data: blob:; media-src 'self' asset: data: blob:; style-src "
    "'unsafe-inline';";
// What pages written before were given. Header and tag are both enforced, so this tag would still
// refuse the pictures: the scheme serves the current one in its place.
inline constexpr std::string_view kEarlierContentPolicy =
    "default-src 'self' 'unsafe-inline' data: blob:; script-src 'unsafe-inline'; connect-src "
    "'none'; img-src 'self' data: blob:; media-src 'self' data: blob:; style-src 'unsafe-inline';";

inline constexpr std::string_view kShimMarker = "<!-- pebblix-kv-shim -->";

// <meta http-equiv="Content-Security-Policy" content="…">
std::string content_policy_tag(std::string_view policy = kContentPolicy);
// The shim (marker line, then the script) seeded with `store_json`, escaped so that it can't end
// the script element or open a comment or script.
std::string kv_shim(std::string_view store_json);
std::string escape_kv_seed(std::string_view store_json);

// The policy tag and the shim: after the first "<head>", else in a new head after the "<html…>"
// tag, else before the whole text.
std::string inject_csp_and_kv_shim(std::string_view html, std::string_view store_json);

// Gives a folder's index.html the policy and the shim with the folder's store, unless the page
// already holds the shim. Every failure is ignored.
void inject_kv_shim(const fs::path& project_dir, const platform::Paths& at);

// What the asset scheme sends for a work's index.html: the page with its shim seeded from the
// folder's current store and an earlier policy tag replaced by the current one (a page without
// shim gets policy and shim). Never fails.
std::string serve_work_page(const fs::path& index_html, std::string html,
                            const platform::Paths& at);

// The page without the first shim block and the first policy tag (current or earlier).
std::string strip_shim_and_policy(std::string html);

using KvStore = nlohmann::json; // sorted keys
// The folder's store; anything but a readable JSON object gives the empty object.
KvStore read_kv_store(const fs::path& project_dir, const platform::Paths& at);
// Compact, keys in byte order, replaced whole.
[[nodiscard]] std::expected<void, std::error_code> write_kv_store(const fs::path& project_dir,
                                                                  const KvStore& kv);
std::string kv_store_text(const KvStore& kv);

inline constexpr size_t kKvMaxKeyBytes = 512;
inline constexpr size_t kKvMaxValueBytes = 65536;
inline constexpr size_t kKvMaxKeys = 1024;

// One change of a folder's store, as its command asks it (key and value unused by a clear).
struct KvOp {
  enum class Kind { Set, Del, Clear };
  Kind kind;
  std::string key = {};
  std::string value = {};
};
// Applies the ops in order, each by the rules of its own command (a refused op changes nothing
// and later ops see what earlier ones did), to the store read once; then writes it once if any op
// was taken, so the file ends as the ops one by one would have left it. One result per op: its
// own refusal, else the write's outcome.
[[nodiscard]] std::vector<AppResult<void>>
apply_kv_ops(std::string_view project_dir, const std::vector<KvOp>& ops, const platform::Paths& at);

// The kid key-value commands (the folder is checked against the works root first).
[[nodiscard]] AppResult<void> kid_kv_set(std::string_view project_dir, const std::string& key,
                                         const std::string& value, const platform::Paths& at);
[[nodiscard]] AppResult<void> kid_kv_del(std::string_view project_dir, const std::string& key,
                                         const platform::Paths& at);
[[nodiscard]] AppResult<void> kid_kv_clear(std::string_view project_dir, const platform::Paths& at);

} // namespace pebblix::works
