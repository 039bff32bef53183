/*
 * Checks the two halves of a stored password: the secret in the credential store, and an index
 * file that lists service and account. A password is stored first and then recorded in the index;
 * recall reads only pairs the index lists, and forget removes both. The fixture's store takes the
 * place of the system's and can be told to fail, while one test talks to the real Secret Service
 * store with no session bus to reach.
 */
#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>

#include "memory/keyring.hpp"
#include "memory/parent_pin.hpp"
#include "memory/vault.hpp"
#include "memory_fixture.hpp"

namespace pebblix::memory {
namespace {
using pebblix::test::read_text;
using pebblix::test::write_text;
using test::MemoryTest;

class KeyringTest : public MemoryTest {
protected:
  std::filesystem::path index_file() { return data_dir() / "keyring-index.json"; }
  // Credential first, index second. A failed ASSERT here ends only this helper, not the test that
  // called it.
  void store(const std::string& service, const std::string& account, const std::string& pw) {
    ASSERT_TRUE(creds.entry(keyring_credential_service(service), account)->set_password(pw));
    ASSERT_TRUE(record_keyring_store(clock, service, account, services.paths));
  }
};

TEST_F(KeyringTest, IdValidation) {
  struct Case {
    std::string service, account, error;
  };
  // The last row is the valid one: '.', '/' and '\\' are refused in a service but allowed in an
  // account.
  const std::vector<Case> cases = {
      {"", "a", "service/account 不能为空"},        {"s", "", "service/account 不能为空"},
      {"a.b", "a", "service 含非法字符 (./\\\\)"},  {"a/b", "a", "service 含非法字符 (./\\\\)"},
      {"a\\b", "a", "service 含非法字符 (./\\\\)"}, {"s\x01", "a", "service/account 含控制字符"},
      {"s", "a\x7f", "service/account 含控制字符"}, {"s", "a.b/c\\d", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_keyring_ids(c.service, c.account);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.service;
    else
      EXPECT_EQ(r.error(), AppError::db_op(c.error)) << c.service;
    // Recall applies the same validation, with the same message, so a bad id gives an error and
    // not the null of an unknown password.
    auto recall = recall_password(creds, c.service, c.account, services.paths);
    if (!c.error.empty()) {
      EXPECT_EQ(recall.error().text(), c.error);
    }
  }
}

TEST_F(KeyringTest, TheIndexIsTheGate) {
  // The credential exists but was not recorded, so recall answers null, as if there were none.
  ASSERT_TRUE(creds.entry("pebblix.mail", "kid")->set_password("unlisted"));
  EXPECT_EQ(recall_password(creds, "mail", "kid", services.paths).value(), std::nullopt);
  store("mail", "kid", "listed");
  EXPECT_EQ(recall_password(creds, "mail", "kid", services.paths).value(), "listed");
  // Listed but no longer stored: null. A store failure other than not-found is an error.
  ASSERT_TRUE(creds.entry("pebblix.mail", "kid")->delete_credential());
  EXPECT_EQ(recall_password(creds, "mail", "kid", services.paths).value(), std::nullopt);
  creds.fail_with("bus gone");
  EXPECT_EQ(recall_password(creds, "mail", "kid", services.paths).error().text(),
            "keyring get_password: bus gone");
}

TEST_F(KeyringTest, IndexFileFormAndReplacement) {
  store("a", "x", "1");
  store("b", "y", "2");
  // The later store of a/x replaces its entry and moves it behind b/y, hence index[1] and a file
  // that starts with "b". Milliseconds are written only when there are some: ".500" here, no
  // fraction for a whole second.
  clock.advance(std::chrono::milliseconds(1500));
  store("a", "x", "3");
  auto index = load_keyring_index(services.paths);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1], (KeyringIndexEntry{"a", "x", "2025-03-01T09:30:01.500+00:00"}));
  std::string text = read_text(index_file());
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"service\": \"b\",\n    \"account\": \"y\",\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  write_text(index_file(), "not json");
  EXPECT_TRUE(load_keyring_index(services.paths).empty());
  // An entry without created_at makes the whole index read as empty, just as text that is not JSON
  // does. The next store then starts a new list in place of either, which is why the size is 1.
  write_text(index_file(), "[{\"service\":\"a\",\"account\":\"x\"}]");
  EXPECT_TRUE(load_keyring_index(services.paths).empty());
  store("c", "z", "4");
  EXPECT_EQ(load_keyring_index(services.paths).size(), 1u);
}

TEST_F(KeyringTest, ForgetSemantics) {
  store("mail", "kid", "pw");
  store("game", "kid", "pw2");
  ASSERT_TRUE(forget_password(creds, "mail", "kid", services.paths));
  EXPECT_FALSE(creds.contains("pebblix.mail", "kid"));
  ASSERT_EQ(load_keyring_index(services.paths).size(), 1u);
  // Credential already gone: still a success, the entry goes.
  ASSERT_TRUE(creds.entry("pebblix.game", "kid")->delete_credential());
  ASSERT_TRUE(forget_password(creds, "game", "kid", services.paths));
  EXPECT_TRUE(load_keyring_index(services.paths).empty());
  // In neither place: success and the file is not written.
  std::filesystem::remove(index_file());
  ASSERT_TRUE(forget_password(creds, "none", "kid", services.paths));
  EXPECT_FALSE(std::filesystem::exists(index_file()));
  // A failed delete still drops the index entry.
  store("x", "kid", "pw");
  // The caller is told of the failure, but with the entry gone recall answers null for this pair,
  // even if the credential is still there.
  creds.fail_with("denied");
  EXPECT_EQ(forget_password(creds, "x", "kid", services.paths).error().text(),
            "keyring delete: denied");
  EXPECT_TRUE(load_keyring_index(services.paths).empty());
}

TEST_F(KeyringTest, CredentialLayerLimits) {
  EXPECT_FALSE(creds.entry("s", std::string(514, 'u')));
  EXPECT_TRUE(creds.entry("s", std::string(513, 'u')));
  EXPECT_FALSE(creds.entry(std::string(32767 - 2, 's'), "u2"));
  auto e = creds.entry("s", "u");
  // The limit fits 2560 bytes of UTF-16: 1280 letters take exactly that and 1281 take 2562. The
  // emoji with 1279 letters also takes 4 + 2558 = 2562, although it has no more than 1280
  // characters.
  EXPECT_TRUE(e->set_password(std::string(1280, 'p')));
  EXPECT_FALSE(e->set_password(std::string(1281, 'p')));
  EXPECT_FALSE(e->set_password("😀" + std::string(1279, 'p'))); // a surrogate pair is 4 bytes
}

} // namespace
} // namespace pebblix::memory

namespace pebblix::memory {
namespace {

// Without a session bus nothing is stored anywhere, and the error says why at once.
TEST(NoSecretService, EverythingFailsAndNothingIsKeptInTheClear) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto& store = platform::secret_service_store();
  auto got = store.entry("pebblix.mail", "kid")->get_password();
  ASSERT_FALSE(got);
  // Not being able to ask must stay distinct from "no such password", since recall turns the
  // latter into null and reports anything else as an error.
  EXPECT_FALSE(got.error().not_found);
  EXPECT_EQ(got.error().text, "no D-Bus session bus, so no Secret Service");
  EXPECT_FALSE(store.entry("pebblix.mail", "kid")->set_password("pw"));
  platform::FixedClock clock(test::fixed_time());
  Services s{store, clock, pebblix::test::current_home().paths()};
  auto r = append_vault_entry(s, "phone 138 0000 0000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "keyring get: no D-Bus session bus, so no Secret Service");
  auto data = pebblix::test::current_home().data_dir();
  EXPECT_FALSE(std::filesystem::exists(data / "secure.bin"));
  ParentGate gate(clock, 1000);
  EXPECT_FALSE(gate.set_pin(store, "1234"));
  // A PIN that could not be stored must not count as set.
  EXPECT_FALSE(gate.has_pin(store));
}

TEST_F(KeyringTest, AnIndexPastItsSizeOrDepthBoundIsKeptAndNotRewritten) {
  struct Row {
    const char* what;
    std::function<void()> write;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"size",
       [&] { pebblix::test::write_oversized(index_file(), "[", kMaxKeyringIndexBytes + 1); },
       "write tmp: keyring-index.json 超过 1048576 bytes 的上限"},
      {"depth", [&] { write_text(index_file(), pebblix::test::nested_json(300)); },
       "write tmp: keyring-index.json nested deeper than 256 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.write();
    const std::string before = read_text(index_file());
    EXPECT_TRUE(load_keyring_index(services.paths).empty());
    // Such an index loads as empty, and a store that went on from there would replace a long list
    // with a single entry. It is refused instead, unlike the unreadable small files in
    // IndexFileFormAndReplacement, which are overwritten.
    auto stored = record_keyring_store(clock, "mc", "kid", services.paths);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), AppError::db_op(row.error));
    // Nothing is found to remove, so this is a success that leaves the file alone.
    EXPECT_TRUE(forget_password(creds, "mc", "kid", services.paths));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of a megabyte.
    EXPECT_TRUE(read_text(index_file()) == before);
  }
}

} // namespace
} // namespace pebblix::memory
