#include <gtest/gtest.h>

#include "platform/crypto.hpp"

namespace pebblix::platform {
namespace {

TEST(Crypto, Sha256OfKnownInput) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(random_bytes(32)->size(), 32u);
  EXPECT_NE(random_bytes(16), random_bytes(16));
}

TEST(Crypto, Base64RoundTripsEveryTailLength) {
  std::string bytes;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes);
    bytes.push_back(static_cast<char>(i * 37 + 200));
  }
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
}

TEST(Crypto, Base64DecoderIsStrict) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"Zm9vYg==", true},    {"Zm9vYmE=", true}, {"", true}, {"Zm9vYg", false}, // missing padding
      {"Zm9v\nYg==", false},                                                    // white space
      {"Zm9vYh==", false}, // bits left over in the last symbol
      {"Zm9vYmF=", false}, // likewise with one pad
      {"Zm9v-_==", false}, // URL alphabet
      {"Zm=vYg==", false}, // padding in the middle
      {"====", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(base64_decode_strict(c.in).has_value(), c.ok) << c.in;
}

} // namespace
} // namespace pebblix::platform
