#pragma once
// The asset scheme: local files within the path scope, addressed as asset://localhost/ and the
// path with each component percent-encoded ("asset://localhost//home/…"), or the whole path as
// one encoded component (the earlier form). Pure: no GTK, testable on a temporary root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/fs.hpp"

namespace pebblix::shell {

using Header = std::pair<std::string, std::string>;

// One change of a served file: its bytes [from, to) are sent as `text`.
struct Splice {
  uint64_t from = 0, to = 0;
  std::string text;
};

// What the application answers itself for an address that names no file of the folder.
struct MadeAnswer {
  int status = 404; // 200: `body` is sent as a script
  std::string body = {};
};

// Lets the application change some files as they are served (a work's page gets its policy and
// shim in its head) and add headers by what a file is (a work's HTML gets its policy). Each sees
// the real path of the opened file; `headers` also the path as it was asked for (absolute,
// lexically normal), whose folder is the one the page's own addresses resolve against. `splices`
// reads what it needs of the open file and gives its changes in ascending order, not overlapping
// (none: the file as it is); the rest of the file is streamed unchanged, so no size of file is ever
// held.
struct AssetHook {
  std::function<std::vector<Splice>(const std::filesystem::path& canonical, int fd, uint64_t size)>
      splices;
  std::function<std::vector<Header>(const std::filesystem::path& canonical,
                                    const std::filesystem::path& requested,
                                    std::string_view content_type)>
      headers;
  // Whether the work frames (their sandbox gives them the opaque origin "null") may read the file
  // at `canonical` across origins: fetch and XHR are CORS requests, and so are a font's, a
  // module's, a preload's and every crossorigin element's loads (a picture drawn on a canvas and
  // read back, captions, sounds). Only ever asked of a file reached with no link out of a folder
  // on its way; which pages may ask for it at all is their policy's say.
  std::function<bool(const std::filesystem::path& canonical)> frames_may_read;
  // A name beginning with `made_prefix`, in any folder, is answered by `made` instead of a file:
  // given the folder as it was opened (its real path, reached as any file's folder is) and the
  // name. A script of the work frames, never kept: made afresh on every request.
  std::string made_prefix = {};
  std::function<MadeAnswer(const std::filesystem::path& folder, std::string_view name)> made;
};

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::vector<Header> headers; // always includes Access-Control-Allow-Origin
};

// A part of an answer's body: bytes of its file, or bytes of its own.
struct FileSpan {
  uint64_t offset = 0, length = 0;
};
using BodyPiece = std::variant<FileSpan, std::string>;

// An answer whose body may still be in the file: when `file` is set, the body is `pieces` in
// order, to be streamed by the caller; otherwise `head.body`.
struct AssetAnswer {
  AssetResponse head;
  platform::UniqueFd file;
  std::vector<BodyPiece> pieces;
  uint64_t length() const;
};

inline constexpr std::string_view kAppOrigin = "pebblix://localhost";
// The origin of a page in a work frame: its sandbox makes it opaque.
inline constexpr std::string_view kFrameOrigin = "null";
// A range is answered at most this much at a time (a shorter Content-Range).
inline constexpr uint64_t kMaxRangeBytes = 4u << 20;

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

// Answers one request without blocking on what it finds: 403 for ".." or anything outside the
// roots and for a file with a second hard link (which may be any file of its file system), 404
// for a missing file or anything but a regular file (a FIFO, a device, a folder), 200
// or 206 (with Content-Range, over the body as changed by the hook) otherwise.
// The file is opened beneath its root's descriptor (openat2 RESOLVE_BENEATH), so a link swapped in
// between check and open cannot lead out; links that stay inside keep working. A page's policy
// allows scripts and styles by the address of its folder, so a link must not bring another
// folder's in: a script or style sheet reached through a link that leads out of any folder on
// its way is refused (403), and so are captions and fonts (by their first bytes, under any name:
// a page takes in a text track's cues and a font's glyphs whatever their origin); anything else
// but a picture or a sound reached so is sent with "X-Content-Type-Options: nosniff", so that it
// cannot be taken as a script or style either.
// When the request comes from a work frame (its Origin is "null"), the frames may read whatever
// the hook's frames_may_read allows, unless a link led out of a folder on its way; everything
// else, and every answer to anyone else, the app's page only. A made name reached through a link
// out of a folder is refused (403) as a script is.
AssetAnswer open_asset(std::string_view uri, std::optional<std::string_view> range_header,
                       const std::vector<std::filesystem::path>& roots,
                       const AssetHook* hook = nullptr, std::string_view request_origin = {});

// open_asset with the body read into the response (small files; tests).
AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range_header,
                          const std::vector<std::filesystem::path>& roots,
                          const AssetHook* hook = nullptr, std::string_view request_origin = {});

} // namespace pebblix::shell
