#include <gtest/gtest.h>

#include "memory/parent_pin.hpp"
#include "memory_fixture.hpp"

namespace pebblix::memory {
namespace {
using test::MemoryTest;
using namespace std::chrono_literals;

// Few iterations keep the tests quick; the stored record carries its own count.
class ParentPinTest : public MemoryTest {
protected:
  ParentGate gate{clock, 1000};
  std::string stored() {
    return creds.entry(kAppIdentifier, "parent_pin")->get_password().value_or("");
  }
};

TEST_F(ParentPinTest, LengthRulesAndTrimming) {
  struct Case {
    std::string pin;
    bool ok;
  };
  const std::vector<Case> cases = {{"123", false},        {"1234567890123", false},
                                   {"  1234 ", true},     {"甲乙丙丁", true},
                                   {"甲乙丙丁戊", false}, {"abcdefghijkl", true}};
  for (const auto& c : cases) {
    ParentGate fresh(clock, 1000);
    platform::MemoryCredentialStore store;
    auto r = fresh.set_pin(store, c.pin);
    EXPECT_EQ(r.has_value(), c.ok) << c.pin;
    if (!c.ok) {
      EXPECT_EQ(r.error().text(), "PIN 必须 4-12 位");
    }
  }
}

TEST_F(ParentPinTest, StoredAsASaltedHash) {
  EXPECT_FALSE(gate.has_pin(creds));
  EXPECT_EQ(gate.verify_pin(creds, "1234").value(), false);
  ASSERT_TRUE(gate.set_pin(creds, " 1234 "));
  EXPECT_TRUE(gate.has_pin(creds));
  std::string record = stored();
  EXPECT_TRUE(record.starts_with("pbkdf2-sha256$1000$"));
  EXPECT_EQ(record.find("1234"), std::string::npos);
  EXPECT_TRUE(gate.verify_pin(creds, "  1234\t").value());
  EXPECT_FALSE(gate.verify_pin(creds, "12345").value());
  // Same PIN, another salt (the wrong guess ended the unlock: open it again first).
  ASSERT_TRUE(gate.verify_pin(creds, "1234").value());
  ASSERT_TRUE(gate.set_pin(creds, "1234"));
  EXPECT_NE(stored(), record);
  EXPECT_FALSE(parent_pin_matches("1234", "1234")); // a bare PIN is not a hash record
}

TEST_F(ParentPinTest, BackOffDoublesUpToFifteenMinutes) {
  ASSERT_TRUE(gate.set_pin(creds, "2468"));
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(gate.verify_pin(creds, "0000").value());
  auto locked = gate.verify_pin(creds, "2468");
  ASSERT_FALSE(locked); // even the right PIN waits
  EXPECT_EQ(locked.error().text(), "PIN 错误次数太多, 请 30 秒后再试");
  // A wrong PIN gets the same answer, so the lock tells nothing about a guess.
  auto wrong = gate.verify_pin(creds, "1111");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), locked.error());
  const std::vector<int> waits = {60, 120, 240, 480, 900, 900};
  clock.advance(30s);
  for (int w : waits) {
    EXPECT_FALSE(gate.verify_pin(creds, "0000").value());
    EXPECT_EQ(gate.verify_pin(creds, "2468").error().text(),
              "PIN 错误次数太多, 请 " + std::to_string(w) + " 秒后再试");
    clock.advance(std::chrono::seconds(w));
  }
  EXPECT_TRUE(gate.verify_pin(creds, "2468").value());
  // A success resets the count.
  for (int i = 0; i < 4; ++i)
    EXPECT_FALSE(gate.verify_pin(creds, "0000").value());
  EXPECT_TRUE(gate.verify_pin(creds, "2468").value());
}

TEST_F(ParentPinTest, UnlockWindowGuardsTheVaultCommands) {
  EXPECT_EQ(gate.require_unlock().error(), AppError::db_op("需要家长 PIN"));
  ASSERT_TRUE(gate.set_pin(creds, "1357")); // the first PIN needs no unlock and gives one
  EXPECT_TRUE(gate.require_unlock());
  clock.advance(10min + 1s);
  EXPECT_FALSE(gate.require_unlock());
  // Replacing the PIN needs an unlock.
  EXPECT_EQ(gate.set_pin(creds, "9999").error().text(), "需要家长 PIN");
  EXPECT_FALSE(gate.verify_pin(creds, "9999").value());
  EXPECT_FALSE(gate.require_unlock());
  EXPECT_TRUE(gate.verify_pin(creds, "1357").value());
  clock.advance(10min);
  EXPECT_TRUE(gate.require_unlock());
  ASSERT_TRUE(gate.set_pin(creds, "9999"));
  EXPECT_TRUE(gate.verify_pin(creds, "9999").value());
}

TEST_F(ParentPinTest, AFailedPinEndsTheCurrentUnlock) {
  ASSERT_TRUE(gate.set_pin(creds, "1357"));
  ASSERT_TRUE(gate.verify_pin(creds, "1357").value());
  // One wrong guess closes what the right PIN opened.
  EXPECT_FALSE(gate.verify_pin(creds, "0000").value());
  EXPECT_EQ(gate.require_unlock().error().text(), "需要家长 PIN");
  EXPECT_EQ(gate.set_pin(creds, "2468").error().text(), "需要家长 PIN");

  // Six wrong PINs after an unlock: locked out, and nothing stays open during the back-off.
  clock.advance(1s);
  ASSERT_TRUE(gate.verify_pin(creds, "1357").value());
  for (int i = 0; i < 6; ++i)
    (void)gate.verify_pin(creds, "0000");
  EXPECT_FALSE(gate.verify_pin(creds, "1357"));
  EXPECT_EQ(gate.require_unlock().error().text(), "需要家长 PIN");
  EXPECT_EQ(gate.set_pin(creds, "2468").error().text(), "需要家长 PIN");
  EXPECT_TRUE(parent_pin_matches(stored(), "1357"));
}

TEST_F(ParentPinTest, StoreFailures) {
  creds.fail_with("bus gone");
  EXPECT_EQ(gate.set_pin(creds, "1234").error().text(), "keyring get: bus gone");
  EXPECT_EQ(gate.verify_pin(creds, "1234").error().text(), "keyring get: bus gone");
  EXPECT_FALSE(gate.has_pin(creds));
}

} // namespace
} // namespace pebblix::memory
