#include <gtest/gtest.h>

#include <map>

#include "memory/parent_pin.hpp"
#include "memory_fixture.hpp"

namespace pebblix::memory {
namespace {
using test::MemoryTest;
using namespace std::chrono_literals;

// Few iterations keep the tests quick; the stored record carries its own count.
class ParentPinTest : public MemoryTest {
protected:
  platform::FixedSteadyClock steady;
  ParentGate gate{clock, 1000, steady};
  std::string stored() {
    return creds.entry(kAppIdentifier, "parent_pin")->get_password().value_or("");
  }
  std::expected<std::string, platform::CredentialError> kept_count() {
    return creds.entry(kAppIdentifier, "parent_pin_backoff")->get_password();
  }
  // Time passing: both clocks move.
  void advance(std::chrono::seconds d) {
    clock.advance(d);
    steady.advance(d);
  }
  static std::string wait_text(int seconds) {
    return "PIN 错误次数太多, 请 " + std::to_string(seconds) + " 秒后再试";
  }
  // What a try answers: "ok", "wrong" or the error's text.
  static std::string answer(ParentGate& g, platform::CredentialStore& store, std::string_view pin) {
    auto r = g.verify_pin(store, pin);
    if (!r)
      return r.error().text();
    return *r ? "ok" : "wrong";
  }
};

// A program started afresh: a gate of its own, whose steady clock starts anywhere.
struct Restarted {
  explicit Restarted(const platform::Clock& clock,
                     std::chrono::hours origin = std::chrono::hours(7))
      : gate(clock, 1000, steady) {
    steady.advance(origin);
  }
  platform::FixedSteadyClock steady;
  ParentGate gate;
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
  advance(30s);
  for (int w : waits) {
    EXPECT_FALSE(gate.verify_pin(creds, "0000").value());
    EXPECT_EQ(gate.verify_pin(creds, "2468").error().text(),
              "PIN 错误次数太多, 请 " + std::to_string(w) + " 秒后再试");
    advance(std::chrono::seconds(w));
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

TEST_F(ParentPinTest, TheCountAndTheLockSurviveARestart) {
  ASSERT_TRUE(gate.set_pin(creds, "2468"));
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(answer(gate, creds, "0000"), "wrong");
  // The fifth wrong PIN after a restart locks, as the fifth in one run does.
  Restarted second(clock);
  EXPECT_EQ(answer(second.gate, creds, "1111"), "wrong");
  EXPECT_EQ(answer(second.gate, creds, "2468"), wait_text(30));
  advance(10s);
  second.steady.advance(10s);
  Restarted third(clock, std::chrono::hours(0));
  EXPECT_EQ(answer(third.gate, creds, "2468"), wait_text(20));
  advance(20s);
  third.steady.advance(20s);
  EXPECT_EQ(answer(third.gate, creds, "3333"), "wrong");
  Restarted fourth(clock);
  EXPECT_EQ(answer(fourth.gate, creds, "2468"), wait_text(60));
  // What is kept tells the count and the times, never the PIN.
  auto record = kept_count();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, "backoff$6$60$" + std::to_string(platform::unix_seconds(clock.now())));

  // A success clears them, for this run and the next.
  advance(60s);
  fourth.steady.advance(60s);
  EXPECT_EQ(answer(fourth.gate, creds, "2468"), "ok");
  EXPECT_TRUE(kept_count().error().not_found);
  Restarted fifth(clock);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(answer(fifth.gate, creds, "0000"), "wrong");
  EXPECT_EQ(answer(fifth.gate, creds, "2468"), "ok");
  // A new PIN starts from no count too.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(answer(fifth.gate, creds, "0000"), "wrong");
  ASSERT_TRUE(creds.entry(kAppIdentifier, "parent_pin")->delete_credential());
  ASSERT_TRUE(fifth.gate.set_pin(creds, "1357"));
  EXPECT_TRUE(kept_count().error().not_found);
  EXPECT_EQ(answer(fifth.gate, creds, "1357"), "ok");
}

// Seven wrong PINs (a lock of 120 s), then the wall clock set back or forward: within a run the
// lock goes by the steady clock; a restart takes over at most the lock's own length.
TEST_F(ParentPinTest, ASetClockNeitherShortensNorStretchesTheLock) {
  using std::chrono::hours;
  struct Row {
    const char* what;
    std::chrono::seconds wall_jump; // the wall clock moved this much after the failure
    bool restart;
    std::string first;          // the next try's answer
    std::chrono::seconds after; // and once this much more has passed, the right PIN opens
  };
  const std::vector<Row> rows = {
      {"run, set back", -hours(5), false, wait_text(120), 120s},
      {"run, set forward", hours(24 * 365), false, wait_text(120), 120s},
      {"restart, 50 s later", 50s, true, wait_text(70), 70s},
      {"restart, set back", -hours(5), true, wait_text(120), 120s},
      // The failures happened under a clock a year ahead, since put right.
      {"restart, a clock that was ahead", -hours(24 * 365), true, wait_text(120), 120s},
      {"restart, a day later", hours(24), true, "wrong", 0s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    platform::MemoryCredentialStore store;
    platform::FixedClock wall(test::fixed_time());
    Restarted first(wall);
    ASSERT_TRUE(first.gate.set_pin(store, "2468"));
    for (int i = 0; i < 7; ++i) {
      if (i == 5 || i == 6) { // through the first two locks
        wall.advance(std::chrono::seconds(30 << (i - 5)));
        first.steady.advance(std::chrono::seconds(30 << (i - 5)));
      }
      EXPECT_EQ(answer(first.gate, store, "0000"), "wrong");
    }
    wall.advance(row.wall_jump);
    if (row.wall_jump > 0s && row.wall_jump < hours(1))
      first.steady.advance(row.wall_jump); // real time, not a set clock
    Restarted second(wall);
    ParentGate& g = row.restart ? second.gate : first.gate;
    platform::FixedSteadyClock& s = row.restart ? second.steady : first.steady;
    EXPECT_EQ(answer(g, store, "0000"), row.first);
    if (row.first == "wrong")
      continue; // that try counted: an eighth failure
    s.advance(row.after - 1s);
    EXPECT_EQ(answer(g, store, "2468"), wait_text(1));
    s.advance(1s);
    EXPECT_EQ(answer(g, store, "2468"), "ok");
  }
}

TEST_F(ParentPinTest, AMissingCountGivesTodaysTriesADamagedOneNoMore) {
  ASSERT_TRUE(gate.set_pin(creds, "2468"));
  auto entry = creds.entry(kAppIdentifier, "parent_pin_backoff");
  ASSERT_TRUE(entry);
  // Missing: the tries of a first start, no more.
  {
    Restarted fresh(clock);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(answer(fresh.gate, creds, "0000"), "wrong");
    EXPECT_EQ(answer(fresh.gate, creds, "2468"), wait_text(30));
  }
  const std::vector<std::string> damaged = {
      "",
      "backoff$0$0",
      "backoff$x$0$1",
      "backoff$1$-5$1",
      "backoff$1$901$1",
      "backoff$1$0$1$2",
      "backoff$4294967296$0$1",
      "backoff$5$30$-1",
      "backoff$5$30$9223372036854775807",
      "pbkdf2-sha256$1000$x$y",
      "backoff$0$0$" + std::string(100, '1'),
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(entry->set_password(text));
    Restarted next(clock);
    std::string log =
        test::stderr_of([&] { EXPECT_EQ(answer(next.gate, creds, "2468"), wait_text(30)); });
    EXPECT_NE(log.find("家长 PIN 的失败计数读不了"), std::string::npos);
    next.steady.advance(30s);
    EXPECT_EQ(answer(next.gate, creds, "0000"), "wrong");
    EXPECT_EQ(answer(next.gate, creds, "2468"), wait_text(60)); // the count went on from five
    next.steady.advance(60s);
    EXPECT_EQ(answer(next.gate, creds, "2468"), "ok");
  }
}

// A credential store whose writes of one entry fail, the others kept in memory.
class FailingWrites final : public platform::CredentialStore {
public:
  std::string failing_user;

protected:
  std::expected<void, std::string> store(const std::string& service, const std::string& user,
                                         std::string_view secret) override {
    if (user == failing_user)
      return std::unexpected("write refused");
    entries_[{service, user}] = std::string(secret);
    return {};
  }
  std::expected<std::string, platform::CredentialError> lookup(const std::string& service,
                                                               const std::string& user) override {
    auto it = entries_.find({service, user});
    if (it == entries_.end())
      return std::unexpected(platform::CredentialError{true, "not found"});
    return it->second;
  }
  std::expected<void, platform::CredentialError> remove(const std::string& service,
                                                        const std::string& user) override {
    if (entries_.erase({service, user}) == 0)
      return std::unexpected(platform::CredentialError{true, "not found"});
    return {};
  }

private:
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

TEST_F(ParentPinTest, ATryThatCannotBeCountedIsNotChecked) {
  FailingWrites store;
  ASSERT_TRUE(gate.set_pin(store, "2468"));
  store.failing_user = "parent_pin_backoff";
  // Even the right PIN: a program ended mid-check must not have given a free try.
  EXPECT_EQ(answer(gate, store, "2468"), "keyring set: write refused");
  auto locked = gate.require_unlock();
  ASSERT_FALSE(locked) << "unlocked by a try that could not be counted";
  EXPECT_EQ(locked.error().text(), "需要家长 PIN");
  store.failing_user.clear();
  EXPECT_EQ(answer(gate, store, "2468"), "ok");
}

} // namespace
} // namespace pebblix::memory
