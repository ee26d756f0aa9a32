// The operator console: the page, style and script modules compiled into the daemon (their
// sources are src/bin/engine/console/, and the request rules' module src/rules/request_rules.js
// with its table), and the daemon's answer to a plain HTTP request, one that does not ask for the
// WebSocket upgrade.
//
// `GET /` answers the page, `GET /app.css` its style, `GET /app.js` its script, which imports the
// other modules (`/jobs.js`, ..., `/rules/request_rules.js`); HEAD answers the same without the
// body, another path 404 and another method 405. Every answer forbids
// what the page does not need (Content-Security-Policy: its own files, a WebSocket to the
// daemon, images in data URIs; no framing, no content sniffing) and is revalidated each time it
// is used (no-cache with an ETag of the daemon's version and the file's hash). The request has
// passed the handshake's Host and Origin checks before it gets here; a refusal reads as
// refused_plain_request(), and so does a refused WebSocket handshake. Pure functions over constant
// data; callable from any thread.
#pragma once

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <span>
#include <string_view>

namespace engine::server {

using PlainRequest = boost::beast::http::request<boost::beast::http::empty_body>;
using PlainResponse = boost::beast::http::response<boost::beast::http::string_body>;

// One file of the console as it is served.
struct ConsoleFile {
  std::string_view path;          // the request target, "/app.js"
  std::string_view content_type;  // with its charset
  std::string_view body;
  std::string_view sha256;  // of the body, in hex
};

// The console's files, the page first: every path console_response() serves.
std::span<const ConsoleFile> console_files();

// The answer to `request`, a request without the WebSocket upgrade. `port` is the daemon's, the
// one the page's WebSocket may connect to. The connection closes after it.
PlainResponse console_response(const PlainRequest& request, std::uint16_t port);

// Adds the headers that every plain answer carries (the console's, refusals and the WebSocket
// handshake's own refusals): the content policy, no sniffing, no framing, no referrer, no-cache.
void add_security_headers(PlainResponse& response, std::uint16_t port);

// The answer to a plain request that the Host and Origin checks refused: `status` 400 or 403
// with its reason as the body, under the same headers as every console answer.
PlainResponse refused_plain_request(const PlainRequest& request, boost::beast::http::status status,
                                    std::uint16_t port);

}  // namespace engine::server
