/*
 * Answers a page request from an in-memory table of compressed files. lookup_app_file turns the
 * request path into up to four candidate keys, takes the first one the table holds, decompresses
 * that entry anew on each call and labels it by the key that matched, not by the path asked for.
 * No state is kept between calls, and failures come back as nullopt.
 */
#include "shell/app_files.hpp"

#include <brotli/decode.h>

#include <memory>

namespace pebblix::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

const EmbeddedFile* find(std::span<const EmbeddedFile> table, std::string_view key) {
  for (const auto& f : table)
    if (f.key == key)
      return &f;
  return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

} // namespace

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2 and i + 2 is 2, so it is refused, while "%41"
    // gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size())
      return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state)
    return std::nullopt;
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  char buf[1 << 16];
  for (;;) {
    size_t avail_out = sizeof buf;
    auto* next_out = reinterpret_cast<uint8_t*>(buf);
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr);
    // Runs before rc is judged, since the call that ends the stream may also have written the last
    // bytes.
    out.append(buf, sizeof buf - avail_out);
    // Input left over after the stream's end counts as a failure too.
    if (rc == BROTLI_DECODER_RESULT_SUCCESS)
      return avail_in == 0 ? std::optional(out) : std::nullopt;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    return std::nullopt; // error, or input ended before the stream did
  }
}

std::string_view app_content_type(std::string_view key) {
  if (ends_with(key, ".html"))
    return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs"))
    return "text/javascript";
  if (ends_with(key, ".css"))
    return "text/css";
  if (ends_with(key, ".svg"))
    return "image/svg+xml";
  if (ends_with(key, ".png"))
    return "image/png";
  if (ends_with(key, ".json"))
    return "application/json";
  return "application/octet-stream";
}

std::optional<AppFile> lookup_app_file(std::span<const EmbeddedFile> table,
                                       std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/')
    raw.remove_suffix(1);
  auto decoded = percent_decode(raw);
  // A malformed escape is no error here: the raw text is looked up instead.
  std::string path = decoded ? *decoded : std::string(raw);
  // "/docs/" has become "/docs" and now "docs", which tries "/docs", "/docs.html" and
  // "/docs/index.html"; "/" has become empty and names the page.
  if (path.empty())
    path = "index.html";
  else
    path.erase(0, 1);

  const EmbeddedFile* f = nullptr;
  for (const std::string& key :
       {"/" + path, "/" + path + ".html", "/" + path + "/index.html", std::string("/index.html")})
    if ((f = find(table, key)) != nullptr)
      break;
  if (f == nullptr)
    return std::nullopt;
  auto body = brotli_decompress(f->brotli);
  if (!body)
    return std::nullopt;
  return AppFile{std::move(*body), std::string(app_content_type(f->key))};
}

} // namespace pebblix::shell
