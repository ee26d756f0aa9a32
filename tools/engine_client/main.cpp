// engine-client: drives the running daemon from the command line (see usage_text()).
//
// Every command connects, and all but `version` subscribe to the event topic before they send
// their request, so that no event of their job is missed; the job's outcome is read from the
// events that follow. Another client's jobs interleave with ours in the event stream: loads
// are matched by file name, and a load that another client queues between our load and our
// processing is reported, because the daemon then processes that client's image.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_client/client_options.hpp"
#include "engine_client/event_text.hpp"
#include "engine_client/rpc_client.hpp"

namespace {

using namespace engine::client;
namespace fs = std::filesystem;

constexpr int kFailure = 1;
constexpr int kUsage = 2;

void print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "engine-client: %s\n", message.c_str());
  return kFailure;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  return ec ? path : full.lexically_normal().string();
}

class Session {
 public:
  Session(RpcClient& client, bool json) : client_(client), json_(json) {}

  // The next event, echoed in --json mode.
  std::expected<Event, std::string> next() {
    auto event = client_.next_event();
    if (!event) return std::unexpected(event.error().to_string());
    if (json_) {
      print(event->raw.dump() + "\n");
      std::fflush(stdout);
    }
    return std::move(*event);
  }

  std::expected<void, std::string> call(std::string_view method, const nlohmann::json& params) {
    auto reply = client_.call(method, params);
    if (!reply) {
      return std::unexpected(
          fmt::format("the daemon refused {}: {}", method, reply.error().to_string()));
    }
    return {};
  }

  // Loads `image` and waits for its outcome: the image's facts, or the error's text.
  std::expected<nlohmann::json, std::string> load(const std::string& image) {
    if (!json_) print(fmt::format("loading {}\n", image));
    if (auto sent = call("loadImage", {{"image_path", image}}); !sent) {
      return std::unexpected(sent.error());
    }
    const std::string name = fs::path(image).filename().string();
    bool loading_seen = false;
    for (;;) {
      auto event = next();
      if (!event) return std::unexpected(event.error());
      if (event->type == "image-loading") loading_seen = true;
      if (event->type == "image-loaded" && event->data.is_object() &&
          event->data.value("file_name", std::string()) == name) {
        return event->data;
      }
      if (event->type == "image-load-error" && loading_seen) {
        return std::unexpected(
            fmt::format("loading {} failed: {}", image, error_text(event->data)));
      }
    }
  }

 private:
  RpcClient& client_;
  bool json_;
};

int run_version(RpcClient& client, bool json) {
  auto version = client.call("getVersion");
  if (!version) return fail(version.error().to_string());
  print(json ? version->dump() + "\n"
             : (version->is_string() ? version->get<std::string>() : version->dump()) + "\n");
  return 0;
}

int run_load(Session& session, const LoadCommand& command, bool json) {
  auto facts = session.load(absolute(command.image));
  if (!facts) return fail(facts.error());
  if (!json) print(image_facts_text(*facts));
  return 0;
}

int run_thumbnail(Session& session, const ThumbnailCommand& command, bool json) {
  if (auto sent = session.call("generateThumbnail", {{"thumbnail_width", command.width}}); !sent) {
    return fail(sent.error());
  }
  for (;;) {
    auto event = session.next();
    if (!event) return fail(event.error());
    if (event->type == "thumbnail-error") {
      return fail("making the thumbnail failed: " + error_text(event->data));
    }
    if (event->type != "thumbnail-done") continue;
    const auto uri = event->data.is_object() ? event->data.find("thumbnail") : event->data.end();
    if (uri == event->data.end() || !uri->is_string()) {
      return fail("the thumbnail event carries no thumbnail");
    }
    auto bytes = decode_avif_data_uri(uri->get_ref<const std::string&>());
    if (!bytes) return fail("the thumbnail is not a valid data URI: " + bytes.error());
    std::ofstream out(command.out, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    out.close();
    if (!out) return fail(fmt::format("cannot write {}", command.out));
    if (!json) {
      print(fmt::format("thumbnail {} pixels wide: {} ({} bytes of AVIF)\n", command.width,
                        command.out, bytes->size()));
    }
    return 0;
  }
}

int run_process(Session& session, const ProcessCommand& command, bool json) {
  const std::string image = absolute(command.image);
  ProcessCommand sent = command;
  sent.output = absolute(command.output);
  if (sent.profiles) {
    (*sent.profiles)[0] = absolute((*sent.profiles)[0]);
    (*sent.profiles)[1] = absolute((*sent.profiles)[1]);
  }
  auto facts = session.load(image);
  if (!facts) return fail(facts.error());
  if (!json) print(image_facts_text(*facts));

  if (!json) {
    print(fmt::format("processing into {}: {} pass{}, {} x {} dpi, hcalibration {}{}\n",
                      sent.output, sent.passes, sent.passes == 1 ? "" : "es", sent.dpi, sent.vdpi,
                      sent.hcalibration, sent.bidirectional ? ", bidirectional" : ""));
  }
  if (auto r = session.call("processImage", {{"image_path", image},
                                             {"output_path", sent.output},
                                             {"parameters", processing_parameters(sent)}});
      !r) {
    return fail(r.error());
  }
  const bool terminal = !json && ::isatty(STDOUT_FILENO) == 1;
  bool started = false;
  bool bar_shown = false;
  const auto end_bar = [&] {
    if (bar_shown) print("\n");
    bar_shown = false;
  };
  for (;;) {
    auto event = session.next();
    if (!event) {
      end_bar();
      return fail(event.error());
    }
    if (!started && event->type == "image-loading") {
      end_bar();
      std::fflush(stdout);
      std::fprintf(stderr,
                   "engine-client: warning: another client loaded an image after %s was loaded; "
                   "the daemon processes the image it holds when the job starts\n",
                   image.c_str());
    } else if (event->type == "image-processing") {
      started = true;
      if (json) continue;
      const std::int64_t percent = event->data.is_object() &&
                                           event->data.contains("progress_int") &&
                                           event->data["progress_int"].is_number_integer()
                                       ? event->data["progress_int"].get<std::int64_t>()
                                       : 0;
      const std::string stage = event->data.is_object() && event->data.contains("progress_msg") &&
                                        event->data["progress_msg"].is_string()
                                    ? event->data["progress_msg"].get<std::string>()
                                    : std::string();
      if (terminal) {
        print(progress_bar(percent, stage));
        bar_shown = true;
      } else {
        print(progress_line(percent, stage));
      }
      std::fflush(stdout);
    } else if (event->type == "processing-error") {
      end_bar();
      return fail("processing failed: " + error_text(event->data));
    } else if (event->type == "image-stats") {
      end_bar();
      if (!json) {
        print(fmt::format("wrote {}\n", sent.output));
        print(statistics_table(event->data));
      }
      return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line, also into a pipe: a script sees each step as it happens.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = parse_arguments(args);
  if (!options) {
    std::fprintf(stderr, "engine-client: %s\n\n%.*s", options.error().c_str(),
                 static_cast<int>(usage_text().size()), usage_text().data());
    return kUsage;
  }
  if (options->help) {
    print(std::string(usage_text()));
    return 0;
  }
  auto client = RpcClient::connect(options->host, options->port);
  if (!client) return fail(client.error());
  if (std::holds_alternative<VersionCommand>(options->command)) {
    return run_version(**client, options->json);
  }
  // Subscribe first: events sent before the subscription are not replayed.
  if (auto id = (*client)->call("subscribe"); !id) {
    return fail("the daemon refused the event subscription: " + id.error().to_string());
  }
  Session session(**client, options->json);
  if (const auto* load = std::get_if<LoadCommand>(&options->command)) {
    return run_load(session, *load, options->json);
  }
  if (const auto* thumbnail = std::get_if<ThumbnailCommand>(&options->command)) {
    return run_thumbnail(session, *thumbnail, options->json);
  }
  return run_process(session, std::get<ProcessCommand>(options->command), options->json);
}
