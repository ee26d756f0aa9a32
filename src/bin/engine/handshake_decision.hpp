// HandshakeDecision: what the daemon does with the first request of a new connection, once the
// whole request has come in: take it up as a WebSocket handshake, or answer it as plain HTTP
// and close.
//
// A request that the Host and Origin checks refuse gets 400 or 403 whether or not it asks for
// the upgrade, with a warning for the log; an accepted request without the upgrade gets the
// console's answer (console_page.hpp); an accepted upgrade goes on to the WebSocket handshake,
// whose own refusals (400 for a malformed upgrade, 426 for another protocol version) the
// stream writes, decorated by decorate_handshake_response(). The parser that reads the request
// is set up by limit_request_parser(): the header limit, and no body. The server and the fuzz
// target that feeds it raw request bytes both go through these functions, so what is fuzzed is
// what the daemon answers. Pure functions; callable from any thread.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "bin/engine/console_page.hpp"
#include "bin/engine/origin_policy.hpp"

namespace engine::server {

using PlainRequestParser = boost::beast::http::request_parser<boost::beast::http::empty_body>;

struct HandshakeDecision {
  enum class Kind {
    Upgrade,  // hand the request to the WebSocket handshake
    Answer,   // send `answer` and close the connection
  };
  Kind kind = Kind::Answer;
  std::optional<PlainResponse> answer;  // with Kind::Answer
  // The warning to log for a refused request ("Refused HTTP request: ..." or "Refused
  // WebSocket handshake: ..."), rate-limited by the caller.
  std::optional<std::string> warning;
};

// Sets up a fresh parser for a connection's first request: at most kMaxHandshakeHeaderBytes
// of header, and no body (a request that announces one ends the connection unanswered).
void limit_request_parser(PlainRequestParser& parser);

// The decision for `request`, read whole by a parser set up as above. `port` is the daemon's.
HandshakeDecision decide_handshake(const PlainRequest& request, const OriginPolicy& policy,
                                   std::uint16_t port);

// The headers the WebSocket handshake's own answer gets: none on the 101, and on a refusal the
// plain text type and the headers of every plain answer.
void decorate_handshake_response(PlainResponse& response, std::uint16_t port);

}  // namespace engine::server
