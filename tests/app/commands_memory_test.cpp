// The memory commands through the real dispatcher and the real Secret Service (run inside
// scripts/with-keyring.sh). The parent PIN entry is shared by the whole keyring session, so the
// flow is one case that starts by removing it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/app_fixture.hpp"
#include "memory/dispatch_tags.hpp"
#include "memory/services.hpp"
#include "platform/credentials.hpp"
#include "platform/crypto.hpp"

namespace pebblix::memory {
namespace {
using pebblix::test::call;
using pebblix::test::read_text;

// Secrets are stored first and the gate is walked through afterwards, so every step relies on the
// PIN and unlock state left by the one before; moving a check changes its expected answer.
TEST(MemoryCommands, ParentGateGuardsVaultAndPasswords) {
  // GTEST_SKIP returns from the test body, so outside the keyring session the deletions and writes
  // below never run.
  if (std::getenv("PEBBLIX_IN_KEYRING") == nullptr)
    GTEST_SKIP() << "needs scripts/with-keyring.sh";
  // The deletion's result is ignored because a fresh keyring has no such entry to remove.
  auto& store = platform::secret_service_store();
  (void)store.entry(kAppIdentifier, "parent_pin")->delete_credential();
  pebblix::test::RecordingEvents events;
  pebblix::test::RecordingWindow window;
  app::AppState& state = pebblix::test::make_state();
  app::Dispatcher d(state, events, window);
  const Json need_pin = Json{{"DbOp", "需要家长 PIN"}};
  // Four random bytes keep the name apart from entries of earlier runs, and hex digits hold none
  // of the characters that a service name may not contain.
  std::string service = "mail" + platform::hex(*platform::random_bytes(4));

  // Built from the state's own credentials, clock and paths, so that what the tags store is what
  // the commands below look up.
  const Services services{state.services.credentials, state.services.clock, state.services.paths};
  auto out =
      dispatch_tags(services,
                    "[REMEMBER_SECURE]住在 1 号[/REMEMBER_SECURE][REMEMBER_KEYRING service='" +
                        service + "' account='kid' password='pw1']",
                    std::nullopt);
  ASSERT_EQ(out.handled, 2u);

  // With no PIN set the gate is closed, not open: both recalls are refused although the secrets
  // already exist.
  EXPECT_EQ(call(d, "has_parent_pin", Json::object()).value, false);
  EXPECT_EQ(call(d, "recall_secure", Json::object()).value, need_pin);
  EXPECT_EQ(call(d, "recall_password", Json{{"service", service}, {"account", "kid"}}).value,
            need_pin);
  // Listing needs no PIN, which is why an entry may name its service but must not carry the
  // password.
  auto listed = call(d, "list_keyring_entries", Json::object()).value;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["service"], service);
  EXPECT_FALSE(listed[0].contains("password"));

  EXPECT_EQ(call(d, "set_parent_pin", Json{{"pin", "12"}}).value,
            (Json{{"DbOp", "PIN 必须 4-12 位"}}));
  // The first PIN is set without one and unlocks; replacing it then works within the window.
  EXPECT_TRUE(call(d, "set_parent_pin", Json{{"pin", " 4321 "}}).ok);
  EXPECT_EQ(call(d, "has_parent_pin", Json::object()).value, true);
  // The PIN was set as " 4321 ", so this match shows that the surrounding spaces do not count.
  EXPECT_EQ(call(d, "verify_parent_pin", Json{{"pin", "4321"}}).value, true);
  EXPECT_EQ(call(d, "verify_parent_pin", Json{{"pin", "0000"}}).value, false);
  // The wrong guess ended the unlock.
  EXPECT_EQ(call(d, "recall_secure", Json::object()).value, need_pin);
  // Unlocks again after the wrong guess; the recalls below would otherwise still answer need_pin.
  EXPECT_EQ(call(d, "verify_parent_pin", Json{{"pin", "4321"}}).value, true);
  auto secure = call(d, "recall_secure", Json::object());
  ASSERT_TRUE(secure.ok) << secure.value;
  EXPECT_NE(secure.value.get<std::string>().find("住在 1 号"), std::string::npos);
  EXPECT_EQ(call(d, "recall_password", Json{{"service", service}, {"account", "kid"}}).value,
            "pw1");
  // The dot in "a.b" is what gets refused. The four backslashes in the literal are two in the
  // expected text.
  EXPECT_EQ(call(d, "recall_password", Json{{"service", "a.b"}, {"account", "kid"}}).value,
            (Json{{"DbOp", "service 含非法字符 (./\\\\)"}}));
  EXPECT_EQ(call(d, "forget_password", Json{{"service", service}, {"account", "kid"}}).value,
            nullptr);
  // A forgotten password reads as null rather than as an error object, so a missing entry can be
  // told from a refused one.
  EXPECT_EQ(call(d, "recall_password", Json{{"service", service}, {"account", "kid"}}).value,
            nullptr);
  EXPECT_EQ(call(d, "list_keyring_entries", Json::object()).value, Json::array());

  EXPECT_TRUE(call(d, "remember", Json{{"text", "likes robots"}}).ok);
  EXPECT_NE(call(d, "read_memory", Json::object()).value.get<std::string>().find("likes robots"),
            std::string::npos);
  (void)store.entry(kAppIdentifier, "parent_pin")->delete_credential();
}

// The memory stores live in the services' data folder, the one the dream reads and rewrites: with
// the paths pointed away from the home, nothing lands under ~/.pebblix.
TEST(MemoryCommandPaths, StoresUseTheServicesDataFolderAndLeaveHomeAlone) {
  namespace fs = std::filesystem;
  const fs::path home = pebblix::test::current_home().home();
  const fs::path away = home / "away";
  app::Services services = pebblix::test::test_services();
  // The paths are replaced before the database path is derived and the state is built, since both
  // take them from here.
  services.paths = {away / "data", away / "works", away / "desk"};
  auto db = app::state_db_path(services.paths);
  ASSERT_TRUE(db) << db.error();
  app::AppState state(pebblix::test::test_relay(), services, store::StateStore::open(*db).value(),
                      turn::SavedSummary{});
  pebblix::test::RecordingEvents events;
  pebblix::test::RecordingWindow window;
  app::Dispatcher d(state, events, window);

  auto remembered = call(d, "remember", Json{{"text", "likes robots"}});
  ASSERT_TRUE(remembered.ok) << remembered.value.dump();
  // The command answers with the path of the file it wrote, which shows directly which folder was
  // used.
  EXPECT_EQ(remembered.value, (away / "data" / "memory.md").string());
  EXPECT_NE(call(d, "read_memory", Json::object()).value.get<std::string>().find("likes robots"),
            std::string::npos);

  const Services mem{state.services.credentials, state.services.clock, state.services.paths};
  auto out =
      dispatch_tags(mem, "[TODO]add a boss[/TODO][REMEMBER]likes cats[/REMEMBER]", std::nullopt);
  EXPECT_EQ(out.handled, 2u);
  EXPECT_NE(read_text(away / "data" / "todos.md").find("add a boss"), std::string::npos);
  EXPECT_NE(read_text(away / "data" / "memory.md").find("likes cats"), std::string::npos);
  // Only the secure tag depends on the keyring session, so the rest of the case also runs without
  // one.
  if (std::getenv("PEBBLIX_IN_KEYRING") != nullptr) {
    auto secure = dispatch_tags(mem, "[REMEMBER_SECURE]住在 1 号[/REMEMBER_SECURE]", std::nullopt);
    EXPECT_EQ(secure.handled, 1u);
    EXPECT_TRUE(fs::exists(away / "data" / "secure.bin"));
  }
  // The away folder lies inside this home but outside .pebblix, so files written there cannot trip
  // this check.
  for (const char* name : {"memory.md", "todos.md", "secure.bin"})
    EXPECT_FALSE(fs::exists(home / ".pebblix" / name)) << name;
}

} // namespace
} // namespace pebblix::memory
