/*
 * Looks up request paths in a table of Brotli-compressed files and checks the decompressed body
 * and content type that come back. The fixture compresses short texts into such a table;
 * lookup_app_file picks an entry by path, or falls back to "/index.html", and then decompresses
 * it. The two helpers, brotli_decompress and percent_decode, are also tested alone.
 */
#include "shell/app_files.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

namespace pebblix::shell {
namespace {

std::vector<unsigned char> compress(std::string_view text) {
  // This is an upper bound for the buffer. The encoder takes size as the room available and sets
  // it to the bytes written, so the vector is cut to that length afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<unsigned char> out(size);
  // An ASSERT macro returns without a value, so it cannot be used in a function that returns one.
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

class AppFiles : public ::testing::Test {
protected:
  std::vector<unsigned char> page = compress("<!doctype html><p>page</p>");
  std::vector<unsigned char> js = compress("console.log('module');");
  std::vector<unsigned char> css = compress("body{margin:0}");
  std::vector<unsigned char> about = compress("<p>about</p>");
  std::vector<unsigned char> nested = compress("<p>docs</p>");
  // Built from the vectors above, so it must stay declared after them: members are initialised in
  // declaration order.
  std::vector<EmbeddedFile> table{
      {"/index.html", page},  {"/assets/index-AbC_12-x.js", js}, {"/assets/index-Zz9.css", css},
      {"/about.html", about}, {"/docs/index.html", nested},
  };
};

TEST_F(AppFiles, LooksUpFilesAndFallsBackToThePage) {
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view type;
  } cases[] = {
      {"/", "<!doctype html><p>page</p>", "text/html"},
      {"", "<!doctype html><p>page</p>", "text/html"},
      {"/index.html", "<!doctype html><p>page</p>", "text/html"},
      {"/assets/index-AbC_12-x.js", "console.log('module');", "text/javascript"},
      {"/assets/index-Zz9.css", "body{margin:0}", "text/css"},
      {"/assets/index-Zz9.css/", "body{margin:0}", "text/css"},  // one trailing "/" dropped
      {"/assets/index%2DZz9.css", "body{margin:0}", "text/css"}, // escapes decoded
      {"/about", "<p>about</p>", "text/html"},                   // + ".html"
      {"/docs", "<p>docs</p>", "text/html"},                     // + "/index.html"
      {"/docs/", "<p>docs</p>", "text/html"},
      {"/no/such/file.png", "<!doctype html><p>page</p>", "text/html"}, // the page
      {"/assets/index-Other.js", "<!doctype html><p>page</p>", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto f = lookup_app_file(table, c.path);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->body, c.body);
    // The type follows the entry served, not the path asked for: "/no/such/file.png" gets the page
    // and so "text/html".
    EXPECT_EQ(f->content_type, c.type);
  }
}

TEST_F(AppFiles, NothingWithoutThePageOrWithACorruptStream) {
  // Without "/index.html" there is nothing to fall back to, so a missing path gives no value,
  // while a direct match still works.
  std::vector<EmbeddedFile> no_page{{"/assets/index-AbC_12-x.js", js}};
  EXPECT_FALSE(lookup_app_file(no_page, "/missing"));
  EXPECT_TRUE(lookup_app_file(no_page, "/assets/index-AbC_12-x.js"));

  std::vector<unsigned char> truncated(js.begin(), js.begin() + static_cast<long>(js.size() / 2));
  std::vector<unsigned char> garbage{0xff, 0x00, 0x13, 0x37, 0x42, 0x99};
  // A complete stream with one byte after it. A decoder that merely stops at the end of the stream
  // would accept it, so leftover input has to count as corrupt.
  std::vector<unsigned char> trailing = js;
  trailing.push_back(0x00);
  for (const auto& bad : {truncated, garbage, trailing}) {
    // The page is present and intact, so a wrong fallback would show up as a value.
    std::vector<EmbeddedFile> t{{"/index.html", page}, {"/assets/index-AbC_12-x.js", bad}};
    // The chosen entry does not decompress: not found, not the page.
    EXPECT_FALSE(lookup_app_file(t, "/assets/index-AbC_12-x.js"));
  }
}

TEST(BrotliDecompress, RoundTripsLargeInput) {
  std::string big;
  // 7919 leaves 15 when divided by 26, so the text runs a, p, e and so on and repeats every 26
  // letters. It compresses very well, which makes the decompressor produce far more output than it
  // is given. The largest product, about 1.58 billion, still fits in an int.
  for (int i = 0; i < 200000; ++i)
    big += static_cast<char>('a' + (i * 7919) % 26);
  auto c = compress(big);
  auto d = brotli_decompress(c);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, big);
}

TEST(PercentDecode, RefusesMalformedEscapes) {
  // Hex digits count in either case, and an encoded slash becomes a plain one. A cut-off or
  // non-hex escape refuses the whole string and is not passed through as text.
  EXPECT_EQ(percent_decode("%2Fhome%2fa%20b"), "/home/a b");
  EXPECT_FALSE(percent_decode("%"));
  EXPECT_FALSE(percent_decode("%2"));
  EXPECT_FALSE(percent_decode("%zz"));
}

} // namespace
} // namespace pebblix::shell
