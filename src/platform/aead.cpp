/*
 * Seals and opens short-lived buffers with AES-256-GCM through OpenSSL, with a new cipher context
 * for each call and no shared state. Both directions take the same steps: check the sizes, choose
 * the cipher, set the nonce length, give key and nonce, feed the associated data, then the text,
 * and finish. Sealing reads the tag after the final step, while opening must supply it before.
 */
#include "platform/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace pebblix::platform {
namespace {

constexpr const char* kSealError = "aead encryption error";
constexpr const char* kOpenError = "aead authentication error";

// Lets unique_ptr free the context on each early return.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The EVP update calls take lengths as int, so a longer input is refused before the casts below
// could change its size.
bool fits_int(std::string_view s) {
  return s.size() <= static_cast<size_t>(INT_MAX);
}

} // namespace

std::expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext,
                                                       std::string_view aad) {
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes || !fits_int(plaintext) ||
      !fits_int(aad))
    return std::unexpected(kSealError);
  Ctx ctx(EVP_CIPHER_CTX_new());
  // The order matters: the cipher comes first, then the nonce length, and only then the key and
  // nonce, which are read by those settings.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
    return std::unexpected(kSealError);
  int len = 0;
  // A null output marks the input as associated data: authenticated but not encrypted. It has to
  // go in before the text.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1)
    return std::unexpected(kSealError);
  // GCM ciphertext is as long as its plaintext, so 5 bytes need 5 + 16 = 21 with the tag.
  std::string out(plaintext.size() + kAesGcmTagBytes, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), int(plaintext.size())) != 1)
      return std::unexpected(kSealError);
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1)
    return std::unexpected(kSealError);
  total += len;
  // The tag exists only once the final step has run; it is written right behind the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kAesGcmTagBytes), o + total) != 1)
    return std::unexpected(kSealError);
  out.resize(size_t(total) + kAesGcmTagBytes);
  return out;
}

std::expected<std::string, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                       std::string_view sealed,
                                                       std::string_view aad) {
  // Exactly 16 bytes are accepted: a tag alone, which is a sealed empty text.
  if (key.size() != kAesGcmKeyBytes || nonce.size() != kAesGcmNonceBytes ||
      sealed.size() < kAesGcmTagBytes || !fits_int(sealed) || !fits_int(aad))
    return std::unexpected(kOpenError);
  std::string_view body = sealed.substr(0, sealed.size() - kAesGcmTagBytes);
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(body.size()));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1)
    return std::unexpected(kOpenError);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1)
    return std::unexpected(kOpenError);
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int total = 0;
  if (!body.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), o, &len, bytes(body), int(body.size())) != 1)
      return std::unexpected(kOpenError);
    total = len;
  }
  // The final step compares against this tag, so it must be set first. Until then the bytes in out
  // are unverified.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kAesGcmTagBytes), tag.data()) != 1)
    return std::unexpected(kOpenError);
  // A wrong tag must never hand out plaintext, so the buffer is wiped on failure.
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) {
    // Unlike a plain memset, this call is not optimised away when the buffer is about to be freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(kOpenError);
  }
  total += len;
  out.resize(size_t(total));
  return out;
}

} // namespace pebblix::platform
