/*
 * Judges a WebSocket handshake by its Host and Origin values and yields either nothing, meaning
 * accept, or a refusal with its reason. The entry point rejects repeated headers first, then
 * passes the single values on to a rule that tests the host before the origin. Both tests end in
 * the same loopback comparison, since an origin is a scheme followed by a host.
 */
#include "bin/engine/origin_policy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "bin/engine/limits.hpp"
#include "lib/base/text.hpp"

namespace engine::server {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A TCP port number, 1 to 65535, in decimal.
bool is_port(std::string_view text) {
  // At most five digits keeps the sum below at 99999 or less, so it cannot overflow; "70000" gets
  // past this test and fails the range check.
  if (text.empty() || text.size() > 5 ||
      !std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  unsigned value = 0;
  for (const char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
  return value >= 1 && value <= 65535;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(trim(host));
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (h == name) return true;
    // The ':' must follow the name directly, so "localhost.example:80" fails; the size test
    // demands at least one character after it, so "localhost:" fails too.
    if (h.size() > name.size() + 1 && h.starts_with(name) && h[name.size()] == ':' &&
        is_port(std::string_view(h).substr(name.size() + 1))) {
      return true;
    }
  }
  return false;
}

bool is_loopback_origin(std::string_view origin) {
  const std::string o = lower(trim(origin));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (o.starts_with(scheme)) return is_loopback_host(std::string_view(o).substr(scheme.size()));
  }
  return false;
}

OriginPolicy::OriginPolicy(std::vector<std::string> extra_origins)
    : extra_origins_(std::move(extra_origins)) {}

OriginPolicy OriginPolicy::from_environment() {
  std::vector<std::string> origins;
  if (const char* list = std::getenv("ENGINE_ALLOWED_ORIGINS")) {
    std::string_view rest = list;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto item = trim(rest.substr(0, comma));
      if (!item.empty()) origins.emplace_back(item);
      // Without another comma, find gave npos: the substr above took the whole remainder, and the
      // empty view ends the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return OriginPolicy(std::move(origins));
}

std::optional<std::string> OriginPolicy::refusal(std::optional<std::string_view> host,
                                                 std::optional<std::string_view> origin) const {
  // A missing Host is refused like a foreign one and quoted as ''.
  if (!host || !is_loopback_host(*host)) {
    return fmt::format("Host '{}' is not a loopback name",
                       log_excerpt(host.value_or(""), kMaxLoggedChars));
  }
  if (!origin) return std::nullopt;
  const std::string_view o = trim(*origin);
  if (is_loopback_origin(o) || o == "file://") return std::nullopt;
  // Extra origins are compared byte for byte, so unlike loopback origins they are case-sensitive.
  if (std::ranges::find(extra_origins_, o) != extra_origins_.end()) return std::nullopt;
  return fmt::format("Origin '{}' is not allowed", log_excerpt(o, kMaxLoggedChars));
}

std::optional<HandshakeRefusal> OriginPolicy::check(
    std::span<const std::string_view> hosts, std::span<const std::string_view> origins) const {
  for (const auto& [name, values] : {std::pair{"Host", hosts}, std::pair{"Origin", origins}}) {
    if (values.size() > 1) {
      return HandshakeRefusal{HandshakeRefusal::Kind::BadRequest,
                              fmt::format("{} {} headers", values.size(), name)};
    }
  }
  auto only = [](std::span<const std::string_view> values) {
    return values.empty() ? std::nullopt : std::optional(values.front());
  };
  if (auto reason = refusal(only(hosts), only(origins))) {
    return HandshakeRefusal{HandshakeRefusal::Kind::Forbidden, std::move(*reason)};
  }
  return std::nullopt;
}

}  // namespace engine::server
