#pragma once
// The asset scheme: local files within the path scope, addressed as
// asset://localhost/<encodeURIComponent(path)>. Pure: no GTK, testable on a temporary root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pebblix::shell {

using Header = std::pair<std::string, std::string>;

// A served file's body and extra headers; the hook may rewrite both.
struct ServedBody {
  std::string body;
  std::vector<Header> headers;
};

// Lets the application rewrite some files as they are served (a work's page gets its shim and
// its policy). `wants` sees the canonical path; `rewrite` then gets the whole file.
struct AssetHook {
  std::function<bool(const std::filesystem::path& canonical)> wants;
  std::function<void(const std::filesystem::path& canonical, ServedBody& served)> rewrite;
};

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::vector<Header> headers; // always includes Access-Control-Allow-Origin
};

inline constexpr std::string_view kAppOrigin = "pebblix://localhost";

// The local path of an asset address (query and fragment ignored); none when the address is not
// of the asset host, an escape is malformed, or the path holds a NUL.
std::optional<std::string> asset_uri_path(std::string_view uri);

// `inner` equals `outer` or lies below it, component by component (so /a/bc is not within /a/b).
bool path_has_prefix(const std::filesystem::path& inner, const std::filesystem::path& outer);

// A byte range of a file of `size` bytes: [first, last]. None when the header is absent, not a
// single bytes range, or cannot be satisfied (the caller tells these apart with `range_ok`).
struct ByteRange {
  uint64_t first = 0, last = 0;
};
enum class RangeParse { None, Ok, Unsatisfiable };
RangeParse parse_range(std::string_view header, uint64_t size, ByteRange& out);

// The content type from the name, then from the first bytes.
std::string sniff_content_type(const std::filesystem::path& name, std::string_view head);

// Answers one request: 403 for ".." or anything outside the roots (also through links), 404 for
// a missing file, 200 or 206 (with Content-Range) otherwise.
AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range_header,
                          const std::vector<std::filesystem::path>& roots,
                          const AssetHook* hook = nullptr);

} // namespace pebblix::shell
