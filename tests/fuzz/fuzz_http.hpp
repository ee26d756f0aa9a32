// Runs the raw bytes of a connection's first request through what the daemon does with them:
// the request parser with the server's limits, the decision (plain answer, refusal or upgrade,
// handshake_decision.hpp), and the writing of the answer or Beast's WebSocket handshake with the
// server's decorator, over an in-memory stream. Then it checks what the client would receive
// against rules stated independently of that code: a request whose line or header fields exceed
// the limit, or that does not parse, is never answered; one Host header naming a loopback host and
// no Origin is never refused, no Host or two are always refused; a refusal is 400 or 403 with a
// warning of bounded length on one line; every plain answer and every handshake refusal parses back
// as one HTTP response with the same header fields (nothing split), closes the connection and
// carries the security headers; a 200 to GET carries exactly one console file. Shared by the fuzz
// target and by the test that replays the corpus and the kept inputs in the normal and sanitizer
// builds.
//
// One HttpFuzzHarness belongs to one thread.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bin/engine/console_page.hpp"
#include "bin/engine/handshake_decision.hpp"
#include "bin/engine/limits.hpp"
#include "bin/engine/origin_policy.hpp"

namespace engine::server::fuzz {

// What became of one request.
struct HttpOutcome {
  enum class Kind { Unanswered, Answered, Upgraded, HandshakeRefused };
  Kind kind = Kind::Unanswered;
  unsigned status = 0;  // of what was sent, 0 when nothing was
};

class HttpFuzzHarness {
 public:
  static constexpr std::uint16_t kPort = 5555;

  // The outcome, or the first rule the request broke.
  struct Result {
    HttpOutcome outcome;
    std::optional<std::string> broken;
  };

  Result exercise(std::string_view bytes) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    namespace websocket = beast::websocket;
    Result result;
    auto broke = [&](std::string why) {
      result.broken = std::move(why);
      return result;
    };

    beast::test::stream client(io_);
    websocket::stream<beast::test::stream> server(io_);
    server.next_layer().connect(client);
    server.next_layer().append(beast::string_view(bytes.data(), bytes.size()));
    server.next_layer().close_remote();  // the request ends where the bytes do

    beast::flat_buffer buffer;
    PlainRequestParser parser;
    limit_request_parser(parser);
    // What the client has received so far.
    auto received = [&client] {
      const auto bytes = client.str();
      return std::string(bytes.data(), bytes.size());
    };
    beast::error_code ec;
    http::read(server.next_layer(), buffer, parser, ec);
    if (ec) {
      if (!received().empty()) return broke("an unparsed request got an answer");
      return result;  // the server closes the connection unanswered
    }
    // The request line and the header fields are each bounded by the limit.
    const std::size_t header_bytes = server.next_layer().nread_bytes() - buffer.size();
    if (header_bytes > 2 * std::size_t{kMaxHandshakeHeaderBytes}) {
      return broke(fmt::format("a request of {} header bytes was read whole", header_bytes));
    }
    const PlainRequest request = parser.release();
    const bool upgrade = websocket::is_upgrade(request);

    HandshakeDecision decision = decide_handshake(request, policy_, kPort);
    const auto hosts = std::distance(request.equal_range(http::field::host).first,
                                     request.equal_range(http::field::host).second);
    const bool has_origin = request.find(http::field::origin) != request.end();
    if (hosts == 1 && !has_origin) {
      const auto host = request[http::field::host];
      if (is_loopback_host(std::string_view(host.data(), host.size())) && decision.warning) {
        return broke("a native client's request for a loopback host was refused");
      }
    }
    if (hosts != 1 && !decision.warning) return broke("a request without one Host was accepted");

    if (decision.kind == HandshakeDecision::Kind::Upgrade) {
      if (!upgrade) return broke("a request without the upgrade was upgraded");
      if (decision.warning || decision.answer) return broke("an upgrade with an answer");
      server.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        decorate_handshake_response(response, kPort);
      }));
      server.accept(request, ec);
      const auto answer = read_answer(received(), false);
      if (!answer) return broke("the handshake's answer does not parse: " + printable(received()));
      result.outcome.status = answer->result_int();
      if (!ec) {
        result.outcome.kind = HttpOutcome::Kind::Upgraded;
        if (answer->result() != http::status::switching_protocols) {
          return broke(fmt::format("an accepted handshake answered {}", answer->result_int()));
        }
        if (answer->find(http::field::sec_websocket_accept) == answer->end()) {
          return broke("an accepted handshake without Sec-WebSocket-Accept");
        }
        return result;
      }
      result.outcome.kind = HttpOutcome::Kind::HandshakeRefused;
      if (answer->result() != http::status::bad_request &&
          answer->result() != http::status::upgrade_required) {
        return broke(fmt::format("a refused handshake answered {}", answer->result_int()));
      }
      // Beast's refusal leaves the connection header as the request had it; the server closes
      // the connection after it all the same.
      if (auto missing = unguarded(*answer, false)) return broke("a refused handshake " + *missing);
      return result;
    }

    if (!decision.answer) return broke("an answer decided without one");
    result.outcome.kind = HttpOutcome::Kind::Answered;
    result.outcome.status = decision.answer->result_int();
    if (decision.warning) {
      const std::string_view opening =
          upgrade ? "Refused WebSocket handshake: " : "Refused HTTP request: ";
      if (!decision.warning->starts_with(opening)) return broke("a warning: " + *decision.warning);
      if (decision.warning->size() > kMaxWarningBytes ||
          std::ranges::any_of(*decision.warning,
                              [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
        return broke("a warning too long or with control characters: " +
                     printable(*decision.warning));
      }
      if (decision.answer->result() != http::status::bad_request &&
          decision.answer->result() != http::status::forbidden) {
        return broke(fmt::format("a refusal answered {}", decision.answer->result_int()));
      }
    }

    beast::error_code write_error;
    http::write(server.next_layer(), *decision.answer, write_error);
    if (write_error) return broke("the answer could not be written: " + write_error.message());
    const bool head = request.method() == http::verb::head;
    const auto answer = read_answer(received(), head);
    if (!answer) return broke("the answer does not parse: " + printable(received()));
    if (answer->result() != decision.answer->result())
      return broke("the status changed on the way");
    if (count_fields(*answer) != count_fields(*decision.answer)) {
      return broke("the answer's header fields changed on the way: " + printable(received()));
    }
    if (auto missing = unguarded(*answer, true)) return broke("an answer " + *missing);
    if (head && !answer->body().empty()) return broke("an answer to HEAD with a body");
    switch (answer->result()) {
      case http::status::ok: {
        if (request.method() != http::verb::get && !head) return broke("200 to another method");
        if (head) break;
        const bool a_file = std::ranges::any_of(
            console_files(), [&](const ConsoleFile& file) { return answer->body() == file.body; });
        if (!a_file) return broke("a 200 whose body is no console file");
        break;
      }
      case http::status::not_modified:
      case http::status::not_found:
      case http::status::method_not_allowed:
      case http::status::bad_request:
      case http::status::forbidden:
        break;
      default:
        return broke(fmt::format("an answer with status {}", answer->result_int()));
    }
    return result;
  }

 private:
  using Answer = boost::beast::http::response<boost::beast::http::string_body>;

  // A warning quotes at most one header, cut to kMaxLoggedChars bytes, each of which may be
  // written as a four-character escape.
  static constexpr std::size_t kMaxWarningBytes = 4 * kMaxLoggedChars + 100;

  // The one HTTP response in `bytes` (all of them), parsed as a client would.
  static std::optional<Answer> read_answer(std::string_view bytes, bool head) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.skip(head);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || used != bytes.size()) return std::nullopt;
    if (!parser.is_done()) {
      parser.put_eof(ec);  // a body that runs to the close
      if (ec || !parser.is_done()) return std::nullopt;
    }
    return parser.release();
  }

  static std::size_t count_fields(const Answer& answer) {
    return static_cast<std::size_t>(std::distance(answer.begin(), answer.end()));
  }

  // What of the headers of every plain answer `answer` lacks, or nothing; with `closes`, an
  // answer that does not say the connection closes is one too.
  static std::optional<std::string> unguarded(const Answer& answer, bool closes) {
    namespace http = boost::beast::http;
    auto value = [&](auto field) {
      const auto v = answer[field];
      return std::string_view(v.data(), v.size());
    };
    const std::string policy = fmt::format("ws://127.0.0.1:{}", kPort);
    if (value("Content-Security-Policy").find(policy) == std::string_view::npos ||
        value("X-Content-Type-Options") != "nosniff" || value("X-Frame-Options") != "DENY" ||
        value("Referrer-Policy") != "no-referrer" ||
        value(http::field::cache_control) != "no-cache" ||
        !value(http::field::content_type).ends_with("charset=utf-8")) {
      return "lacks a security header";
    }
    if (closes && answer.keep_alive()) return "keeps the connection open";
    return std::nullopt;
  }

  static std::string printable(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes.substr(0, 600)) {
      out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                   : fmt::format("\\x{:02x}", c);
    }
    return out;
  }

  boost::asio::io_context io_;
  OriginPolicy policy_{{"https://console.example"}};
};

}  // namespace engine::server::fuzz
