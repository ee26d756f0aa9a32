// The decision on a connection's first request: the refusals with their statuses and log
// warnings (the same answer whether or not the request asks for the upgrade, a warning that
// says which it was), the console's answer for an accepted plain request, the upgrade for an
// accepted handshake; and the headers of the handshake's own answers.
#include "bin/engine/handshake_decision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/engine/limits.hpp"

namespace engine::server {
namespace {

namespace http = boost::beast::http;
using Kind = HandshakeDecision::Kind;

boost::beast::string_view beast(std::string_view text) { return {text.data(), text.size()}; }

PlainRequest request(http::verb method, std::string_view target,
                     std::vector<std::pair<std::string_view, std::string_view>> fields,
                     bool upgrade) {
  PlainRequest r(method, beast(target), 11);
  for (const auto& [name, value] : fields) r.insert(beast(name), beast(value));
  if (upgrade) {
    r.set(http::field::upgrade, "websocket");
    r.set(http::field::connection, "Upgrade");
    r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    r.set(http::field::sec_websocket_version, "13");
  }
  return r;
}

TEST(HandshakeDecisionTest, RefusesAnswersOrUpgrades) {
  const OriginPolicy policy({"https://console.example"});
  struct Case {
    const char* what;
    http::verb method;
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    bool upgrade;
    Kind kind;
    unsigned status;  // of the answer; 0 for an upgrade
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"the page", http::verb::get, {{"Host", "127.0.0.1:5555"}}, false, Kind::Answer, 200, {}},
      {"another method", http::verb::post, {{"Host", "localhost"}}, false, Kind::Answer, 405, {}},
      {"a handshake", http::verb::get, {{"Host", "127.0.0.1:5555"}}, true, Kind::Upgrade, 0, {}},
      {"a handshake from a listed origin",
       http::verb::get,
       {{"Host", "localhost:5555"}, {"Origin", "https://console.example"}},
       true,
       Kind::Upgrade,
       0,
       {}},
      {"a rebinding host, plain",
       http::verb::get,
       {{"Host", "evil.example"}},
       false,
       Kind::Answer,
       403,
       "Refused HTTP request: Host 'evil.example' is not a loopback name"},
      {"a rebinding host, handshake",
       http::verb::get,
       {{"Host", "evil.example"}},
       true,
       Kind::Answer,
       403,
       "Refused WebSocket handshake: Host 'evil.example' is not a loopback name"},
      {"a foreign origin, handshake",
       http::verb::get,
       {{"Host", "127.0.0.1"}, {"Origin", "http://evil.example"}},
       true,
       Kind::Answer,
       403,
       "Refused WebSocket handshake: Origin 'http://evil.example' is not allowed"},
      {"two hosts, plain",
       http::verb::get,
       {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}},
       false,
       Kind::Answer,
       400,
       "Refused HTTP request: 2 Host headers"},
      {"no host, another method",
       http::verb::put,
       {},
       false,
       Kind::Answer,
       403,
       "Refused HTTP request: Host '' is not a loopback name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlainRequest r = request(c.method, "/", c.fields, c.upgrade);
    const HandshakeDecision decision = decide_handshake(r, policy, 5555);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.warning, c.warning);
    ASSERT_EQ(decision.answer.has_value(), c.kind == Kind::Answer);
    if (!decision.answer) continue;
    EXPECT_EQ(decision.answer->result_int(), c.status);
    // A refusal is the plain request's refusal, whatever the request asked for.
    if (c.warning) {
      const PlainResponse expected =
          refused_plain_request(r, static_cast<http::status>(c.status), 5555);
      EXPECT_EQ(decision.answer->body(), expected.body());
      EXPECT_EQ(std::distance(decision.answer->begin(), decision.answer->end()),
                std::distance(expected.begin(), expected.end()));
    }
  }
}

TEST(HandshakeDecisionTest, TheHandshakesRefusalsGetThePlainAnswersHeaders) {
  for (const http::status status : {http::status::bad_request, http::status::upgrade_required,
                                    http::status::switching_protocols}) {
    PlainResponse response(status, 11);
    decorate_handshake_response(response, 5555);
    const bool refusal = status != http::status::switching_protocols;
    EXPECT_EQ(response.count("Content-Security-Policy"), refusal ? 1u : 0u);
    EXPECT_EQ(response.count("X-Frame-Options"), refusal ? 1u : 0u);
    EXPECT_EQ(response[http::field::content_type], refusal ? "text/plain; charset=utf-8" : "");
  }
}

// The limit bounds the request line and, apart from it, the header fields (with the blank line
// that ends them): each may take it whole, and neither a byte more. A body ends the request.
TEST(HandshakeDecisionTest, TheParserBoundsTheLineAndTheFieldsAndTakesNoBody) {
  auto parse = [](const std::string& text) {
    PlainRequestParser parser;
    limit_request_parser(parser);
    boost::beast::error_code ec;
    // As a read does: the header, then what follows it.
    auto rest = boost::asio::buffer(text);
    while (!ec && !parser.is_done() && rest.size() > 0) rest += parser.put(rest, ec);
    return ec;
  };
  // A request line of `line` bytes and header fields of `fields` bytes.
  auto request_of = [](std::size_t line, std::size_t fields) {
    const std::string host = "Host: 127.0.0.1\r\nX-Pad: ";
    return "GET /" + std::string(line - 16, 'a') + " HTTP/1.1\r\n" + host +
           std::string(fields - host.size() - 4, 'b') + "\r\n\r\n";
  };
  constexpr std::size_t kLimit = kMaxHandshakeHeaderBytes;
  const struct Case {
    std::size_t line, fields;
    boost::beast::error_code expected;
  } cases[] = {
      {100, 100, {}},
      {kLimit, 100, {}},
      {100, kLimit, {}},
      {kLimit, kLimit, {}},
      {kLimit + 1, 100, http::error::header_limit},
      {100, kLimit + 1, http::error::header_limit},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(request_of(c.line, c.fields)), c.expected) << c.line << " " << c.fields;
  }
  EXPECT_EQ(parse("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx"),
            http::error::body_limit);
}

}  // namespace
}  // namespace engine::server
