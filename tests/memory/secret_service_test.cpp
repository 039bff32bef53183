// Against a real Secret Service (gnome-keyring in a private D-Bus session, set up by
// scripts/with-keyring.sh). Every case runs as its own process in the same session, so each uses
// names of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "memory/dispatch_tags.hpp"
#include "memory/keyring.hpp"
#include "memory/parent_pin.hpp"
#include "memory/vault.hpp"
#include "platform/credentials.hpp"
#include "platform/crypto.hpp"
#include "support/temp_home.hpp"

namespace pebblix::memory {
namespace {

class SecretServiceTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv("PEBBLIX_IN_KEYRING") == nullptr)
      GTEST_SKIP() << "needs scripts/with-keyring.sh";
    tag = platform::hex(*platform::random_bytes(6));
  }
  platform::CredentialStore& store = platform::secret_service_store();
  std::string tag;
};

TEST_F(SecretServiceTest, StoreReadDeleteAndNotFound) {
  auto e = store.entry("pebblix.svc" + tag, "kid");
  ASSERT_TRUE(e);
  auto missing = e->get_password();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found);
  const std::string secret = std::string("pa\0ss ]['\"字", 11) + tag;
  ASSERT_TRUE(e->set_password(secret)) << e->set_password(secret).error();
  EXPECT_EQ(e->get_password().value(), secret);
  ASSERT_TRUE(e->set_password("second"));
  EXPECT_EQ(e->get_password().value(), "second");
  // Another user under the same service is another entry.
  EXPECT_TRUE(store.entry("pebblix.svc" + tag, "other")->get_password().error().not_found);
  ASSERT_TRUE(e->delete_credential());
  EXPECT_TRUE(e->delete_credential().error().not_found);
  EXPECT_TRUE(e->get_password().error().not_found);
}

TEST_F(SecretServiceTest, DirectiveStoresAndCommandsRecallAndForget) {
  Services s{store, platform::system_clock(), pebblix::test::current_home().paths()};
  std::string service = "mail" + tag;
  auto out = dispatch_tags(
      s, "x [REMEMBER_KEYRING service='" + service + "' account='kid' password='pw-" + tag + "'] y",
      std::nullopt);
  EXPECT_EQ(out.visible, "x  y");
  EXPECT_EQ(out.handled, 1u);
  EXPECT_EQ(recall_password(store, service, "kid", s.paths).value(), "pw-" + tag);
  ASSERT_TRUE(forget_password(store, service, "kid", s.paths));
  EXPECT_EQ(recall_password(store, service, "kid", s.paths).value(), std::nullopt);
  EXPECT_TRUE(store.entry("pebblix." + service, "kid")->get_password().error().not_found);
}

TEST_F(SecretServiceTest, VaultKeyLivesInTheKeyring) {
  Services s{store, platform::system_clock(), pebblix::test::current_home().paths()};
  // The data key of this fresh home may already exist from another case: the vault uses it.
  ASSERT_TRUE(append_vault_entry(s, "phone " + tag));
  auto plain = decrypt_vault(store, s.paths);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_NE(plain->value_or("").find("phone " + tag), std::string::npos);
  auto key = store.entry(kAppIdentifier, "secure_dek_v1")->get_password();
  ASSERT_TRUE(key);
  EXPECT_EQ(platform::base64_decode_strict(*key)->size(), 32u);
}

TEST_F(SecretServiceTest, ParentPinRoundTrip) {
  platform::FixedClock clock(platform::system_clock().now());
  ParentGate gate(clock, 1000);
  // The PIN entry and its count are shared by all cases of the session; start from none.
  (void)store.entry(kAppIdentifier, "parent_pin")->delete_credential();
  (void)store.entry(kAppIdentifier, "parent_pin_backoff")->delete_credential();
  EXPECT_FALSE(gate.has_pin(store));
  ASSERT_TRUE(gate.set_pin(store, "8642"));
  EXPECT_TRUE(gate.has_pin(store));
  EXPECT_TRUE(gate.verify_pin(store, "8642").value());
  EXPECT_FALSE(gate.verify_pin(store, "0000").value());
  EXPECT_EQ(store.entry(kAppIdentifier, "parent_pin")->get_password().value().find("8642"),
            std::string::npos);
  // Five wrong PINs lock the next start too; what is kept holds no PIN.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(gate.verify_pin(store, "1111").value());
  platform::FixedSteadyClock steady;
  ParentGate restarted(clock, 1000, steady);
  EXPECT_EQ(restarted.verify_pin(store, "8642").error().text(), "PIN 错误次数太多, 请 30 秒后再试");
  auto kept = store.entry(kAppIdentifier, "parent_pin_backoff")->get_password();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->starts_with("backoff$5$30$"));
  EXPECT_EQ(kept->find("8642"), std::string::npos);
  clock.advance(std::chrono::seconds(30));
  steady.advance(std::chrono::seconds(30));
  EXPECT_TRUE(restarted.verify_pin(store, "8642").value());
  EXPECT_TRUE(store.entry(kAppIdentifier, "parent_pin_backoff")->get_password().error().not_found);
  ASSERT_TRUE(store.entry(kAppIdentifier, "parent_pin")->delete_credential());
}

} // namespace
} // namespace pebblix::memory
