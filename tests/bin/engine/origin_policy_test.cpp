/*
 * Runs tables of header sets through OriginPolicy::check and of host strings through the loopback
 * predicates. A refusal is compared by kind and by exact reason text, so rewording a message
 * breaks these cases. An empty optional stands for an accepted request.
 */
#include "bin/engine/origin_policy.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/engine/limits.hpp"

namespace engine::server {
namespace {

using Kind = HandshakeRefusal::Kind;

// Repetition is judged before content: host evil.example with two Origins yields "2 Origin
// headers", not a complaint about the host. Having no Host at all is Forbidden rather than
// BadRequest, and is reported as the empty name.
TEST(OriginPolicyTest, DuplicateHostOrOriginIsABadRequest) {
  const OriginPolicy policy({"app://printer-client"});
  const std::string long_host(10'000, 'h');
  struct Case {
    std::vector<std::string_view> hosts, origins;
    std::optional<Kind> kind;
    std::string reason;
  } cases[] = {
      {{"127.0.0.1:5555"}, {}, std::nullopt, ""},
      {{"localhost"}, {"app://printer-client"}, std::nullopt, ""},
      {{"127.0.0.1:5555", "127.0.0.1:5555"}, {}, Kind::BadRequest, "2 Host headers"},
      {{"127.0.0.1:5555", "evil.example"}, {}, Kind::BadRequest, "2 Host headers"},
      {{"127.0.0.1"}, {"file://", "file://", "file://"}, Kind::BadRequest, "3 Origin headers"},
      {{"evil.example"}, {"file://", "file://"}, Kind::BadRequest, "2 Origin headers"},
      {{}, {}, Kind::Forbidden, "Host '' is not a loopback name"},
      {{"evil.example"}, {}, Kind::Forbidden, "Host 'evil.example' is not a loopback name"},
      {{"127.0.0.1"}, {"null"}, Kind::Forbidden, "Origin 'null' is not allowed"},
      {{long_host},
       {},
       Kind::Forbidden,
       "Host '" + long_host.substr(0, kMaxLoggedChars) + "\xE2\x80\xA6' is not a loopback name"},
      {{"a\x1b[2Jb"}, {}, Kind::Forbidden, "Host 'a\\x1b[2Jb' is not a loopback name"},
  };
  for (const auto& c : cases) {
    const auto refusal = policy.check(c.hosts, c.origins);
    // Stops the test on a mismatch, since the kind is dereferenced below.
    ASSERT_EQ(refusal.has_value(), c.kind.has_value()) << c.reason;
    if (!refusal) continue;
    EXPECT_EQ(refusal->kind, *c.kind) << c.reason;
    EXPECT_EQ(refusal->reason, c.reason);
  }
}

TEST(OriginPolicyTest, AHostsPortIsOneTo65535) {
  // Five digits are not enough to pass: 05555 is accepted with its leading zero, while 99999
  // exceeds 65535.
  const std::pair<std::string_view, bool> cases[] = {
      {"localhost:1", true},      {"localhost:65535", true},  {"127.0.0.1:5555", true},
      {"[::1]:05555", true},      {"localhost:0", false},     {"localhost:00000", false},
      {"localhost:65536", false}, {"127.0.0.1:99999", false}, {"[::1]:123456", false},
      {"localhost:", false},      {"localhost:+80", false},   {"localhost:8o", false},
  };
  for (const auto& [host, loopback] : cases) {
    EXPECT_EQ(is_loopback_host(host), loopback) << host;
    EXPECT_EQ(is_loopback_origin(std::string("http://") + std::string(host)), loopback) << host;
  }
}

}  // namespace
}  // namespace engine::server
