#pragma once
// The embedded front end: a table of Brotli-compressed files fixed at build time, looked up per
// request with the page as the fallback for anything that names no file.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pebblix::shell {

// One embedded file: its path with a leading "/" and its compressed bytes.
struct EmbeddedFile {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

struct AppFile {
  std::string body;
  std::string content_type;
};

// Decodes %XX escapes; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view s);

// Decompresses one Brotli stream; none when the stream is corrupt or truncated.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

// The content type of an application file, by its extension.
std::string_view app_content_type(std::string_view key);

// The file for a request path of the page (without query): the exact file, else the path with
// ".html", with "/index.html", else the page itself. None when nothing matches or the chosen
// stream does not decompress.
std::optional<AppFile> lookup_app_file(std::span<const EmbeddedFile> table,
                                       std::string_view request_path);

} // namespace pebblix::shell
