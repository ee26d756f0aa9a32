// OriginPolicy: which WebSocket handshakes the daemon accepts.
//
// The daemon listens on loopback only, but any web page the user opens could still try to
// drive it (cross-site WebSocket hijacking), and DNS rebinding could let a remote site reach it
// under a foreign host name. So a handshake is accepted only when its Host header names a
// loopback host, and its Origin header, when present, is a loopback origin, "file://", or one
// listed in ENGINE_ALLOWED_ORIGINS (comma-separated). Native clients send no Origin and are
// accepted. A request with more than one Host or Origin header is malformed: which one a proxy or
// browser would act on is unclear, so it is refused as a bad request. The reasons quote at most
// kMaxLoggedChars characters of a header, since they go to the log. Immutable after
// construction; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::server {

struct HandshakeRefusal {
  enum class Kind { BadRequest, Forbidden };  // HTTP 400, HTTP 403
  Kind kind;
  std::string reason;  // for the log
};

class OriginPolicy {
 public:
  explicit OriginPolicy(std::vector<std::string> extra_origins = {});
  // Reads the extra origins from ENGINE_ALLOWED_ORIGINS.
  static OriginPolicy from_environment();

  // Why the handshake is refused, or nothing when it is accepted; `hosts` and `origins` are
  // every value of that header in the request, in order.
  std::optional<HandshakeRefusal> check(std::span<const std::string_view> hosts,
                                        std::span<const std::string_view> origins) const;

  // The rule for a request with at most one Host and one Origin header.
  std::optional<std::string> refusal(std::optional<std::string_view> host,
                                     std::optional<std::string_view> origin) const;

 private:
  std::vector<std::string> extra_origins_;
};

// "127.0.0.1", "localhost" or "[::1]", each with or without ":port", a port being 1 to 65535
// (case-insensitive).
bool is_loopback_host(std::string_view host);
// "http://" or "https://" followed by a loopback host, optionally with ":port".
bool is_loopback_origin(std::string_view origin);

}  // namespace engine::server
