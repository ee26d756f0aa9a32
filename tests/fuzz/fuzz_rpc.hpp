// Runs one incoming message text through the daemon's JSON-RPC dispatch with the real method
// handlers (parameter decoding included) on one connection, drains what the handlers queued
// for the engine, closes the connection, and checks what came out: the reply is JSON-RPC 2.0
// as the protocol allows it, no more messages were queued than requests were sent, and no
// subscription outlives the connection. Shared by the fuzz target and by the test that replays
// the corpus and the kept inputs in the normal and sanitizer builds.
//
// One RpcFuzzHarness belongs to one thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bin/engine/json_rpc.hpp"
#include "bin/engine/rpc_handler.hpp"
#include "bin/engine/subscriber_registry.hpp"
#include "lib/base/channel.hpp"
#include "lib/base/log.hpp"
#include "lib/base/messages.hpp"
#include "lib/job_queue.hpp"

namespace engine::server::fuzz {

class RpcFuzzHarness {
 public:
  RpcFuzzHarness() : handler_(jobs_, registry_) {
    std::string ignored;
    log::init(log::Filter::parse("off", ignored), false);  // the dispatcher's debug lines
    handler_.register_with(dispatcher_);
  }

  // The first rule the message broke, or nothing.
  std::optional<std::string> exercise(std::string_view text) {
    auto context = std::make_unique<ConnectionContext>();
    const std::optional<std::string> reply = dispatcher_.handle_text(text, *context);

    std::size_t queued = 0;
    while (jobs_->queued() > 0) {
      jobs_->pop();
      jobs_->finished();
      ++queued;
    }
    if (registry_->size() != context->subscriptions.size()) {
      return fmt::format("{} registered subscriptions, {} recorded on the connection",
                         registry_->size(), context->subscriptions.size());
    }
    handler_.connection_closed(*context);
    if (registry_->size() != 0) return "a subscription outlived its connection";

    // At most one reply and one queued message per request the text holds.
    const nlohmann::json sent = nlohmann::json::parse(text, nullptr, false);
    const std::size_t requests = sent.is_array() ? std::max<std::size_t>(sent.size(), 1) : 1;
    if (queued > requests)
      return fmt::format("{} messages queued for {} requests", queued, requests);
    if (!reply) return std::nullopt;
    return check_reply(*reply, requests);
  }

 private:
  static std::optional<std::string> check_reply(const std::string& text, std::size_t requests) {
    const nlohmann::json reply = nlohmann::json::parse(text, nullptr, false);
    if (reply.is_discarded()) return "the reply is not JSON: " + text;
    if (reply.is_array()) {
      if (reply.empty() || reply.size() > requests)
        return "a batch reply of the wrong size: " + text;
      for (const auto& one : reply) {
        if (auto broken = check_response(one)) return broken;
      }
      return std::nullopt;
    }
    return check_response(reply);
  }

  static std::optional<std::string> check_response(const nlohmann::json& r) {
    const std::string text = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!r.is_object() || r.size() != 3 || r.value("jsonrpc", "") != "2.0" || !r.contains("id")) {
      return "not a JSON-RPC 2.0 response: " + text;
    }
    const auto& id = r["id"];
    if (!id.is_null() && !id.is_number() && !id.is_string())
      return "a response id of a bad type: " + text;
    if (r.contains("result")) return std::nullopt;
    if (!r.contains("error")) return "a response without result or error: " + text;
    const auto& error = r["error"];
    if (!error.is_object() || !error.contains("code") || !error["code"].is_number_integer() ||
        !error.contains("message") || !error["message"].is_string() ||
        error.size() != (error.contains("data") ? 3u : 2u)) {
      return "a malformed error object: " + text;
    }
    const int code = error["code"].get<int>();
    if (code != kParseError && code != kInvalidRequest && code != kMethodNotFound &&
        code != kInvalidParams && code != kTooManyJobs) {
      return "an unknown error code: " + text;
    }
    return std::nullopt;
  }

  std::shared_ptr<SubscriberRegistry> registry_ = std::make_shared<SubscriberRegistry>();
  // The harness plays the engine worker: it takes what the handlers queued.
  std::shared_ptr<JobQueue> jobs_ = std::make_shared<JobQueue>([](const QueuedJob&) {});
  RpcHandler handler_;
  JsonRpcDispatcher dispatcher_;
};

}  // namespace engine::server::fuzz
