/*
 * Checks the answers to plain HTTP requests for the operator console by calling the response
 * functions directly, with no socket. request() builds the input, console_response() or
 * refused_plain_request() turns it into a response, and expect_guarded() checks the headers shared
 * by successes and refusals. Two tests walk console_files() instead of a fixed list, so a newly
 * listed file is covered without a change here. The port 5555 passed to those functions has to
 * match the one written in kPolicy and in the Host header.
 */
#include "bin/engine/console_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace engine::server {
namespace {

namespace http = boost::beast::http;

// A header's value as a std::string (Beast has a string_view of its own).
std::string text(boost::beast::string_view value) {
  // Copies by pointer and length, so the value needs no terminating null. A header that is absent
  // reads as an empty string.
  return std::string(value.data(), value.size());
}

PlainRequest request(http::verb method, std::string_view target,
                     std::optional<std::string_view> if_none_match = std::nullopt) {
  // The 11 is Beast's notation for HTTP/1.1.
  PlainRequest r(method, boost::beast::string_view(target.data(), target.size()), 11);
  r.set(http::field::host, "127.0.0.1:5555");
  if (if_none_match) {
    r.set(http::field::if_none_match,
          boost::beast::string_view(if_none_match->data(), if_none_match->size()));
  }
  return r;
}

// Both loopback names carry the port, because a CSP source with a port matches that port alone. A
// test that passed another port would need another policy text.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src ws://127.0.0.1:5555 ws://localhost:5555; img-src 'self' data:";

// What every answer carries, whatever its status.
void expect_guarded(const PlainResponse& response) {
  EXPECT_EQ(text(response["Content-Security-Policy"]), kPolicy);
  EXPECT_EQ(text(response["X-Content-Type-Options"]), "nosniff");
  EXPECT_EQ(text(response["X-Frame-Options"]), "DENY");
  EXPECT_EQ(text(response[http::field::cache_control]), "no-cache");
  // The request is HTTP/1.1, where a connection persists by default, so the answer has to announce
  // the close itself.
  EXPECT_FALSE(response.keep_alive());
}

TEST(ConsolePageTest, ServesEachFileWithItsTypeAndAnETag) {
  // starts_with holds just enough of each body to tell the files apart. The target with a query
  // expects the same page as "/", so the query must not take part in the lookup.
  struct Case {
    std::string_view target;
    std::string_view type;
    std::string_view starts_with;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/?from=bookmark", "text/html; charset=utf-8", "<!doctype html>"},
      {"/app.js", "text/javascript; charset=utf-8", "// The operator console"},
      {"/app.css", "text/css; charset=utf-8", "/* The operator console"},
  };
  for (const Case& c : cases) {
    const PlainResponse response = console_response(request(http::verb::get, c.target), 5555);
    EXPECT_EQ(response.result(), http::status::ok) << c.target;
    EXPECT_EQ(text(response[http::field::content_type]), c.type) << c.target;
    EXPECT_TRUE(response.body().starts_with(c.starts_with)) << c.target;
    EXPECT_EQ(text(response[http::field::content_length]), std::to_string(response.body().size()));
    // The escaped quote belongs to the value, since an entity tag is a quoted string. The version
    // comes first in it, so this prefix has to change along with the version.
    EXPECT_TRUE(text(response[http::field::etag]).starts_with("\"0.6.5-")) << c.target;
    expect_guarded(response);
  }
  // Different files, different tags.
  EXPECT_NE(text(console_response(request(http::verb::get, "/"), 5555)[http::field::etag]),
            text(console_response(request(http::verb::get, "/app.js"), 5555)[http::field::etag]));
}

TEST(ConsolePageTest, HeadRevalidationOtherPathsAndMethods) {
  const PlainResponse page = console_response(request(http::verb::get, "/app.js"), 5555);
  const std::string etag(text(page[http::field::etag]));

  // HEAD answers with the headers of the GET and no body, so Content-Length must give the size of
  // the body that GET sent, not zero.
  const PlainResponse head = console_response(request(http::verb::head, "/app.js"), 5555);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(text(head[http::field::content_length]), std::to_string(page.body().size()));
  EXPECT_EQ(text(head[http::field::etag]), etag);

  // Sending back the tag just received gives 304 without a body. The tag is repeated there, so the
  // client can keep using it for its copy.
  const PlainResponse same = console_response(request(http::verb::get, "/app.js", etag), 5555);
  EXPECT_EQ(same.result(), http::status::not_modified);
  EXPECT_TRUE(same.body().empty());
  EXPECT_EQ(text(same[http::field::etag]), etag);
  // A tag that differs from the current one gets the whole file again, as on a first visit.
  const PlainResponse changed =
      console_response(request(http::verb::get, "/app.js", "\"0.6.4-0000\""), 5555);
  EXPECT_EQ(changed.result(), http::status::ok);
  EXPECT_EQ(changed.body(), page.body());

  for (std::string_view target : {"/index.html", "/app.js/", "/favicon.ico", "/../app.js", "app.js",
                                  "/APP.JS", "/app.css.map"}) {
    // Paths match exactly: a trailing slash, other letter case, a missing leading slash or a ".."
    // segment is not normalised into a served path. The 404 carries no ETag, which leaves a client
    // nothing to revalidate.
    const PlainResponse missing = console_response(request(http::verb::get, target), 5555);
    EXPECT_EQ(missing.result(), http::status::not_found) << target;
    EXPECT_EQ(text(missing[http::field::content_type]), "text/plain; charset=utf-8");
    EXPECT_TRUE(text(missing[http::field::etag]).empty());
    expect_guarded(missing);
  }
  for (http::verb method :
       {http::verb::post, http::verb::put, http::verb::delete_, http::verb::options}) {
    const PlainResponse refused = console_response(request(method, "/"), 5555);
    EXPECT_EQ(refused.result(), http::status::method_not_allowed);
    // A 405 has to name the methods that would work, and the path "/" used here does exist, so the
    // method alone causes the refusal.
    EXPECT_EQ(text(refused[http::field::allow]), "GET, HEAD");
    expect_guarded(refused);
  }
}

// Every file the console lists is what a GET of its path answers, with its type.
TEST(ConsolePageTest, ServesEveryListedFile) {
  // An assertion that ends the test, because front() on an empty list is undefined.
  ASSERT_FALSE(console_files().empty());
  EXPECT_EQ(console_files().front().path, "/");
  for (const ConsoleFile& file : console_files()) {
    const PlainResponse response = console_response(request(http::verb::get, file.path), 5555);
    EXPECT_EQ(response.result(), http::status::ok) << file.path;
    EXPECT_EQ(text(response[http::field::content_type]), file.content_type) << file.path;
    EXPECT_EQ(response.body(), file.body) << file.path;
    expect_guarded(response);
  }
}

// The page loads /app.js as a module; every module a served script imports is served, and every
// served module is imported: nothing the page needs is missing, and nothing served is unused.
TEST(ConsolePageTest, EveryImportedModuleIsServed) {
  const std::string page(console_response(request(http::verb::get, "/"), 5555).body());
  EXPECT_NE(page.find(R"(<script src="/app.js" type="module">)"), std::string::npos);
  std::set<std::string> served;
  for (const ConsoleFile& file : console_files()) served.insert(std::string(file.path));
  std::set<std::string> imported;
  for (const ConsoleFile& file : console_files()) {
    if (!file.path.ends_with(".js")) continue;
    const std::string_view body = file.body;
    // Keeps the path up to and including its last slash, against which relative imports resolve:
    // "/rules/request_rules.js" gives "/rules/", and "/app.js" gives "/".
    const std::string directory(file.path.substr(0, file.path.rfind('/') + 1));
    // Finds imports by text search, not by parsing. Only specifiers that begin with "./" after
    // "from" are seen, so a module imported solely in another form, such as "../", would fail the
    // check below as not imported.
    for (std::size_t at = body.find(" from \"./"); at != std::string_view::npos;
         at = body.find(" from \"./", at + 1)) {
      // The search text is 9 characters long, so start is the first one after "./". In
      // "/rules/a.js", the text from "./b.js" yields "b.js" up to the closing quote, and the
      // target "/rules/b.js".
      const std::size_t start = at + 9;
      const std::string target =
          directory + std::string(body.substr(start, body.find('"', start) - start));
      EXPECT_TRUE(served.contains(target)) << file.path << " imports " << target;
      imported.insert(target);
    }
  }
  // Every module but the page's entry is imported by another.
  for (const std::string& path : served) {
    // The entry is exempt because the page loads it through the script tag checked at the top.
    if (path.ends_with(".js") && path != "/app.js") EXPECT_TRUE(imported.contains(path)) << path;
  }
}

TEST(ConsolePageTest, TheRulesModuleCarriesTheTableAndNoInlineCodeIsServed) {
  const std::string rules(
      console_response(request(http::verb::get, "/rules/request_rules.js"), 5555).body());
  // The build put the table in place of its marker.
  EXPECT_EQ(rules.find("/* request_rules.json */ null"), std::string::npos);
  // The object's opening brace shows that a table follows, where the marker would have left null.
  EXPECT_NE(rules.find("export default {"), std::string::npos);
  EXPECT_NE(rules.find("\"loadError/UnsupportedFileExtension\""), std::string::npos);
  EXPECT_NE(rules.find("\"checks\""), std::string::npos);
  EXPECT_NE(rules.find("\"pass_counts\""), std::string::npos);
  EXPECT_NE(rules.find("\"defaults\""), std::string::npos);
  // The page's policy allows no inline script or style.
  const std::string page(console_response(request(http::verb::get, "/"), 5555).body());
  for (std::string_view inline_code :
       {"<script>", "<style", " style=", "onclick=", "javascript:"}) {
    // "<script>" with no attributes matches inline scripts only; the page's own tag goes on with
    // src and so does not match.
    EXPECT_EQ(page.find(inline_code), std::string::npos) << inline_code;
  }
}

TEST(ConsolePageTest, RefusedRequestsCarryTheSameHeaders) {
  const PlainResponse forbidden =
      refused_plain_request(request(http::verb::get, "/"), http::status::forbidden, 5555);
  EXPECT_EQ(forbidden.result(), http::status::forbidden);
  // The body is the status's reason phrase and a newline.
  EXPECT_EQ(forbidden.body(), "Forbidden\n");
  expect_guarded(forbidden);
  const PlainResponse bad =
      refused_plain_request(request(http::verb::get, "/"), http::status::bad_request, 5555);
  EXPECT_EQ(bad.body(), "Bad Request\n");
  expect_guarded(bad);
}

}  // namespace
}  // namespace engine::server
