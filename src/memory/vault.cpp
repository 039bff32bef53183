/*
 * Keeps personal text in one encrypted file and changes it only as a whole: an edit decrypts the
 * file, alters the text in memory, seals it under a fresh nonce and replaces the file.
 * append_vault_entry and forget_vault_lines hold vault_lock from the read to the write, so that
 * neither overwrites the other's change. The key is fetched from the credential store for each
 * encryption and decryption; when it is missing while a non-empty vault stands, the call fails
 * instead of making a new one.
 */
#include "memory/vault.hpp"

#include <fmt/format.h>

#include "memory/text_lines.hpp"
#include "platform/aead.hpp"
#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace pebblix::memory {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kMagic = "PBS1";
// Authenticated with each version-1 file: sealing and opening must pass the same bytes, so another
// value would make the existing files fail to open.
constexpr std::string_view kAad = "pebblix-secure-v1"; // 17 bytes; never change it
static_assert(kAad.size() == 17);
constexpr const char* kDekUser = "secure_dek_v1";
// The gap between the two limits leaves a compacted text about 51,200 bytes to grow before it is
// cut again; with equal limits nearly every append would cut.
constexpr size_t kCompactAbove = 102400;
constexpr size_t kKeepTail = 51200;

std::expected<void, std::string> replace_vault(std::string_view bytes, const platform::Paths& at) {
  auto path = vault_path(at);
  if (!path)
    return std::unexpected(path.error());
  if (auto w = platform::write_state_file(*path, bytes, 0600, kMaxVaultFileBytes); !w)
    return std::unexpected(platform::state_write_error_text(*path, w.error(), kMaxVaultFileBytes));
  return {};
}

} // namespace

// Not recursive: append_vault_entry and forget_vault_lines hold it while they call decrypt_vault
// and encrypt_vault, so neither of those may take it.
std::mutex& vault_lock() {
  static std::mutex m;
  return m;
}

std::expected<fs::path, std::string> vault_path(const platform::Paths& at) {
  return platform::data_file_at(at.data_dir, "secure.bin", {"找不到 home 目录", ""});
}

std::expected<std::string, std::string> load_or_create_dek(platform::CredentialStore& creds,
                                                           const platform::Paths& at) {
  auto entry = creds.entry(kAppIdentifier, kDekUser);
  if (!entry)
    return std::unexpected("keyring entry: " + entry.error());
  auto stored = entry->get_password();
  if (stored) {
    auto key = platform::base64_decode_strict(*stored);
    if (!key)
      return std::unexpected("DEK base64 解失败");
    // Checked here because the cipher would refuse a wrong length with a text that does not give
    // the reason.
    if (key->size() != platform::kAesGcmKeyBytes)
      return std::unexpected(fmt::format("DEK 长度异常: {} (应为 32)", key->size()));
    return std::move(*key);
  }
  // Only a credential reported as not found leads on to a new key. After another failure the old
  // key may still be stored, and set_password below would replace it.
  if (!stored.error().not_found)
    return std::unexpected("keyring get: " + stored.error().text);
  if (auto path = vault_path(at)) {
    std::error_code ec;
    auto size = fs::file_size(*path, ec);
    if (!ec && size != 0)
      return std::unexpected(fmt::format(
          "secure.bin 存在 ({} bytes) 但 keyring 里的 DEK 丢了 — 拒绝生成新 DEK (会让旧 PII "
          "永久不可解, 把瞬时 keyring miss 变成永久丢失). 通常是 keyring 被清空或系统迁移. "
          "恢复需原 DEK; 如确认放弃旧 PII, 手动删除 {} 后重启.",
          size, path->string()));
  }
  auto key = platform::random_bytes(platform::kAesGcmKeyBytes);
  if (!key)
    return std::unexpected("keyring set: system random source failed");
  // Stored before it is returned, so nothing is encrypted under a key that the store refused to
  // keep.
  if (auto set = entry->set_password(platform::base64_encode(*key)); !set)
    return std::unexpected("keyring set: " + set.error());
  return std::move(*key);
}

std::expected<std::string, std::string> encrypt_vault(platform::CredentialStore& creds,
                                                      std::string_view plaintext,
                                                      const platform::Paths& at) {
  auto nonce = platform::random_bytes(platform::kAesGcmNonceBytes);
  if (!nonce)
    return std::unexpected("AES-GCM 加密失败: system random source failed");
  auto key = load_or_create_dek(creds, at);
  if (!key)
    return std::unexpected(key.error());
  auto sealed = platform::aes256gcm_seal(*key, *nonce, plaintext, kAad);
  if (!sealed)
    return std::unexpected("AES-GCM 加密失败: " + sealed.error());
  std::string out;
  out.reserve(kMagic.size() + nonce->size() + sealed->size());
  // The nonce is not secret and travels with the file, since opening needs it. A 5-byte plaintext
  // gives 4 + 12 + 5 + 16 = 37 bytes.
  out.append(kMagic).append(*nonce).append(*sealed);
  return out;
}

std::expected<std::optional<std::string>, std::string>
decrypt_vault(platform::CredentialStore& creds, const platform::Paths& at) {
  auto path = vault_path(at);
  if (!path)
    return std::unexpected(path.error());
  auto bytes = platform::read_file_bounded(*path, kMaxVaultFileBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory)
      return std::nullopt;
    return std::unexpected(platform::io_error_text(bytes.error()));
  }
  std::string_view b = *bytes;
  if (b.empty())
    return std::nullopt;
  std::string plain;
  if (b.size() >= 4 && b.starts_with(kMagic)) {
    // 32 is the size of a sealed empty text: 4 bytes of magic, 12 of nonce and 16 of tag.
    if (b.size() < 32)
      return std::unexpected(fmt::format("secure.bin (v1) 太短 ({} bytes), 可能损坏", b.size()));
    auto key = load_or_create_dek(creds, at);
    if (!key)
      return std::unexpected(key.error());
    auto opened = platform::aes256gcm_open(*key, b.substr(4, 12), b.substr(16), kAad);
    if (!opened)
      return std::unexpected("AES-GCM 解密失败 (v1: DEK 不匹配 / 文件被改 / 版本回滚): " +
                             opened.error());
    plain = std::move(*opened);
  } else {
    // Without the magic the least size is 12 + 16 = 28. Such a file turns into version 1 at the
    // next successful change, as encrypt_vault writes no other form.
    if (b.size() < 28)
      return std::unexpected(fmt::format("secure.bin (v0) 太短 ({} bytes), 可能损坏", b.size()));
    auto key = load_or_create_dek(creds, at);
    if (!key)
      return std::unexpected(key.error());
    auto opened = platform::aes256gcm_open(*key, b.substr(0, 12), b.substr(12), {});
    if (!opened)
      return std::unexpected("AES-GCM 解密失败 (v0: DEK 不匹配或文件被改): " + opened.error());
    plain = std::move(*opened);
  }
  if (!platform::is_valid_utf8(plain))
    return std::unexpected("secure.bin 明文非 UTF-8");
  return plain;
}

std::expected<void, std::string> append_vault_entry(const Services& s, std::string_view text) {
  const std::string t = fold_line_breaks(platform::trim_ws(text));
  if (t.empty())
    return std::unexpected("空内容");
  std::lock_guard lock(vault_lock());
  auto current = decrypt_vault(s.credentials, s.paths);
  if (!current)
    return std::unexpected(current.error());
  std::string plain = current->value_or("");
  // Without this the new entry would join an unfinished last line, and forget_vault_lines would
  // drop both together.
  if (!plain.empty() && !plain.ends_with('\n'))
    plain += '\n';
  plain += entry_line(s.clock, t);
  if (plain.size() > kCompactAbove) {
    // For 102,500 bytes n is 51,300: that many old bytes go, and the note put in front gives this
    // number.
    size_t n = plain.size() - kKeepTail;
    size_t start = n;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them starts the tail on a
    // whole character; a cut one would make decrypt_vault reject the text as not UTF-8.
    while (start < plain.size() && (static_cast<unsigned char>(plain[start]) & 0xC0) == 0x80)
      ++start;
    plain = fmt::format("- (压缩 {} bytes 老 PII)\n", n) + plain.substr(start);
  }
  auto bytes = encrypt_vault(s.credentials, plain, s.paths);
  if (!bytes)
    return std::unexpected(bytes.error());
  return replace_vault(*bytes, s.paths);
}

std::expected<size_t, std::string> forget_vault_lines(platform::CredentialStore& creds,
                                                      std::string_view needle,
                                                      const platform::Paths& at) {
  std::string n = platform::to_lower_full(platform::trim_ws(needle));
  // Counted in characters, not bytes, after trimming. An empty needle would match every line and a
  // very short one far too many, so under three nothing is removed.
  if (platform::scalar_count(n) < 3)
    return 0;
  std::lock_guard lock(vault_lock());
  auto current = decrypt_vault(creds, at);
  if (!current)
    return std::unexpected(current.error());
  if (!*current)
    return 0;
  auto [kept, removed] = drop_lines(**current, [&](std::string_view line) {
    return platform::to_lower_full(line).find(n) != std::string::npos;
  });
  // With no match the file is left untouched, and no new nonce or write is spent on it.
  if (removed == 0)
    return 0;
  auto bytes = encrypt_vault(creds, kept, at);
  if (!bytes)
    return std::unexpected(bytes.error());
  if (auto r = replace_vault(*bytes, at); !r)
    return std::unexpected(r.error());
  return removed;
}

} // namespace pebblix::memory
