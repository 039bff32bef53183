#include "shell/asset_server.hpp"

#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0)
      ::close(fd);
  }
};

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
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 26> by_ext{{
      {".html", "text/html"},        {".htm", "text/html"},       {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},        {".json", "application/json"},
      {".txt", "text/plain"},        {".md", "text/markdown"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},     {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},         {".mp3", "audio/mpeg"},      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},         {".mp4", "video/mp4"},       {".webm", "video/webm"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"}, {".pdf", "application/pdf"},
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

AssetResponse serve_asset(std::string_view uri, std::optional<std::string_view> range_header,
                          const std::vector<fs::path>& roots, const AssetHook* hook) {
  auto finish = [](AssetResponse r) {
    r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    // The app's page may read these of a cross-origin answer too.
    r.headers.emplace_back("Access-Control-Expose-Headers",
                           "Content-Range, Accept-Ranges, Content-Security-Policy");
    return r;
  };
  auto decoded = asset_uri_path(uri);
  if (!decoded || platform::has_parent_component(*decoded) || decoded->empty() ||
      (*decoded)[0] != '/')
    return finish(status_only(403, "Forbidden"));
  fs::path requested = fs::path(*decoded).lexically_normal();

  // Scope first, on the path as given (so a missing file outside the scope is still refused),
  // then again on the canonical path, which catches links that point out.
  std::vector<fs::path> canonical_roots;
  bool in_scope = false;
  for (const auto& root : roots) {
    int err = 0;
    auto c = real_path(root, err);
    if (path_has_prefix(requested, root.lexically_normal()) ||
        (c && path_has_prefix(requested, *c)))
      in_scope = true;
    if (c)
      canonical_roots.push_back(std::move(*c));
  }
  if (!in_scope)
    return finish(status_only(403, "Forbidden"));
  int err = 0;
  auto canonical = real_path(requested, err);
  if (!canonical) {
    if (err == ENOENT || err == ENOTDIR)
      return finish(status_only(404, "Not Found"));
    return finish(status_only(403, "Forbidden"));
  }
  if (std::none_of(canonical_roots.begin(), canonical_roots.end(),
                   [&](const fs::path& r) { return path_has_prefix(*canonical, r); }))
    return finish(status_only(403, "Forbidden"));

  Fd f{::open(canonical->c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0)
    return finish(status_only(404, "Not Found"));
  if (!S_ISREG(st.st_mode))
    return finish(status_only(404, "Not Found"));
  const auto size = static_cast<uint64_t>(st.st_size);

  AssetResponse r;
  std::string head;
  if (!read_at(f.fd, 0, std::min<uint64_t>(size, 8192), head))
    return finish(status_only(404, "Not Found"));
  r.content_type = sniff_content_type(*canonical, head);

  std::string whole;
  uint64_t total = size;
  bool rewritten = hook && hook->wants && hook->rewrite && hook->wants(*canonical);
  if (rewritten) {
    ServedBody served;
    if (!read_at(f.fd, 0, size, served.body))
      return finish(status_only(404, "Not Found"));
    hook->rewrite(*canonical, served);
    whole = std::move(served.body);
    total = whole.size();
    for (auto& h : served.headers)
      r.headers.push_back(std::move(h));
  }
  r.headers.emplace_back("Accept-Ranges", "bytes");

  ByteRange range;
  auto parsed = range_header ? parse_range(*range_header, total, range) : RangeParse::None;
  if (parsed == RangeParse::Unsatisfiable) {
    AssetResponse u = status_only(416, "Range Not Satisfiable");
    u.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
    return finish(std::move(u));
  }
  uint64_t first = 0, len = total;
  if (parsed == RangeParse::Ok) {
    first = range.first;
    len = range.last - range.first + 1;
    r.status = 206;
    r.reason = "Partial Content";
    r.headers.emplace_back("Content-Range",
                           fmt::format("bytes {}-{}/{}", range.first, range.last, total));
  } else {
    r.status = 200;
    r.reason = "OK";
  }
  if (rewritten)
    r.body = whole.substr(first, len);
  else if (!read_at(f.fd, first, len, r.body))
    return finish(status_only(404, "Not Found"));
  return finish(std::move(r));
}

} // namespace pebblix::shell
