#include "shell/asset_server.hpp"

#include "platform/fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "shell/app_files.hpp"

namespace pebblix::shell {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kPrefix = "asset://localhost/";

std::optional<fs::path> real_path(const fs::path& p, int& err) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  return fs::path(r.get());
}

AssetResponse status_only(int status, std::string reason) {
  AssetResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = "text/plain";
  r.body = r.reason;
  return r;
}

bool read_at(int fd, uint64_t offset, uint64_t len, std::string& out) {
  out.resize(len);
  uint64_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

bool ieq_ext(const fs::path& p, std::string_view ext) {
  std::string e = p.extension().string();
  if (e.size() != ext.size())
    return false;
  for (size_t i = 0; i < e.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(e[i])) != ext[i])
      return false;
  return true;
}

} // namespace

std::optional<std::string> asset_uri_path(std::string_view uri) {
  if (uri.substr(0, kPrefix.size()) != kPrefix)
    return std::nullopt;
  std::string_view rest = uri.substr(kPrefix.size());
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  auto decoded = percent_decode(rest);
  if (!decoded || decoded->find('\0') != std::string::npos)
    return std::nullopt;
  return decoded;
}

bool path_has_prefix(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty())
      continue; // a trailing separator
    if (i == inner.end() || *i != *o)
      return false;
  }
  return true;
}

RangeParse parse_range(std::string_view h, uint64_t size, ByteRange& out) {
  constexpr std::string_view unit = "bytes=";
  if (h.substr(0, unit.size()) != unit)
    return RangeParse::None;
  h.remove_prefix(unit.size());
  if (h.find(',') != std::string_view::npos)
    return RangeParse::None; // several: send it whole
  size_t dash = h.find('-');
  if (dash == std::string_view::npos)
    return RangeParse::None;
  auto number = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 19)
      return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9')
        return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  uint64_t first = 0, last = 0;
  if (a.empty()) { // the last n bytes
    if (!number(b, last))
      return RangeParse::None;
    if (last == 0 || size == 0)
      return RangeParse::Unsatisfiable;
    out = {size - std::min(last, size), size - 1};
    return RangeParse::Ok;
  }
  if (!number(a, first))
    return RangeParse::None;
  if (b.empty())
    last = size == 0 ? 0 : size - 1;
  else if (!number(b, last) || last < first)
    return RangeParse::None;
  if (first >= size)
    return RangeParse::Unsatisfiable;
  out = {first, std::min(last, size - 1)};
  return RangeParse::Ok;
}

std::string sniff_content_type(const fs::path& name, std::string_view head) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 27> by_ext{{
      {".html", "text/html"},        {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},        {".json", "application/json"},
      {".txt", "text/plain"},        {".md", "text/markdown"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},         {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},         {".mp4", "video/mp4"},       {".webm", "video/webm"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"}, {".vtt", "text/vtt"},
  }};
  for (auto [ext, type] : by_ext)
    if (ieq_ext(name, ext))
      return std::string(type);
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n"))
    return "image/png";
  if (starts("\xff\xd8\xff"))
    return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a"))
    return "image/gif";
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP")
    return "image/webp";
  if (starts("%PDF-"))
    return "application/pdf";
  std::string lower(head.substr(0, 64));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t ws = lower.find_first_not_of(" \t\r\n");
  if (ws != std::string::npos &&
      (lower.compare(ws, 14, "<!doctype html") == 0 || lower.compare(ws, 5, "<html") == 0))
    return "text/html";
  if (head.find('\0') == std::string_view::npos && !head.empty())
    return "text/plain";
  return "application/octet-stream";
}

namespace {

// Opens `rel` beneath the folder `root` (canonical) without ever passing through anything outside
// it, even for a moment. O_NONBLOCK: a FIFO must not hold the worker until someone writes to it.
platform::UniqueFd open_beneath(const fs::path& root, const fs::path& rel, uint64_t resolve,
                                int& err) {
  platform::UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    err = errno;
    return {};
  }
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = resolve | RESOLVE_NO_MAGICLINKS;
  const std::string r = rel.empty() ? std::string(".") : rel.string();
  long fd = -1;
  // EAGAIN: a rename raced the walk; the kernel asks to walk again.
  for (int tries = 0; tries < 64; ++tries) {
    fd = ::syscall(SYS_openat2, dir.get(), r.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN)
      break;
  }
  if (fd < 0 && errno == ENOSYS) // no openat2: the caller checks the opened file's own path
    fd = ::openat(dir.get(), r.c_str(), static_cast<int>(how.flags));
  if (fd < 0) {
    err = errno;
    return {};
  }
  return platform::UniqueFd(static_cast<int>(fd));
}

const fs::path* root_holding(const fs::path& p, const std::vector<fs::path>& canonical_roots) {
  for (const auto& r : canonical_roots)
    if (path_has_prefix(p, r))
      return &r;
  return nullptr;
}

uint64_t piece_length(const BodyPiece& p) {
  if (const auto* f = std::get_if<FileSpan>(&p))
    return f->length;
  return std::get<std::string>(p).size();
}

// `length` bytes of a body from `first`.
std::vector<BodyPiece> slice(std::vector<BodyPiece> body, uint64_t first, uint64_t length) {
  std::vector<BodyPiece> out;
  uint64_t start = 0; // of the piece within the body
  for (auto& p : body) {
    const uint64_t n = piece_length(p);
    const uint64_t from = std::max(first, start), to = std::min(first + length, start + n);
    if (from < to) {
      if (auto* f = std::get_if<FileSpan>(&p))
        out.emplace_back(FileSpan{f->offset + (from - start), to - from});
      else
        out.emplace_back(std::get<std::string>(p).substr(from - start, to - from));
    }
    start += n;
  }
  return out;
}

bool is_media(std::string_view type) {
  return type.starts_with("image/") || type.starts_with("audio/") || type.starts_with("video/");
}

bool is_script_or_style(std::string_view type) {
  return type == "text/javascript" || type == "text/css";
}

// What the page takes in by what it says, under any name and type, without asking its origin:
// a text track's captions (their text reaches the page) and a font (its glyphs draw, and measure).
bool taken_by_its_bytes(std::string_view head) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (head.starts_with(kBom) && head.substr(kBom.size()).starts_with("WEBVTT"))
    return true;
  static constexpr std::array<std::string_view, 8> kSignatures = {
      "WEBVTT", std::string_view("\0\1\0\0", 4), "OTTO", "true", "typ1", "ttcf", "wOFF", "wOF2"};
  return std::ranges::any_of(kSignatures, [&](std::string_view s) { return head.starts_with(s); });
}

// Whether the file opened as `opened` (its real path), asked for as `below` beneath the canonical
// `root`, lies outside the real path of a folder on its way there: a link led out of it.
bool led_out_of_a_folder(const fs::path& root, const fs::path& below, const fs::path& opened) {
  if (below.empty())
    return !path_has_prefix(opened, root);
  fs::path folder = root;
  for (auto it = below.begin(), last = std::prev(below.end()); it != below.end(); ++it) {
    int err = 0;
    auto real = real_path(folder, err);
    if (!real || !path_has_prefix(opened, *real))
      return true;
    if (it == last)
      break;
    folder /= *it;
  }
  return false;
}

// Who may read an answer across origins: the app's page; and, asked by a frame (whose sandbox
// gives it the opaque origin "null"), what the hook shares with the frames: fetch and XHR, a
// font's, a module's, a preload's and every crossorigin element's load are CORS requests. A file
// reached through a link out of a folder is shared with no frame: a link in one work's folder
// must not hand it another's data.
std::string_view allowed_origin(bool led_out, const fs::path& canonical, const AssetHook* hook,
                                std::string_view request_origin) {
  if (request_origin == kFrameOrigin && !led_out && hook && hook->frames_may_read &&
      hook->frames_may_read(canonical))
    return kFrameOrigin;
  return kAppOrigin;
}

// Opens what `requested` names, `below` the canonical `root` that holds it as given: beneath that
// root, or, when a link leads across (an absolute one, or one through the other root), its target
// by name once, then beneath the root that holds it with no link allowed on the way. `err` gets
// the reason of a failure (EXDEV: out of every root).
platform::UniqueFd open_in_scope(const fs::path& requested, const fs::path& root,
                                 const fs::path& below,
                                 const std::vector<fs::path>& canonical_roots, int& err) {
  platform::UniqueFd fd = open_beneath(root, below, RESOLVE_BENEATH, err);
  if (fd || err != EXDEV)
    return fd;
  int e2 = 0;
  auto target = real_path(requested, e2);
  const fs::path* holder = target ? root_holding(*target, canonical_roots) : nullptr;
  if (!holder)
    return {};
  return open_beneath(*holder, target->lexically_relative(*holder),
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, err);
}

// The real path of the folder `requested` names a file in, opened as a file there would be; none
// unless it is a folder within a root.
std::optional<fs::path> open_folder_of(const fs::path& requested,
                                       const std::pair<fs::path, fs::path>& start,
                                       const std::vector<fs::path>& canonical_roots) {
  int err = 0;
  platform::UniqueFd fd = open_in_scope(requested.parent_path(), start.first,
                                        start.second.parent_path(), canonical_roots, err);
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  auto real = platform::fd_path(fd.get());
  if (!real || !root_holding(*real, canonical_roots))
    return std::nullopt;
  return *real;
}

AssetAnswer answer(AssetResponse r) {
  AssetAnswer a;
  a.head = std::move(r);
  return a;
}

} // namespace

AssetAnswer open_asset(std::string_view uri, std::optional<std::string_view> range_header,
                       const std::vector<fs::path>& roots, const AssetHook* hook,
                       std::string_view request_origin) {
  auto finish = [](AssetAnswer a, std::string_view origin = kAppOrigin) {
    a.head.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
    // The app's page may read these of a cross-origin answer too.
    a.head.headers.emplace_back("Access-Control-Expose-Headers",
                                "Content-Range, Accept-Ranges, Content-Security-Policy");
    return a;
  };
  auto refuse = [&](int status, std::string reason) {
    return finish(answer(status_only(status, std::move(reason))));
  };
  auto decoded = asset_uri_path(uri);
  if (!decoded || platform::has_parent_component(*decoded) || decoded->empty() ||
      (*decoded)[0] != '/')
    return refuse(403, "Forbidden");
  fs::path requested = fs::path(*decoded).lexically_normal();

  // Scope on the path as given (so a missing file outside the scope is still refused): through a
  // root as configured or as it really is.
  std::vector<fs::path> canonical_roots;
  std::optional<std::pair<fs::path, fs::path>> start; // canonical root, path below it
  for (const auto& root : roots) {
    int err = 0;
    auto c = real_path(root, err);
    if (!c)
      continue;
    for (const fs::path& spelled : {root.lexically_normal(), *c})
      if (!start && path_has_prefix(requested, spelled))
        start.emplace(*c, requested.lexically_relative(spelled));
    canonical_roots.push_back(std::move(*c));
  }
  if (!start)
    return refuse(403, "Forbidden");

  if (hook && hook->made && !hook->made_prefix.empty() && requested.has_filename() &&
      requested.filename().string().starts_with(hook->made_prefix)) {
    auto folder = open_folder_of(requested, *start, canonical_roots);
    if (!folder)
      return refuse(404, "Not Found");
    // A script: as a file's, none through a link out of a folder on its way.
    if (led_out_of_a_folder(start->first, start->second, *folder / requested.filename()))
      return refuse(403, "Forbidden");
    MadeAnswer made = hook->made(*folder, requested.filename().string());
    if (made.status != 200)
      return refuse(404, "Not Found");
    AssetResponse r;
    r.status = 200;
    r.reason = "OK";
    r.content_type = "text/javascript";
    r.body = std::move(made.body);
    // No nosniff: WebKitGTK fails a custom scheme's script that has it (its type is ours anyway),
    // as it would a work's own script, which never gets it either.
    r.headers.emplace_back("Cache-Control", "no-store");
    if (request_origin == kFrameOrigin)
      r.headers.emplace_back("Vary", "Origin");
    return finish(answer(std::move(r)), kFrameOrigin);
  }

  int err = 0;
  platform::UniqueFd fd =
      open_in_scope(requested, start->first, start->second, canonical_roots, err);
  if (!fd) {
    if (err == ENOENT || err == ENOTDIR || err == EACCES)
      return refuse(404, "Not Found");
    return refuse(403, "Forbidden");
  }
  auto st = platform::stat_single_regular(fd.get());
  if (!st && st.error() == std::errc::too_many_links)
    return refuse(403, "Forbidden"); // a hard link's name says nothing of where its file is
  if (!st)
    return refuse(404, "Not Found");
  // What the kernel opened, for the hook and the type; never what the name says now.
  auto canonical = platform::fd_path(fd.get());
  if (!canonical || !root_holding(*canonical, canonical_roots))
    return refuse(403, "Forbidden");
  const auto size = static_cast<uint64_t>(st->st_size);

  AssetAnswer a;
  AssetResponse& r = a.head;
  std::string head;
  if (!read_at(fd.get(), 0, std::min<uint64_t>(size, 8192), head))
    return refuse(404, "Not Found");
  r.content_type = sniff_content_type(*canonical, head);
  const bool led_out = led_out_of_a_folder(start->first, start->second, *canonical);
  if (led_out && (is_script_or_style(r.content_type) || taken_by_its_bytes(head)))
    return refuse(403, "Forbidden");
  if (led_out && !is_media(r.content_type))
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  const std::string_view origin = allowed_origin(led_out, *canonical, hook, request_origin);
  if (request_origin == kFrameOrigin)
    r.headers.emplace_back("Vary", "Origin"); // an answer to a frame is not one to the app page
  if (hook && hook->headers)
    for (auto& h : hook->headers(*canonical, requested, r.content_type))
      r.headers.push_back(std::move(h));

  // The body: the file with the hook's changes, as pieces.
  std::vector<BodyPiece> body;
  uint64_t at = 0;
  if (hook && hook->splices) {
    for (auto& s : hook->splices(*canonical, fd.get(), size)) {
      if (s.from < at || s.to < s.from || s.to > size)
        return refuse(500, "Internal Server Error"); // never serve what the hook did not mean
      if (s.from > at)
        body.emplace_back(FileSpan{at, s.from - at});
      if (!s.text.empty())
        body.emplace_back(std::move(s.text));
      at = s.to;
    }
  }
  if (size > at)
    body.emplace_back(FileSpan{at, size - at});
  uint64_t total = 0;
  for (const auto& p : body)
    total += piece_length(p);
  r.headers.emplace_back("Accept-Ranges", "bytes");

  ByteRange range;
  auto parsed = range_header ? parse_range(*range_header, total, range) : RangeParse::None;
  if (parsed == RangeParse::Unsatisfiable) {
    AssetResponse u = status_only(416, "Range Not Satisfiable");
    u.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
    return finish(answer(std::move(u)));
  }
  a.file = std::move(fd);
  if (parsed == RangeParse::Ok) {
    range.last = std::min(range.last, range.first + kMaxRangeBytes - 1);
    r.status = 206;
    r.reason = "Partial Content";
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.first, range.last, total));
    a.pieces = slice(std::move(body), range.first, range.last - range.first + 1);
    return finish(std::move(a), origin);
  }
  r.status = 200;
  r.reason = "OK";
  a.pieces = std::move(body);
  return finish(std::move(a), origin);
}

uint64_t AssetAnswer::length() const {
  uint64_t n = 0;
  for (const auto& p : pieces)
    n += piece_length(p);
  return n;
}

AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range_header,
                          const std::vector<fs::path>& roots, const AssetHook* hook,
                          std::string_view request_origin) {
  AssetAnswer a = open_asset(uri, range_header, roots, hook, request_origin);
  if (!a.file)
    return std::move(a.head);
  std::string part;
  for (const auto& p : a.pieces) {
    if (const auto* f = std::get_if<FileSpan>(&p)) {
      if (!read_at(a.file.get(), f->offset, f->length, part)) {
        a.head.body.clear();
        break;
      }
      a.head.body += part;
    } else {
      a.head.body += std::get<std::string>(p);
    }
  }
  return std::move(a.head);
}

} // namespace pebblix::shell
