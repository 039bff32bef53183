// The relay key leaves the environment at start-up: no child process can inherit it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "turn/relay_config.hpp"

namespace pebblix::test {
namespace {

TEST(RelayKey, TakenOnceKeptByTheCallerAndGoneFromTheEnvironment) {
  struct Case {
    const char* set; // nullptr: unset
    std::string key;
  };
  const std::vector<Case> cases = {{"k-from-setting", "k-from-setting"},
                                   {"", turn::kDefaultRelayKey},
                                   {nullptr, turn::kDefaultRelayKey}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set ? c.set : "<unset>");
    if (c.set)
      ::setenv("PEBBLIX_RELAY_KEY", c.set, 1);
    else
      ::unsetenv("PEBBLIX_RELAY_KEY");
    const std::string key = turn::take_relay_key();
    EXPECT_EQ(key, c.key);
    EXPECT_EQ(std::getenv("PEBBLIX_RELAY_KEY"), nullptr);
    // The fresh read of the settings takes the kept key, not the environment.
    ::setenv("RELAY_URL_OVERRIDE", "http://127.0.0.1:9/v1", 1);
    auto config = turn::relay_config(key);
    EXPECT_EQ(config.api_key, c.key);
    EXPECT_EQ(config.url, "http://127.0.0.1:9/v1");
  }
}

TEST(RelayKey, NoChildSeesIt) {
  const std::string key = "relay-key-for-no-child";
  ::setenv("PEBBLIX_RELAY_KEY", key.c_str(), 1);
  ASSERT_EQ(turn::take_relay_key(), key);

  platform::SpawnOptions o;
  o.program = "/usr/bin/env";
  auto env = platform::run_captured(o);
  ASSERT_TRUE(env);
  EXPECT_NE(env->out.find("HOME="), std::string::npos);
  EXPECT_EQ(env->out.find(key), std::string::npos);
}

} // namespace
} // namespace pebblix::test
