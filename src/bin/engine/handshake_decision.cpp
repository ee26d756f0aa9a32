/*
 * Sorts a connection's first request into refusal, plain answer or WebSocket upgrade, using its
 * header alone. The policy check comes before the split between plain and upgrade requests, so
 * neither kind gets round it. Nothing is sent or logged here: the caller acts on the returned
 * decision.
 */
#include "bin/engine/handshake_decision.hpp"

#include <fmt/format.h>

#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>
#include <vector>

#include "bin/engine/limits.hpp"

namespace engine::server {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

// Every value of `field` in `request`, in order.
std::vector<std::string_view> values(const PlainRequest& request, http::field field) {
  // The views point into the request, which must outlive them unchanged. Repeated headers stay
  // separate entries, and a missing one gives an empty list.
  std::vector<std::string_view> out;
  for (auto [it, end] = request.equal_range(field); it != end; ++it) {
    out.emplace_back(it->value().data(), it->value().size());
  }
  return out;
}

}  // namespace

// Must run before the first read, since the limits act while bytes are parsed.
void limit_request_parser(PlainRequestParser& parser) {
  parser.header_limit(kMaxHandshakeHeaderBytes);
  parser.body_limit(0);
}

HandshakeDecision decide_handshake(const PlainRequest& request, const OriginPolicy& policy,
                                   std::uint16_t port) {
  // A request without the upgrade is a browser asking for the console's files; it passes the
  // same Host and Origin checks as a handshake.
  const bool upgrade = websocket::is_upgrade(request);
  if (auto refusal =
          policy.check(values(request, http::field::host), values(request, http::field::origin))) {
    // Any refusal kind other than BadRequest becomes 403, including one added later.
    const auto status = refusal->kind == HandshakeRefusal::Kind::BadRequest
                            ? http::status::bad_request
                            : http::status::forbidden;
    return HandshakeDecision{
        .kind = HandshakeDecision::Kind::Answer,
        .answer = refused_plain_request(request, status, port),
        .warning = fmt::format("Refused {}: {}", upgrade ? "WebSocket handshake" : "HTTP request",
                               refusal->reason)};
  }
  // Beast's test wants an HTTP/1.1 GET with the upgrade tokens, so a POST carrying them is
  // answered here as a plain request.
  if (!upgrade) {
    return HandshakeDecision{.kind = HandshakeDecision::Kind::Answer,
                             .answer = console_response(request, port),
                             .warning = std::nullopt};
  }
  return HandshakeDecision{
      .kind = HandshakeDecision::Kind::Upgrade, .answer = std::nullopt, .warning = std::nullopt};
}

void decorate_handshake_response(PlainResponse& response, std::uint16_t port) {
  if (response.result() == http::status::switching_protocols) return;
  // Replaces any content type already set instead of adding a second one.
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  add_security_headers(response, port);
}

}  // namespace engine::server
