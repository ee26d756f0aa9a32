// The server's setting read from the environment: ENGINE_IDLE_TIMEOUT in whole seconds, anything
// else warned about and replaced by the default.
#include "bin/engine/ws_server.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace engine::server {
namespace {

TEST(WsServerTest, IdleTimeoutIsWholeSecondsOfAtLeastOne) {
  struct Case {
    const char* text;
    std::optional<long long> seconds;  // nothing: the default, with a warning
  } cases[] = {
      {"1", 1},
      {"2", 2},
      {"300", 300},
      {"86400", 86400},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"1.5", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const IdleTimeoutSetting setting = idle_timeout_from(c.text);
    EXPECT_EQ(setting.timeout.count(), c.seconds.value_or(kIdleTimeout.count())) << c.text;
    EXPECT_EQ(setting.warning.has_value(), !c.seconds.has_value()) << c.text;
  }
  const IdleTimeoutSetting unset = idle_timeout_from(nullptr);
  EXPECT_EQ(unset.timeout, kIdleTimeout);
  EXPECT_FALSE(unset.warning);
  EXPECT_EQ(*idle_timeout_from("5s").warning,
            "ENGINE_IDLE_TIMEOUT '5s' is not a whole number of seconds, at least 1; using 300");
}

}  // namespace
}  // namespace engine::server
