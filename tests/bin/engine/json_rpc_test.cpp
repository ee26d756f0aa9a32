#include "bin/engine/json_rpc.hpp"

#include <gtest/gtest.h>

#include "bin/engine/rpc_handler.hpp"

namespace engine::server {
namespace {

using nlohmann::json;

class JsonRpcTest : public ::testing::Test {
 protected:
  JsonRpcTest() : handler_(jobs_, registry_) { handler_.register_with(dispatcher_); }

  // The next queued job's message, taken as the engine worker takes it; nothing when none waits.
  std::optional<EngineMessage> next_job() {
    if (jobs_->queued() == 0) return std::nullopt;
    auto job = jobs_->pop();
    jobs_->finished();
    return std::move(job->message);
  }

  json reply(const std::string& text) {
    auto out = dispatcher_.handle_text(text, context_);
    return out ? json::parse(*out) : json();
  }

  std::shared_ptr<SubscriberRegistry> registry_ = std::make_shared<SubscriberRegistry>();
  std::shared_ptr<JobQueue> jobs_ = std::make_shared<JobQueue>(Sender<EngineEvent>());
  RpcHandler handler_;
  JsonRpcDispatcher dispatcher_;
  ConnectionContext context_;
};

TEST_F(JsonRpcTest, StandardErrors) {
  struct Case {
    const char* request;
    int code;
    const char* message;
  } cases[] = {
      {"{", -32700, "Parse error"},
      {"[]", -32600, "Invalid request"},
      {R"({"id":1,"method":"getVersion"})", -32600, "Invalid request"},
      {R"({"jsonrpc":"1.0","id":1,"method":"getVersion"})", -32600, "Invalid request"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", -32600, "Invalid request"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"getVersion"})", -32600, "Invalid request"},
      {R"({"jsonrpc":"2.0","id":1,"method":"getversion"})", -32601, "Method not found"},
  };
  for (const auto& c : cases) {
    json r = reply(c.request);
    EXPECT_EQ(r["error"]["code"], c.code) << c.request;
    EXPECT_EQ(r["error"]["message"], c.message) << c.request;
    EXPECT_EQ(r["jsonrpc"], "2.0");
  }
}

TEST_F(JsonRpcTest, DeepNestingIsRefusedBeforeParsing) {
  std::string deep(5'000'000, '[');
  json r = reply(R"({"jsonrpc":"2.0","id":1,"method":"getVersion","params":)" + deep);
  EXPECT_EQ(r["error"]["code"], -32700);
  EXPECT_EQ(json_nesting_depth(R"({"a":"[[[[","b":[[1]]})"), 3u);
}

TEST_F(JsonRpcTest, BatchesAndNotifications) {
  json r = reply(R"([{"jsonrpc":"2.0","id":1,"method":"getVersion"},)"
                 R"({"jsonrpc":"2.0","method":"getVersion"},)"
                 R"({"jsonrpc":"2.0","id":"x","method":"nope"}, 5])");
  ASSERT_TRUE(r.is_array());
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["result"], "0.6.5");
  EXPECT_EQ(r[0]["id"], 1);
  EXPECT_EQ(r[1]["error"]["code"], -32601);
  EXPECT_EQ(r[1]["id"], "x");
  EXPECT_EQ(r[2]["error"]["code"], -32600);
  EXPECT_FALSE(dispatcher_.handle_text(R"({"jsonrpc":"2.0","method":"getVersion"})", context_));
  EXPECT_FALSE(dispatcher_.handle_text(
      R"([{"jsonrpc":"2.0","method":"loadImage","params":["a.png"]}])", context_));
  // A notification still does its work.
  auto message = next_job();
  ASSERT_TRUE(message);
  EXPECT_EQ(std::get<LoadImage>(*message).image_path, "a.png");
}

TEST_F(JsonRpcTest, RejectedParamsEnqueueNothing) {
  json r = reply(R"({"jsonrpc":"2.0","id":1,"method":"loadImage"})");
  EXPECT_EQ(r["error"]["message"],
            "Invalid params: invalid type: null, expected struct LoadImageParams.");
  EXPECT_FALSE(r["error"].contains("data"));
  EXPECT_FALSE(next_job());
  r = reply(R"({"jsonrpc":"2.0","id":2,"method":"getVersion","params":{}})");
  EXPECT_EQ(r["error"]["message"], "Invalid parameters: No parameters were expected");
  EXPECT_EQ(r["error"]["data"], "{}");
}

TEST_F(JsonRpcTest, EachConnectionQueuesAtMostSixteenJobsAndCancelsOnlyItsOwn) {
  const std::string load = R"({"jsonrpc":"2.0","id":1,"method":"loadImage","params":["a.png"]})";
  const std::string cancel = R"({"jsonrpc":"2.0","id":2,"method":"cancelProcessing"})";
  EXPECT_EQ(reply(cancel)["result"], false);
  context_.id = 7;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(reply(load)["result"].is_null());
  const json refused = reply(load);
  EXPECT_EQ(refused["error"]["code"], -32006);
  EXPECT_EQ(refused["error"]["message"], "Too many queued jobs (limit 16)");
  EXPECT_EQ(jobs_->queued(), 16u);

  // Another connection's cancel touches none of them; its own limit is separate.
  ConnectionContext other;
  other.id = 8;
  auto other_reply = dispatcher_.handle_text(cancel, other);
  EXPECT_EQ(json::parse(*other_reply)["result"], false);
  EXPECT_TRUE(json::parse(*dispatcher_.handle_text(load, other))["result"].is_null());

  EXPECT_EQ(reply(cancel)["result"], true);
  EXPECT_EQ(jobs_->queued(), 1u);
  EXPECT_TRUE(reply(load)["result"].is_null());
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":3,"method":"cancelProcessing","params":{}})")["error"]
                                                                                        ["message"],
            "Invalid parameters: No parameters were expected");
}

}  // namespace
}  // namespace engine::server
