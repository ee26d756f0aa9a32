/*
 * Serves a fixed table of compiled-in files over plain HTTP and builds the refusals that go out in
 * the same form. A request is checked for its method first, then its path is looked up in the
 * table, and a match ends in a 304 or a 200 depending on the ETag the browser sent back. Responses
 * start from one helper that sets the shared headers, and a second step adds the body where there
 * is one. Nothing here changes after start-up, so calls share no mutable state.
 */
#include "bin/engine/console_page.hpp"

#include <fmt/format.h>

#include <array>

#include "bin/engine/console_app_css.hpp"
#include "bin/engine/console_app_js.hpp"
#include "bin/engine/console_checks_js.hpp"
#include "bin/engine/console_connection_js.hpp"
#include "bin/engine/console_history_csv_js.hpp"
#include "bin/engine/console_history_view_js.hpp"
#include "bin/engine/console_index_html.hpp"
#include "bin/engine/console_jobs_js.hpp"
#include "bin/engine/console_results_js.hpp"
#include "bin/engine/console_settings_js.hpp"
#include "bin/engine/console_state_view_js.hpp"
#include "bin/engine/console_words_js.hpp"
#include "lib/base/version.hpp"
#include "rules/request_rules_js.hpp"

namespace engine::server {
namespace {

namespace http = boost::beast::http;

// Beast (Boost 1.74) takes its own string_view.
boost::beast::string_view beast_text(std::string_view text) { return {text.data(), text.size()}; }

// Browsers refuse a module script whose type is not a JavaScript one, and nosniff rules out
// guessing, so script entries need this exact kind of value.
constexpr std::string_view kScript = "text/javascript; charset=utf-8";

// An entry here is all that serving a file takes, since the lookup walks this table. The views
// point at constants that live as long as the program.
constexpr std::array kFiles{
    ConsoleFile{"/", "text/html; charset=utf-8", kConsoleIndexHtml, kConsoleIndexHtmlSha256},
    ConsoleFile{"/app.js", kScript, kConsoleAppJs, kConsoleAppJsSha256},
    ConsoleFile{"/app.css", "text/css; charset=utf-8", kConsoleAppCss, kConsoleAppCssSha256},
    ConsoleFile{"/connection.js", kScript, kConsoleConnectionJs, kConsoleConnectionJsSha256},
    ConsoleFile{"/jobs.js", kScript, kConsoleJobsJs, kConsoleJobsJsSha256},
    ConsoleFile{"/settings.js", kScript, kConsoleSettingsJs, kConsoleSettingsJsSha256},
    ConsoleFile{"/checks.js", kScript, kConsoleChecksJs, kConsoleChecksJsSha256},
    ConsoleFile{"/words.js", kScript, kConsoleWordsJs, kConsoleWordsJsSha256},
    ConsoleFile{"/results.js", kScript, kConsoleResultsJs, kConsoleResultsJsSha256},
    ConsoleFile{"/state_view.js", kScript, kConsoleStateViewJs, kConsoleStateViewJsSha256},
    ConsoleFile{"/history_view.js", kScript, kConsoleHistoryViewJs, kConsoleHistoryViewJsSha256},
    ConsoleFile{"/history_csv.js", kScript, kConsoleHistoryCsvJs, kConsoleHistoryCsvJsSha256},
    // The request rules' table, which the daemon and engine-client read too.
    ConsoleFile{"/rules/request_rules.js", kScript, rules::kRequestRulesJs,
                rules::kRequestRulesJsSha256},
};

// The daemon's version and the start of the file's hash: a daemon of another version, or any
// change to the file, makes the browser fetch it anew.
std::string etag_of(const ConsoleFile& file) {
  // The double quotes belong to the ETag's syntax. With version 1.2.0 and a hash starting
  // 0123456789abcdef, the result is "1.2.0-0123456789abcdef", quotes included.
  return fmt::format("\"{}-{}\"", kEngineVersion, file.sha256.substr(0, 16));
}

// The answer without its body, with the headers every console answer carries.
PlainResponse answer(const PlainRequest& request, http::status status,
                     std::string_view content_type, std::uint16_t port) {
  PlainResponse response(status, request.version());
  response.set(http::field::content_type, beast_text(content_type));
  add_security_headers(response, port);
  response.keep_alive(false);
  return response;
}

// Sets the body, or for HEAD only the length the body would have.
void set_body(PlainResponse& response, const PlainRequest& request, std::string_view body) {
  // The body stays empty for HEAD, so prepare_payload() would announce a length of 0; the length
  // is set by hand instead.
  if (request.method() == http::verb::head) {
    response.content_length(body.size());
  } else {
    response.body() = std::string(body);
    // Derives Content-Length from the body, so it has to follow the assignment.
    response.prepare_payload();
  }
}

PlainResponse text_answer(const PlainRequest& request, http::status status, std::uint16_t port,
                          std::string_view text) {
  PlainResponse response = answer(request, status, "text/plain; charset=utf-8", port);
  set_body(response, request, text);
  return response;
}

}  // namespace

std::span<const ConsoleFile> console_files() { return kFiles; }

void add_security_headers(PlainResponse& response, std::uint16_t port) {
  response.set("Content-Security-Policy",
               fmt::format("default-src 'self'; connect-src ws://127.0.0.1:{0} ws://localhost:{0}; "
                           "img-src 'self' data:",
                           port));
  response.set("X-Content-Type-Options", "nosniff");
  // No other site may show the console in a frame of its own and steer the clicks on it.
  response.set("X-Frame-Options", "DENY");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-cache");
}

// The method is checked before the path, so a POST to an unknown path gets 405, not 404.
PlainResponse console_response(const PlainRequest& request, std::uint16_t port) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    PlainResponse response =
        text_answer(request, http::status::method_not_allowed, port, "Method Not Allowed\n");
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  std::string_view path(request.target().data(), request.target().size());
  // Drops the query: "/app.js?v=2" becomes "/app.js". Without a '?', find() returns npos and
  // substr() keeps the whole target.
  path = path.substr(0, path.find('?'));
  for (const ConsoleFile& file : console_files()) {
    if (path != file.path) continue;
    const std::string etag = etag_of(file);
    // Compares the whole header value, quotes included. An absent header reads as empty and never
    // matches, so a first visit falls through to the full answer.
    if (request[http::field::if_none_match] == beast_text(etag)) {
      PlainResponse response = answer(request, http::status::not_modified, file.content_type, port);
      response.set(http::field::etag, beast_text(etag));
      return response;
    }
    PlainResponse response = answer(request, http::status::ok, file.content_type, port);
    response.set(http::field::etag, beast_text(etag));
    set_body(response, request, file.body);
    return response;
  }
  return text_answer(request, http::status::not_found, port,
                     "Not Found: the console is at /, and WebSocket clients may use any path\n");
}

PlainResponse refused_plain_request(const PlainRequest& request, http::status status,
                                    std::uint16_t port) {
  // Any status other than 400 gets the text "Forbidden", while the status itself is sent as passed
  // in.
  return text_answer(request, status, port,
                     status == http::status::bad_request ? "Bad Request\n" : "Forbidden\n");
}

}  // namespace engine::server
