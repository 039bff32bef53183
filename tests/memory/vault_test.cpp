/*
 * Exercises the encrypted vault file secure.bin and the data key that the credential store holds
 * for it. Appending and forgetting both decrypt the whole file, change the plaintext and seal it
 * again, so a file or key that cannot be read must stop them before they write. The tests plant
 * keys and raw file bytes through the fixture, then check the plaintext, the exact error and that
 * refused calls leave the bytes alone. The last part pins the underlying AES-256-GCM calls to
 * published answers.
 */
#include <gtest/gtest.h>

#include "memory/vault.hpp"
#include "memory_fixture.hpp"
#include "platform/aead.hpp"
#include "platform/crypto.hpp"

namespace pebblix::memory {
namespace {
using pebblix::test::read_text;
using pebblix::test::write_text;
using test::MemoryTest;

class VaultTest : public MemoryTest {
protected:
  std::filesystem::path file() { return data_dir() / "secure.bin"; }
  std::string bytes() { return read_text(file()); }
  // A missing vault reads as an empty string here, while a failed decryption makes value() throw
  // and fails the test. Tests that expect an error call decrypt_vault themselves.
  std::string plain() { return decrypt_vault(creds, services.paths).value().value_or(""); }
  // Any failure to read the entry gives nullopt, not just a missing one.
  std::optional<std::string> stored_key() {
    auto k = creds.entry(kAppIdentifier, "secure_dek_v1")->get_password();
    return k ? std::optional(*k) : std::nullopt;
  }
  // Takes raw bytes of any length, which lets a test store a key of the wrong size.
  void set_key(const std::string& raw) {
    ASSERT_TRUE(
        creds.entry(kAppIdentifier, "secure_dek_v1")->set_password(platform::base64_encode(raw)));
  }
};

TEST_F(VaultTest, FirstAppendCreatesKeyAndVersionOneFile) {
  // No file is a success without a value, distinct from an error, so callers can tell a new vault
  // from a broken one.
  EXPECT_EQ(decrypt_vault(creds, services.paths).value(), std::nullopt);
  ASSERT_TRUE(append_vault_entry(services, "  phone 138  "));
  auto key = stored_key();
  ASSERT_TRUE(key);
  // 32 key bytes take 44 characters in base64, padding included.
  EXPECT_EQ(key->size(), 44u);
  std::string p = "- (2025-03-01 09:30 UTC) phone 138\n";
  EXPECT_EQ(plain(), p);
  std::string b = bytes();
  EXPECT_TRUE(b.starts_with("PBS1"));
  // The 32 extra bytes are the 4-byte mark "PBS1", a 12-byte nonce and the 16-byte tag. With 35
  // bytes of plaintext the file has 67.
  EXPECT_EQ(b.size(), p.size() + 32);
  EXPECT_EQ(b.find("phone"), std::string::npos);
  // The same plaintext written again gives a different file.
  auto again = encrypt_vault(creds, p, services.paths);
  // Each write needs a fresh nonce: repeating one under the same key would break GCM's secrecy and
  // its tamper check.
  EXPECT_NE(*again, b);
  EXPECT_EQ(append_vault_entry(services, " \t").error(), "空内容");
}

TEST_F(VaultTest, AnyFlippedByteIsDetected) {
  ASSERT_TRUE(append_vault_entry(services, "secret line"));
  const std::string good = bytes();
  // The offsets are the edges of each part after the mark: first and last nonce byte (4, 15),
  // first and last ciphertext byte (16, size - 17) and the last tag byte.
  for (size_t at : {size_t(4), size_t(15), size_t(16), good.size() - 17, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x01;
    write_text(file(), bad);
    auto r = decrypt_vault(creds, services.paths);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(r.error().starts_with("AES-GCM 解密失败 (v1: DEK 不匹配 / 文件被改 / 版本回滚): "))
        << r.error();
    EXPECT_FALSE(append_vault_entry(services, "more"));
    EXPECT_EQ(bytes(), bad); // never overwritten by what cannot be read
  }
}

TEST_F(VaultTest, LengthChecks) {
  // A usable key is in place so that the errors below can only come from the length checks.
  set_key(std::string(32, 'k'));
  struct Case {
    std::string content, error;
  };
  // Version one needs at least 4 + 12 + 16 = 32 bytes and version zero, which has no mark, 12 + 16
  // = 28. Each of the first two cases is one byte short. Content without the mark counts as
  // version zero, however short.
  const std::vector<Case> cases = {
      {"PBS1" + std::string(27, 'x'), "secure.bin (v1) 太短 (31 bytes), 可能损坏"},
      {std::string(27, 'x'), "secure.bin (v0) 太短 (27 bytes), 可能损坏"},
      {"abc", "secure.bin (v0) 太短 (3 bytes), 可能损坏"},
  };
  for (const auto& c : cases) {
    write_text(file(), c.content);
    EXPECT_EQ(decrypt_vault(creds, services.paths).error(), c.error);
  }
  write_text(file(), "");
  EXPECT_EQ(decrypt_vault(creds, services.paths).value(), std::nullopt);
}

TEST_F(VaultTest, VersionZeroIsReadAndRewrittenAsVersionOne) {
  const std::string key(32, '\x42'), nonce(12, '\x07');
  set_key(key);
  std::string old_plain = "- (2024-01-01 00:00 UTC) old line";
  // Version zero is the nonce followed by the sealed text, with no mark and no associated data.
  write_text(file(), nonce + *platform::aes256gcm_seal(key, nonce, old_plain, ""));
  EXPECT_EQ(plain(), old_plain);
  ASSERT_TRUE(append_vault_entry(services, "new line"));
  EXPECT_TRUE(bytes().starts_with("PBS1"));
  // The old text lacks a final line break, so the append adds one first; otherwise the new entry
  // would run on from the old line.
  EXPECT_EQ(plain(), old_plain + "\n- (2025-03-01 09:30 UTC) new line\n");
}

// A file an earlier build wrote (key bytes 0..31, nonce "v1-fixture-n"): any change to the
// layout or the associated data would make every existing vault unreadable.
TEST_F(VaultTest, VersionOneFileOfAnEarlierBuildIsRead) {
  std::string key;
  for (int i = 0; i < 32; ++i)
    key += static_cast<char>(i);
  set_key(key);
  // The bytes come from a stored file and not from encrypt_vault, since a round trip would still
  // pass if sealing and opening changed together.
  write_text(file(), read_text(PEBBLIX_TEST_FIXTURES "/secure-v1.bin"));
  const std::string old_plain = "- (2025-01-02 03:04 UTC) 电话 138 0000 1234\n"
                                "- (2025-01-02 03:05 UTC) 学校: 星星小学\n";
  EXPECT_EQ(plain(), old_plain);
  ASSERT_TRUE(append_vault_entry(services, "new line"));
  EXPECT_EQ(plain(), old_plain + "- (2025-03-01 09:30 UTC) new line\n");
}

TEST_F(VaultTest, KeyIsNeverCreatedOverData) {
  ASSERT_TRUE(append_vault_entry(services, "first"));
  auto key = stored_key();
  // File gone, key kept: a new vault under the same key.
  std::filesystem::remove(file());
  ASSERT_TRUE(append_vault_entry(services, "second"));
  EXPECT_EQ(stored_key(), key);
  EXPECT_EQ(plain(), "- (2025-03-01 09:30 UTC) second\n");
  // Key gone, data kept: everything refuses and nothing changes.
  const std::string before = bytes();
  ASSERT_TRUE(creds.entry(kAppIdentifier, "secure_dek_v1")->delete_credential());
  auto r = decrypt_vault(creds, services.paths);
  ASSERT_FALSE(r);
  // The message names the file's size and path, so a reader of the error can find the data that
  // lost its key.
  EXPECT_NE(r.error().find("secure.bin 存在 (" + std::to_string(before.size()) + " bytes)"),
            std::string::npos);
  EXPECT_NE(r.error().find(file().string()), std::string::npos);
  EXPECT_FALSE(append_vault_entry(services, "third"));
  EXPECT_FALSE(forget_vault_lines(creds, "second", services.paths));
  EXPECT_EQ(bytes(), before);
  // A refused append must not leave a new key behind: later calls would take it for the vault's
  // own, although it cannot open the existing data.
  EXPECT_FALSE(stored_key());
  // An empty file lets the next append start over with a new key.
  write_text(file(), "");
  ASSERT_TRUE(append_vault_entry(services, "fresh"));
  EXPECT_TRUE(stored_key());
}

TEST_F(VaultTest, BadStoredKey) {
  // At 44 bytes the file is long enough for version one, so its length cannot be the error
  // reported.
  write_text(file(), "PBS1" + std::string(40, 'x'));
  ASSERT_TRUE(creds.entry(kAppIdentifier, "secure_dek_v1")->set_password("not base64!"));
  EXPECT_EQ(decrypt_vault(creds, services.paths).error(), "DEK base64 解失败");
  set_key(std::string(16, 'k'));
  EXPECT_EQ(decrypt_vault(creds, services.paths).error(), "DEK 长度异常: 16 (应为 32)");
  // A failing store is reported as such and is not mistaken for a missing key.
  creds.fail_with("bus down");
  EXPECT_EQ(decrypt_vault(creds, services.paths).error(), "keyring get: bus down");
}

TEST_F(VaultTest, CompactionBoundary) {
  // Prefill so that the next entry takes the plaintext from 102,300 to 102,401 bytes.
  const std::string entry_prefix = "- (2025-03-01 09:30 UTC) ";
  // 102,401 - 102,300 - 25 for the prefix - 1 for the line break leaves a fact of 75 bytes, so the
  // entry adds 101.
  std::string fact(102401 - 102300 - entry_prefix.size() - 1, 'f');
  std::string prefill = std::string(102299, 'a') + "\n";
  auto sealed = encrypt_vault(creds, prefill, services.paths);
  write_text(file(), *sealed);
  ASSERT_TRUE(append_vault_entry(services, fact));
  std::string p = plain();
  // At 102,401 bytes the newest 51,200 are kept and the 51,201 before them give way to this one
  // line. The cut goes by bytes: here it falls inside the long run of "a".
  EXPECT_TRUE(p.starts_with("- (压缩 51201 bytes 老 PII)\n"));
  EXPECT_EQ(p.size(), std::string("- (压缩 51201 bytes 老 PII)\n").size() + 51200);
  EXPECT_TRUE(p.ends_with(entry_prefix + fact + "\n"));
}

TEST_F(VaultTest, ForgetIsASubstringTest) {
  for (auto t : {"Tom 138", "tomato 99", "other"})
    ASSERT_TRUE(append_vault_entry(services, t));
  EXPECT_EQ(forget_vault_lines(creds, "ab", services.paths).value(), 0u);
  // Case is ignored and word boundaries do not count, so "TOM" removes "tomato 99" along with "Tom
  // 138".
  EXPECT_EQ(forget_vault_lines(creds, "TOM", services.paths).value(), 2u);
  // Forgetting leaves no line break at the end; the next append puts it back before its own entry.
  EXPECT_EQ(plain(), "- (2025-03-01 09:30 UTC) other");
  ASSERT_TRUE(append_vault_entry(services, "next"));
  EXPECT_EQ(plain(), "- (2025-03-01 09:30 UTC) other\n- (2025-03-01 09:30 UTC) next\n");
}

TEST_F(VaultTest, NoSecretServiceMeansNothingStored) {
  creds.fail_with("no Secret Service");
  auto r = append_vault_entry(services, "phone 138");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyring get: no Secret Service");
  // Without a key nothing is written at all: there is no fallback to a plain file.
  EXPECT_FALSE(std::filesystem::exists(file()));
}

} // namespace
} // namespace pebblix::memory

namespace pebblix::memory {
namespace {

// Standard AES-256-GCM (NIST test cases 13 and 14), so files from other builds stay readable.
TEST(Aead, KnownAnswers) {
  const std::string key(32, '\0'), nonce(12, '\0');
  // With no plaintext the output is the 16-byte tag alone. The next case gives 32 bytes, the
  // ciphertext first and then its tag.
  EXPECT_EQ(platform::hex(*platform::aes256gcm_seal(key, nonce, "", "")),
            "530f8afbc74536b9a963b4f1c4cb738b");
  std::string sealed = *platform::aes256gcm_seal(key, nonce, std::string(16, '\0'), "");
  EXPECT_EQ(platform::hex(sealed),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(*platform::aes256gcm_open(key, nonce, sealed, ""), std::string(16, '\0'));
  // Opening fails when the associated data differs, when the input is shorter than a tag (15
  // bytes), and sealing fails with a 31-byte key.
  EXPECT_FALSE(platform::aes256gcm_open(key, nonce, sealed, "other aad"));
  EXPECT_FALSE(platform::aes256gcm_open(key, nonce, sealed.substr(0, 15), ""));
  EXPECT_FALSE(platform::aes256gcm_seal(key.substr(1), nonce, "x", ""));
}

TEST_F(VaultTest, AFilePastItsBoundFailsEveryUseAndIsKept) {
  set_key(std::string(32, 'k'));
  // The file is one byte too long but begins with the right mark, so the size is what stops it.
  pebblix::test::write_oversized(file(), "PBS1", kMaxVaultFileBytes + 1);
  test::stderr_of([&] {
    // The size error comes back in place of a decryption error, and both writing calls fail too,
    // so neither replaces the file with a shorter one.
    EXPECT_EQ(decrypt_vault(creds, services.paths).error(), "File too large (os error 27)");
    EXPECT_FALSE(append_vault_entry(services, "new fact"));
    EXPECT_FALSE(forget_vault_lines(creds, "fact", services.paths));
  });
  EXPECT_EQ(std::filesystem::file_size(file()), kMaxVaultFileBytes + 1);
  EXPECT_TRUE(bytes().starts_with("PBS1"));
}

} // namespace
} // namespace pebblix::memory
